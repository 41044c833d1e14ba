// One client of the transport benchmark, run as a process of its own by bench/run.py against the
// loopback nginx it starts. Prints one JSON line: requests, wall and CPU time of the measured
// window, latency percentiles and the time from the start of main to the first answer.
//
//   bench_client MODE --base https://127.0.0.1:PORT/ --cafile F [--seconds S] [--threads K]
//
// Modes: curl (raw libcurl, one reused handle: the floor), curl-threads (K threads, a handle
// each), curl-get and get (raw GET and HttpClient::get of --path: the larger answers), sync
// (HttpClient::post), android (the same on the platform's roots, --roots-dir), pem (the same
// with the roots given as PEM text), threads
// (HttpClient::post from K threads), async (postAsync, K in flight), curl-multi (K in flight
// on one curl_multi thread, the caller waiting on futures as with async), curl-maint and api-maint
// (the 20 KB maintenance list: raw GET vs ApiService::checkMaintenance), burst (one request,
// 16 requests from 16 threads at once, then sequential use; for the handshake count).
#include <curl/curl.h>
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ApiService.h"
#include "http/HttpClient.h"
#include "http/SharedTls.h"

using Clock = std::chrono::steady_clock;

namespace {

const Clock::time_point gStart = Clock::now();

struct Options {
  std::string mode;
  std::string base;  // "https://127.0.0.1:PORT/"
  std::string caFile;
  double seconds = 2.0;
  double warmup = 0.3;
  int threads = 4;
  long calls = 100000;   // native-rss
  long requests = 0;     // per thread instead of a time window (for instruction counts)
  std::string path;      // curl-get and get: the answer fetched, under the base
  std::string rootsDir;  // android: the platform's certificate directory (hash-named files)
};

const char kLoginBody[] = R"({"username":"bench-user","password":"bench-pass","ip":"203.0.113.9"})";
const char kMaintenanceIp[] = "198.51.100.250";

double since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_client: %s\n", what.c_str());
  std::exit(2);
}

// Latencies of every measured request, merged over threads.
struct Samples {
  std::mutex mutex;
  std::vector<double> latencies;
  void add(std::vector<double>& mine) {
    std::lock_guard<std::mutex> lock(mutex);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  }
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void report(const Options& o, const Samples& samples, double wall, double cpu, double first,
            const std::string& extra = "") {
  const size_t n = samples.latencies.size();
  std::printf(
      "{\"mode\":\"%s\",\"n\":%zu,\"wall\":%.6f,\"cpu\":%.6f,\"p50_us\":%.1f,\"p99_us\":%.1f,"
      "\"first_ms\":%.3f%s}\n",
      o.mode.c_str(), n, wall, cpu, percentile(samples.latencies, 0.5) * 1e6,
      percentile(samples.latencies, 0.99) * 1e6, first * 1e3, extra.c_str());
}

// Context switches and processor migrations of every thread of the process so far, from the
// scheduler's own per-thread counts; zeros where the kernel does not report them.
struct Sched {
  double switches = 0;
  double migrations = 0;
};

Sched schedNow() {
  Sched total;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return total;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/sched");
    std::string line;
    while (std::getline(in, line)) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      const std::string key = line.substr(0, line.find_first_of(" \t"));
      if (key == "nr_switches") total.switches += std::atof(line.c_str() + colon + 1);
      if (key == "se.nr_migrations") total.migrations += std::atof(line.c_str() + colon + 1);
    }
  }
  closedir(tasks);
  return total;
}

std::string schedPerRequest(const Sched& before, const Sched& after, size_t requests) {
  const double n = requests ? static_cast<double>(requests) : 1;
  char text[96];
  std::snprintf(text, sizeof text, ",\"csw\":%.3f,\"migr\":%.3f",
                (after.switches - before.switches) / n, (after.migrations - before.migrations) / n);
  return text;
}

// Runs `one` on `threads` threads: warm-up, then a measured window of o.seconds. Each call of
// `one` is one request and returns false on a failed exchange.
void measure(const Options& o, int threads, const std::function<bool(int)>& one, double first) {
  Samples samples;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<int> done{0};
  std::atomic<bool> leave{false};  // threads stay until the scheduler's counts are read
  std::atomic<bool> failed{false};
  Clock::time_point windowStart;
  Clock::time_point windowEnd;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const Clock::time_point warmEnd = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                           std::chrono::duration<double>(o.warmup));
      for (long i = 0; o.requests > 0 ? i < o.requests / 10 : Clock::now() < warmEnd; ++i) {
        if (!one(t)) failed = true;
      }
      ++ready;
      while (!go) std::this_thread::yield();
      std::vector<double> mine;
      mine.reserve(200000);
      for (long i = 0; o.requests > 0 ? i < o.requests : Clock::now() < windowEnd; ++i) {
        const Clock::time_point t0 = Clock::now();
        if (!one(t)) failed = true;
        mine.push_back(since(t0));
      }
      samples.add(mine);
      ++done;
      while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  while (ready < threads) std::this_thread::yield();
  const Sched sched0 = schedNow();
  const double cpu0 = cpuSeconds();
  windowStart = Clock::now();
  windowEnd = windowStart +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  go = true;
  while (done < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double wall = since(windowStart);
  const double cpu = cpuSeconds() - cpu0;
  const Sched sched1 = schedNow();
  leave = true;
  for (std::thread& th : pool) th.join();
  if (failed) fail("an exchange failed");
  report(o, samples, wall, cpu, first, schedPerRequest(sched0, sched1, samples.latencies.size()));
}

// ---- raw libcurl: the floor ------------------------------------------------------------------

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}
size_t ignoreHeader(char*, size_t size, size_t count, void*) { return size * count; }

// One handle with the options the library sets, kept for every request (no reset).
struct RawExchange {
  CURL* handle = curl_easy_init();
  curl_slist* headers = nullptr;
  std::string body;
  std::string requestBody;

  RawExchange(const Options& o, const std::string& url, bool post,
              const std::vector<std::string>& headerLines, const std::string& payload)
      : requestBody(payload) {
    for (const std::string& line : headerLines) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, post ? "POST" : "GET");
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &ignoreHeader);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, "HIGH:!aNULL:!MD5");
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "AndroidHttpClient/1.0");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    if (post) {
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, requestBody.c_str());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(requestBody.size()));
    }
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 30L);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAINFO, o.caFile.c_str());
  }
  ~RawExchange() {
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
  }
  bool perform() {
    body.clear();
    long status = 0;
    return curl_easy_perform(handle) == CURLE_OK &&
           curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200 && !body.empty();
  }
};

std::string loginUrl(const Options& o) { return o.base + "user.api/Auth/login"; }
std::string maintenanceUrl(const Options& o) { return o.base + "maintenance.json"; }
const std::vector<std::string> kLoginHeaderLines = {"Content-Type: application/json",
                                                    "Game-Code: kzrn4", "accept: */*"};
const std::vector<std::string> kMaintenanceHeaderLines = {"Accept: application/json",
                                                          "Content-Type: application/json"};
const TalvixId::HeaderMap kLoginHeaders = {
    {"accept", "*/*"}, {"Game-Code", "kzrn4"}, {"Content-Type", "application/json"}};

void runCurl(const Options& o, int threads, bool maintenance) {
  curl_global_init(CURL_GLOBAL_ALL);
  std::vector<std::unique_ptr<RawExchange>> exchanges;
  for (int t = 0; t < threads; ++t) {
    exchanges.push_back(maintenance ? std::make_unique<RawExchange>(o, maintenanceUrl(o), false,
                                                                    kMaintenanceHeaderLines, "")
                                    : std::make_unique<RawExchange>(o, loginUrl(o), true,
                                                                    kLoginHeaderLines, kLoginBody));
  }
  if (!exchanges[0]->perform()) fail("first exchange failed");
  const double first = since(gStart);
  measure(
      o, threads, [&](int t) { return exchanges[static_cast<size_t>(t)]->perform(); }, first);
}

// One larger answer (o.path), fetched as the maintenance list is: the cost that grows with size.
void runCurlGet(const Options& o) {
  curl_global_init(CURL_GLOBAL_ALL);
  RawExchange exchange(o, o.base + o.path, false, kMaintenanceHeaderLines, "");
  if (!exchange.perform()) fail("first exchange failed");
  const double first = since(gStart);
  measure(
      o, 1, [&](int) { return exchange.perform(); }, first);
}

// ---- the library -----------------------------------------------------------------------------

bool ok(const TalvixId::HttpResponse& r) { return r.statusCode == 200 && !r.body.empty(); }

std::unique_ptr<TalvixId::HttpClient> makeClient(const Options& o, bool pem) {
  auto client = std::make_unique<TalvixId::HttpClient>(50, 0);
  if (pem) {
    client->setCaBundlePem(readFile(o.caFile));
  } else {
    client->setCaBundleFile(o.caFile);
  }
  return client;
}

void runClient(const Options& o, int threads, bool pem) {
  auto client = makeClient(o, pem);
  const std::string url = loginUrl(o);
  if (!ok(client->post(url, kLoginBody, kLoginHeaders))) fail("first exchange failed");
  const double first = since(gStart);
  measure(
      o, threads, [&](int) { return ok(client->post(url, kLoginBody, kLoginHeaders)); }, first);
}

void runClientGet(const Options& o) {
  auto client = makeClient(o, false);
  const std::string url = o.base + o.path;
  const TalvixId::HeaderMap headers = {{"Accept", "application/json"},
                                       {"Content-Type", "application/json"}};
  if (!ok(client->get(url, headers))) fail("first exchange failed");
  const double first = since(gStart);
  measure(
      o, 1, [&](int) { return ok(client->get(url, headers)); }, first);
}

// K requests in flight from one thread: a new one is queued as soon as the oldest is done.
// `submit` queues one and returns its future; `good` tells a good answer.
template <typename Submit, typename Good>
void runInFlight(const Options& o, Submit submit, Good good, double first) {
  using Future = decltype(submit());
  struct InFlight {
    Future future;
    Clock::time_point queued;
  };
  std::deque<InFlight> flight;
  bool failed = false;
  auto pump = [&](Clock::time_point until, std::vector<double>* latencies) {
    while (Clock::now() < until || !flight.empty()) {
      while (flight.size() < static_cast<size_t>(o.threads) && Clock::now() < until) {
        flight.push_back({submit(), Clock::now()});
      }
      if (flight.empty()) break;
      if (!good(flight.front().future.get())) failed = true;
      if (latencies != nullptr) latencies->push_back(since(flight.front().queued));
      flight.pop_front();
    }
  };
  auto after = [](double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  pump(after(o.warmup), nullptr);
  Samples samples;
  const Sched sched0 = schedNow();
  const double cpu0 = cpuSeconds();
  const Clock::time_point start = Clock::now();
  pump(after(o.seconds), &samples.latencies);
  const double wall = since(start);
  const double cpu = cpuSeconds() - cpu0;
  const Sched sched1 = schedNow();
  if (failed) fail("an exchange failed");
  report(o, samples, wall, cpu, first, schedPerRequest(sched0, sched1, samples.latencies.size()));
}

void runAsync(const Options& o) {
  auto client = makeClient(o, false);
  const std::string url = loginUrl(o);
  if (!ok(client->post(url, kLoginBody, kLoginHeaders))) fail("first exchange failed");
  runInFlight(
      o, [&] { return client->postAsync(url, kLoginBody, kLoginHeaders); },
      [](const TalvixId::HttpResponse& r) { return ok(r); }, since(gStart));
}

// The other design for the same hand-off: one thread drives every transfer through curl_multi
// and the caller waits on futures as with postAsync. Tells what the hand-off itself costs.
class MultiLoop {
 public:
  MultiLoop(const Options& o, int transfers) {
    curl_global_init(CURL_GLOBAL_ALL);
    for (int i = 0; i < transfers; ++i) {
      slots.push_back(std::make_unique<Slot>(o));
      curl_easy_setopt(slots.back()->exchange.handle, CURLOPT_PRIVATE, slots.back().get());
      idle.push_back(slots.back().get());
    }
    loop = std::thread([this] { run(); });
  }
  ~MultiLoop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    curl_multi_wakeup(multi);
    loop.join();
    slots.clear();
    curl_multi_cleanup(multi);
  }
  std::future<bool> submit() {
    std::promise<bool> done;
    std::future<bool> future = done.get_future();
    {
      std::lock_guard<std::mutex> lock(mutex);
      pending.push_back(std::move(done));
    }
    curl_multi_wakeup(multi);
    return future;
  }

 private:
  struct Slot {
    explicit Slot(const Options& o)
        : exchange(o, loginUrl(o), true, kLoginHeaderLines, kLoginBody) {}
    RawExchange exchange;
    std::promise<bool> done;
  };
  void run() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop && pending.empty() && idle.size() == slots.size()) return;
        while (!pending.empty() && !idle.empty()) {
          Slot* slot = idle.back();
          idle.pop_back();
          slot->done = std::move(pending.front());
          pending.pop_front();
          slot->exchange.body.clear();
          curl_multi_add_handle(multi, slot->exchange.handle);
        }
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Slot* slot = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot);
        long status = 0;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        const bool good =
            msg->data.result == CURLE_OK && status == 200 && !slot->exchange.body.empty();
        curl_multi_remove_handle(multi, msg->easy_handle);
        {
          std::lock_guard<std::mutex> lock(mutex);
          idle.push_back(slot);
        }
        slot->done.set_value(good);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Slot>> slots;
  std::mutex mutex;  // guards pending, idle and stop
  std::deque<std::promise<bool>> pending;
  std::vector<Slot*> idle;
  bool stop = false;
  std::thread loop;
};

void runMulti(const Options& o) {
  MultiLoop loop(o, o.threads);
  if (!loop.submit().get()) fail("first exchange failed");
  runInFlight(
      o, [&] { return loop.submit(); }, [](bool good) { return good; }, since(gStart));
}

void runApiMaintenance(const Options& o) {
  // The service's client trusts the deployment's CA; the list URL is absolute anyway.
  TalvixId::ApiService service(o.base, o.base);
  // The bench's list, or with --path one of the larger answers read as a list (no address in it).
  const std::string url = o.path.empty() ? maintenanceUrl(o) : o.base + o.path;
  const std::string expected = o.path.empty() ? R"(\"ip_found\":true)" : R"("statusCode":200,)";
  auto one = [&](int) {
    return service.checkMaintenance(kMaintenanceIp, url).find(expected) != std::string::npos;
  };
  if (!one(0)) fail("first check failed: " + service.checkMaintenance(kMaintenanceIp, url));
  const double first = since(gStart);
  measure(o, 1, one, first);
}

// One request, then 16 at once from 16 threads, then sequential use: the server's log tells
// how many connections and full handshakes that cost.
void runBurst(const Options& o, bool warm) {
  auto client = makeClient(o, false);
  const std::string url = loginUrl(o);
  const Clock::time_point start = Clock::now();
  const double cpu0 = cpuSeconds();
  if (warm && !ok(client->post(url, kLoginBody, kLoginHeaders))) fail("first exchange failed");
  std::atomic<int> waiting{16};
  std::atomic<bool> failed{false};
  std::vector<std::thread> burst;
  for (int t = 0; t < 16; ++t) {
    burst.emplace_back([&] {
      --waiting;
      while (waiting > 0) std::this_thread::yield();
      if (!ok(client->post(url, kLoginBody, kLoginHeaders))) failed = true;
    });
  }
  for (std::thread& th : burst) th.join();
  Samples samples;
  for (int i = 0; i < 200; ++i) {
    const Clock::time_point t0 = Clock::now();
    if (!ok(client->post(url, kLoginBody, kLoginHeaders))) failed = true;
    samples.latencies.push_back(since(t0));
  }
  if (failed) fail("an exchange failed");
  report(o, samples, since(start), cpuSeconds() - cpu0, 0);
}

long rssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The login of the natives without a JVM around it (no host lookups: the environment stays
// production's, whose hosts the run's TALVIXID_LOCAL_* settings put on nginx): tells whether a
// growth of the Java process's resident memory is the library's.
void runNativeRss(const Options& o) {
  TalvixId::ApiService service(TalvixId::PRO);
  const std::string expected = R"("success":true)";
  auto one = [&] {
    return service.login("bench-user", "bench-pass", "203.0.113.9", nullptr, "kzrn4")
               .find(expected) != std::string::npos;
  };
  if (!one()) fail("first login failed");
  const double first = since(gStart);
  for (long i = 0; i < o.calls / 10; ++i) {
    if (!one()) fail("a login failed");
  }
  const long before = rssKb();
  const double cpu0 = cpuSeconds();
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < o.calls; ++i) {
    if (!one()) fail("a login failed");
  }
  const double wall = since(start);
  const double cpu = cpuSeconds() - cpu0;
  std::printf(
      "{\"mode\":\"native-rss\",\"n\":%ld,\"wall\":%.6f,\"cpu\":%.6f,\"p50_us\":0,"
      "\"p99_us\":0,\"first_ms\":%.3f,\"rss_before_kb\":%ld,\"rss_after_kb\":%ld}\n",
      o.calls, wall, cpu, first * 1e3, before, rssKb());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) fail("usage: bench_client MODE --base URL --cafile FILE [--seconds S] ...");
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--base") {
      o.base = value;
    } else if (key == "--cafile") {
      o.caFile = value;
    } else if (key == "--seconds") {
      o.seconds = std::atof(value.c_str());
    } else if (key == "--warmup") {
      o.warmup = std::atof(value.c_str());
    } else if (key == "--calls") {
      o.calls = std::atol(value.c_str());
    } else if (key == "--roots-dir") {
      o.rootsDir = value;
    } else if (key == "--path") {
      o.path = value;
    } else if (key == "--requests") {
      o.requests = std::atol(value.c_str());
    } else if (key == "--threads") {
      o.threads = std::atoi(value.c_str());
    } else {
      fail("unknown option " + key);
    }
  }
  if (o.mode == "curl") {
    runCurl(o, 1, false);
  } else if (o.mode == "curl-threads") {
    runCurl(o, o.threads, false);
  } else if (o.mode == "curl-maint") {
    runCurl(o, 1, true);
  } else if (o.mode == "curl-get") {
    runCurlGet(o);
  } else if (o.mode == "get") {
    runClientGet(o);
  } else if (o.mode == "sync") {
    runClient(o, 1, false);
  } else if (o.mode == "android") {
    // The client trusts the platform's roots, read from the directory as on a phone.
    TalvixId::SharedTls::usePlatformDirectories({o.rootsDir});
    auto client = std::make_unique<TalvixId::HttpClient>(50, 0);
    const std::string url = loginUrl(o);
    if (!ok(client->post(url, kLoginBody, kLoginHeaders))) fail("first exchange failed");
    const double first = since(gStart);
    measure(
        o, 1, [&](int) { return ok(client->post(url, kLoginBody, kLoginHeaders)); }, first);
  } else if (o.mode == "pem") {
    runClient(o, 1, true);
  } else if (o.mode == "threads") {
    runClient(o, o.threads, false);
  } else if (o.mode == "async") {
    runAsync(o);
  } else if (o.mode == "curl-multi") {
    runMulti(o);
  } else if (o.mode == "api-maint") {
    runApiMaintenance(o);
  } else if (o.mode == "native-rss") {
    runNativeRss(o);
  } else if (o.mode == "burst") {
    runBurst(o, false);
  } else if (o.mode == "burst-warm") {
    runBurst(o, true);
  } else {
    fail("unknown mode " + o.mode);
  }
  return 0;
}
