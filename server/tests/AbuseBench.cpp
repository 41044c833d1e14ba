// Measures how a running local identity server holds up under the abuse cases it is built to
// withstand, with figures to compare between builds. Not a test: it prints numbers.
//
//   server_abuse_bench --port P --ca CA.pem [--pid PID] [--source ADDR] CASE...
//
// Cases: chunked, chunked8, drip, idle, timing, guessing, flood, keepalive, guests, and the
// connection goals: crowd (1000 clients from 250 addresses, each asking about once a second on
// its keep-alive connection), silent (256 TCP connections from 16 addresses that never send a
// ClientHello), holders (64 keep-alive connections from 4 addresses, idle after one answer),
// slowbody64 and slowbody128 (64 clients from 4 addresses, 128 from 8, that send their headers
// whole and then a body one byte every 0.5 s), or goals for all five. For each goal a normal client
// from 127.0.0.1 asks 200 times (within a minute) on new connections while the abuse goes on; its
// p99 must stay under 100 ms (a failure counts as a miss) and the server's resident memory under
// 100 MiB. The abusive clients of the goals come from 127.1-4.0.x.
// --pid lets it read the server's resident memory; --source is the address the abusive
// clients of the other cases connect from (default 127.0.0.1, the normal client's own), so that
// a per-address bound can be seen at work or not. The server must accept the client secret in
// TALVIXID_CLIENT_SECRET.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/TlsProfile.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int gPort = 0;
std::string gCa;
int gPid = 0;
std::string gSource = "127.0.0.1";
std::string gSecret;
const std::string kApi = "/user.api/";
const std::string kSso = "/realms/talvixgame/protocol/openid-connect/";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Resident and peak resident memory of the server, in MiB.
std::pair<long, long> serverMemory() {
  if (gPid == 0) return {-1, -1};
  std::ifstream in("/proc/" + std::to_string(gPid) + "/status");
  long rss = -1, hwm = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6)) / 1024;
  }
  return {rss, hwm};
}

void printMemory(const char* when) {
  auto [rss, hwm] = serverMemory();
  if (rss >= 0) std::printf("  server memory %s: %ld MiB resident, peak %ld MiB\n", when, rss, hwm);
}

std::unique_ptr<httplib::SSLClient> client(bool keepAlive = false) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", gPort);
  c->set_ca_cert_path(gCa.c_str());
  c->enable_server_certificate_verification(true);
  TalvixId::tls::pinClientProfile(c->ssl_context());
  c->set_keep_alive(keepAlive);
  c->set_tcp_nodelay(true);  // so that any stall measured is the server's
  c->set_connection_timeout(10);
  c->set_read_timeout(10);
  return c;
}

std::string loginBody(const std::string& user, const std::string& password) {
  return "{\"username\":\"" + user + "\",\"password\":\"" + password + "\",\"ip\":\"\"}";
}

int login(httplib::SSLClient& c, const std::string& user, const std::string& password,
          std::string* body = nullptr) {
  auto r = c.Post((kApi + "Auth/login").c_str(), {{"Game-Code", "kzrn4"}},
                  loginBody(user, password), "application/json");
  if (body && r) *body = r->body;
  return r ? r->status : 0;
}

std::string member(const std::string& json, const std::string& key) {
  const std::string tag = "\"" + key + "\":\"";
  size_t at = json.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  return json.substr(at, json.find('"', at) - at);
}

// Registers an account without a one-time password; its username is the e-mail address.
std::string registerAccount(const std::string& tag, const std::string& password) {
  const std::string email =
      tag + "." + std::to_string(Clock::now().time_since_epoch().count()) + "@example.com";
  auto r = client()->Post(
      (kApi + "user/register-otp").c_str(), {{"Game-Code", "kzrn4"}, {"Platform", "android"}},
      "{\"fullName\":\"Bench\",\"email\":\"" + email +
          "\",\"phone\":\"\",\"birthDay\":\"\",\"birthMonth\":\"\",\"birthYear\":\"\","
          "\"password\":\"" +
          password + "\",\"RePassword\":\"" + password + "\",\"verificationType\":\"0\"}",
      "application/json");
  if (!r || r->status != 201) {
    std::fprintf(stderr, "registration failed: %d %s\n", r ? r->status : 0,
                 r ? r->body.c_str() : "");
    std::exit(1);
  }
  return email;
}

// A TCP connection from gSource to the server.
int connectFrom(const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(gPort));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A normal client asking for the maintenance list every 200 ms while `busy` holds: latencies
// of the answers and the number of failures.
void probe(const std::atomic<bool>& busy, const char* label) {
  std::vector<double> latencies;
  int failures = 0;
  while (busy) {
    const Clock::time_point start = Clock::now();
    auto r = client()->Get("/maintenance.json");
    if (r && r->status == 200) {
      latencies.push_back(ms(Clock::now() - start));
    } else {
      ++failures;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  std::printf("  %s: %zu answered, %d failed; median %.1f ms, p90 %.1f ms, max %.1f ms\n", label,
              latencies.size(), failures, median(latencies), percentile(latencies, 0.9),
              latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()));
}

// One chunked POST of `total` bytes: the status answered and the bytes the server took.
std::pair<int, size_t> chunkedPost(size_t total) {
  auto c = client();
  c->set_write_timeout(30);
  size_t sent = 0;
  const std::string chunk(64 * 1024, 'x');
  auto r = c->Post((kApi + "Auth/login").c_str(), {{"Game-Code", "kzrn4"}},
                   [&](size_t, httplib::DataSink& sink) {
                     if (sent >= total) {
                       sink.done();
                       return true;
                     }
                     if (!sink.write(chunk.data(), chunk.size())) return false;
                     sent += chunk.size();
                     return true;
                   },
                   "application/json");
  return {r ? r->status : 0, sent};
}

void chunked(int clients, size_t megabytes) {
  std::printf("chunked: %d concurrent chunked bodies of %zu MB each\n", clients, megabytes);
  printMemory("before");
  std::atomic<bool> sampling{true};
  long peak = 0;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, serverMemory().first);
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  std::mutex outMutex;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      auto [status, sent] = chunkedPost(megabytes * 1000 * 1000);
      std::lock_guard<std::mutex> lock(outMutex);
      std::printf("  answer %d after %.1f MB sent\n", status, static_cast<double>(sent) / 1e6);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("  took %.0f ms\n", ms(Clock::now() - start));
  std::this_thread::sleep_for(milliseconds(500));
  sampling = false;
  sampler.join();
  if (peak > 0) std::printf("  server resident peak while sending: %ld MiB\n", peak);
  printMemory("after");
}

// `count` clients that finish the TLS handshake and then send one header byte every 3 s.
void drip(int count, int seconds) {
  std::printf("drip: %d clients from %s send one header byte every 3 s for %d s\n", count,
              gSource.c_str(), seconds);
  std::atomic<bool> busy{true};
  std::vector<std::thread> drippers;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        SSL_CTX_free);
  TalvixId::tls::pinClientProfile(ctx.get());
  for (int i = 0; i < count; ++i) {
    drippers.emplace_back([&] {
      const std::string request =
          "POST /user.api/Auth/login HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a') +
          "\r\n\r\n";
      while (busy) {
        int fd = connectFrom(gSource);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
          for (size_t at = 0; busy && at < request.size(); ++at) {
            if (SSL_write(ssl, &request[at], 1) <= 0) break;
            for (int t = 0; busy && t < 30; ++t) std::this_thread::sleep_for(milliseconds(100));
          }
        }
        SSL_free(ssl);
        close(fd);
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(500));
  std::thread prober([&] { probe(busy, "normal client"); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  busy = false;
  prober.join();
  for (auto& t : drippers) t.join();
}

// `count` TCP connections that never start TLS, held open.
void idle(int count, int seconds) {
  std::printf("idle: %d TCP connections from %s that never start TLS, for %d s\n", count,
              gSource.c_str(), seconds);
  std::atomic<bool> busy{true};
  std::thread holder([&] {
    std::vector<int> fds;
    while (busy) {
      // Reopened as the server closes them.
      fds.erase(std::remove_if(fds.begin(), fds.end(),
                               [](int fd) {
                                 char c;
                                 if (recv(fd, &c, 1, MSG_DONTWAIT) == 0) {
                                   close(fd);
                                   return true;
                                 }
                                 return false;
                               }),
                fds.end());
      while (static_cast<int>(fds.size()) < count) {
        int fd = connectFrom(gSource);
        if (fd < 0) break;
        fds.push_back(fd);
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    for (int fd : fds) close(fd);
  });
  std::this_thread::sleep_for(milliseconds(500));
  std::thread prober([&] { probe(busy, "normal client"); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  busy = false;
  prober.join();
  holder.join();
}

// Wrong passwords for an existing account against unknown accounts, interleaved.
void timing(int tries) {
  std::printf("timing: %d wrong-password logins for an existing account, %d for unknown ones\n",
              tries, tries);
  const std::string user = registerAccount("timing", "right-password");
  auto c = client(true);
  std::vector<double> known, unknown;
  int throttled = 0;
  for (int i = 0; i < tries; ++i) {
    Clock::time_point start = Clock::now();
    int a = login(*c, user, "wrong-password");
    known.push_back(ms(Clock::now() - start));
    start = Clock::now();
    int b = login(*c, "nobody" + std::to_string(i) + "@example.com", "wrong-password");
    unknown.push_back(ms(Clock::now() - start));
    throttled += (a == 429) + (b == 429);
  }
  std::printf("  median existing %.2f ms, unknown %.2f ms (%d answers were 429)\n", median(known),
              median(unknown), throttled);
}

// 8 clients guessing one account's password for 10 s, then the right one.
void guessing() {
  std::printf("guessing: 8 clients send wrong passwords for one account for 10 s\n");
  const std::string user = registerAccount("guess", "right-password");
  std::atomic<int> wrong{0}, limited{0}, other{0};
  std::atomic<bool> busy{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto c = client(true);
      for (int n = 0; busy; ++n) {
        int s = login(*c, user, "guess-" + std::to_string(i) + "-" + std::to_string(n));
        (s == 400 ? wrong : s == 429 ? limited : other)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(10));
  busy = false;
  for (auto& t : threads) t.join();
  auto c = client();
  std::printf("  %d passwords checked and refused, %d answered 429, %d other\n", wrong.load(),
              limited.load(), other.load());
  std::printf("  then the right password: %d\n", login(*c, user, "right-password"));
}

// User-info latency alone, then while 8 clients sign in as fast as they can.
void flood() {
  std::printf("flood: user-info latency alone and under a flood of successful logins\n");
  const std::string user = registerAccount("flood", "right-password");
  std::string body;
  login(*client(), user, "right-password", &body);
  const std::string token = member(body, "access_token");
  auto measure = [&](const char* label) {
    std::vector<double> v;
    auto c = client(true);
    for (int i = 0; i < 100; ++i) {
      const Clock::time_point start = Clock::now();
      auto r = c->Get((kSso + "userinfo").c_str(), {{"Authorization", "Bearer " + token}});
      if (r && r->status == 200) v.push_back(ms(Clock::now() - start));
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::printf("  %s: median %.2f ms, p90 %.2f ms (%zu answered)\n", label, median(v),
                percentile(v, 0.9), v.size());
  };
  measure("alone");
  std::atomic<bool> busy{true};
  std::atomic<int> logins{0};
  std::vector<std::string> users;
  for (int i = 0; i < 8; ++i) users.push_back(registerAccount("flooder", "right-password"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto c = client(true);
      while (busy) {
        if (login(*c, users[static_cast<size_t>(i)], "right-password") == 200) logins++;
      }
    });
  }
  const Clock::time_point start = Clock::now();
  measure("under the flood");
  busy = false;
  for (auto& t : threads) t.join();
  std::printf("  the flood signed in %.0f times a second\n",
              logins.load() / (ms(Clock::now() - start) / 1000));
}

// Sequential requests on one keep-alive connection.
void keepalive() {
  std::printf("keepalive: 200 requests one after another on one connection\n");
  auto c = client(true);
  std::vector<double> v;
  for (int i = 0; i < 200; ++i) {
    const Clock::time_point start = Clock::now();
    auto r = c->Get("/maintenance.json");
    if (r && r->status == 200) v.push_back(ms(Clock::now() - start));
  }
  std::printf("  median %.2f ms, p90 %.2f ms; %.0f requests a second\n", median(v),
              percentile(v, 0.9), 1000 / median(v));
}

// Guest logins from ever new devices for 30 s.
void guests() {
  std::printf("guests: 8 clients log in as guests from new devices for 30 s\n");
  printMemory("before");
  std::atomic<bool> busy{true};
  std::atomic<int> created{0}, full{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto c = client(true);
      for (int n = 0; busy; ++n) {
        auto r =
            c->Post((kApi + "Auth/guest-login").c_str(), {{"Authorization", "Bearer " + gSecret}},
                    "{\"DeviceId\":\"bench-" + std::to_string(i) + "-" + std::to_string(n) + "-" +
                        std::to_string(Clock::now().time_since_epoch().count()) + "\"}",
                    "application/json");
        int s = r ? r->status : 0;
        (s == 200 ? created : s == 503 ? full : other)++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
  busy = false;
  for (auto& t : threads) t.join();
  std::printf("  %d guest accounts created, %d refused as full (503), %d other\n", created.load(),
              full.load(), other.load());
  printMemory("after");
}

// A blocking TLS client from any loopback address that asks on one keep-alive connection.
// The abusers of the goals do not verify the server: they only take its resources.
class HeldClient {
 public:
  HeldClient(SSL_CTX* ctx, const std::string& source) : fd(connectFrom(source)) {
    if (fd < 0) return;
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    shaken = SSL_connect(ssl) == 1;
  }
  ~HeldClient() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
  }
  HeldClient(const HeldClient&) = delete;
  HeldClient& operator=(const HeldClient&) = delete;

  bool ok() const { return shaken; }

  // One GET of the maintenance list and its whole answer; false when the connection ended.
  bool ask() {
    static const std::string request = "GET /maintenance.json HTTP/1.1\r\nHost: x\r\n\r\n";
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return false;
    std::string got;
    size_t need = std::string::npos;
    char buffer[4096];
    while (need == std::string::npos || got.size() < need) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      got.append(buffer, static_cast<size_t>(n));
      const size_t head = got.find("\r\n\r\n");
      const size_t length = got.find("Content-Length: ");
      if (need == std::string::npos && head != std::string::npos && length < head) {
        need = head + 4 + std::stoul(got.substr(length + 16));
      }
    }
    return true;
  }

  // False when the connection ended.
  bool send(const std::string& bytes) {
    return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }

  // Waits, without asking, until the server ends the connection or `busy` ends.
  void hold(const std::atomic<bool>& busy) {
    while (busy) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char c;
        if (SSL_read(ssl, &c, 1) <= 0 && SSL_get_error(ssl, -1) != SSL_ERROR_WANT_READ) return;
      }
    }
  }

 private:
  int fd = -1;
  SSL* ssl = nullptr;
  bool shaken = false;
};

std::string abuserAddress(int block, int index) {
  return "127." + std::to_string(block) + ".0." + std::to_string(index + 1);
}

void sleepWhile(const std::atomic<bool>& busy, milliseconds time) {
  for (milliseconds slept{0}; busy && slept < time; slept += milliseconds(50)) {
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// While the abuse runs: once `established` holds (or 20 s have passed), a normal client from
// 127.0.0.1 asks for the maintenance list 200 times on new connections, 50 ms apart, while the
// server's resident memory is sampled (for a minute at most). Prints the p99 and whether the
// goals are met.
void goal(const char* name, std::atomic<bool>& busy, const std::function<bool()>& established) {
  const Clock::time_point start = Clock::now();
  while (!established() && Clock::now() - start < std::chrono::seconds(20)) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::printf("  abuse established after %.1f s%s\n", ms(Clock::now() - start) / 1000,
              established() ? "" : " (not fully: went on after 20 s)");
  std::atomic<bool> sampling{true};
  long peak = -1;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, serverMemory().first);
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  std::vector<double> latencies;
  int failures = 0;
  // At most a minute: against a server that starves its clients each try takes its time-out.
  const Clock::time_point probing = Clock::now();
  for (int i = 0; i < 200 && Clock::now() - probing < std::chrono::seconds(60); ++i) {
    const Clock::time_point asked = Clock::now();
    auto r = client()->Get("/maintenance.json");
    const double took = ms(Clock::now() - asked);
    if (r && r->status == 200) {
      latencies.push_back(took);
    } else {
      ++failures;
      latencies.push_back(1e9);  // a failure misses any goal
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  sampling = false;
  sampler.join();
  busy = false;
  const double p99 = percentile(latencies, 0.99);
  auto text = [](double latency) {
    char out[32] = "a failure";
    if (latency < 1e9) std::snprintf(out, sizeof out, "%.1f ms", latency);
    return std::string(out);
  };
  std::printf("  normal client: %d failed of %zu; median %s, p99 %s: %s\n", failures,
              latencies.size(), text(median(latencies)).c_str(), text(p99).c_str(),
              p99 < 100 ? "pass" : "MISS");
  if (peak >= 0) {
    std::printf("  server resident peak: %ld MiB: %s\n", peak, peak < 100 ? "pass" : "MISS");
  }
  std::printf("  %s: %s\n", name, p99 < 100 && peak < 100 ? "goals met" : "goals missed");
}

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// 1000 clients from 250 addresses, each on a keep-alive connection asking about once a second,
// reconnecting when the server ends it.
void crowd() {
  std::printf("crowd: 1000 clients from 250 addresses ask on keep-alive connections\n");
  Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  TalvixId::tls::pinClientProfile(ctx.get());
  std::atomic<bool> busy{true};
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 1000; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      std::uniform_int_distribution<int> pause(500, 1500);
      while (busy) {
        HeldClient c(ctx.get(), abuserAddress(1, i % 250));
        if (!c.ok()) {
          sleepWhile(busy, milliseconds(100));
          continue;
        }
        ++connected;
        while (busy && c.ask()) sleepWhile(busy, milliseconds(pause(random)));
        --connected;
      }
    });
  }
  goal("crowd", busy, [&] { return connected >= 1000; });
  for (auto& t : threads) t.join();
}

// 256 TCP connections from 16 addresses that never start TLS, reopened as the server closes
// them.
void silent() {
  std::printf("silent: 256 TCP connections from 16 addresses that never send a ClientHello\n");
  std::atomic<bool> busy{true};
  std::atomic<int> open{0};
  std::thread holder([&] {
    std::vector<std::pair<int, int>> fds;  // descriptor, address index
    std::vector<int> perAddress(16, 0);
    while (busy) {
      fds.erase(std::remove_if(fds.begin(), fds.end(),
                               [&](const std::pair<int, int>& held) {
                                 char c;
                                 if (recv(held.first, &c, 1, MSG_DONTWAIT) != 0) return false;
                                 close(held.first);
                                 --perAddress[static_cast<size_t>(held.second)];
                                 return true;
                               }),
                fds.end());
      for (int a = 0; a < 16; ++a) {
        while (perAddress[static_cast<size_t>(a)] < 16) {
          const int fd = connectFrom(abuserAddress(2, a));
          if (fd < 0) break;
          fds.emplace_back(fd, a);
          ++perAddress[static_cast<size_t>(a)];
        }
      }
      open = static_cast<int>(fds.size());
      std::this_thread::sleep_for(milliseconds(20));
    }
    for (auto& held : fds) close(held.first);
  });
  goal("silent", busy, [&] { return open >= 256; });
  holder.join();
}

// 64 keep-alive connections from 4 addresses that ask once and then hold the connection idle,
// reconnecting when the server ends it.
void holders() {
  std::printf("holders: 64 keep-alive connections from 4 addresses, idle after one answer\n");
  Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  TalvixId::tls::pinClientProfile(ctx.get());
  std::atomic<bool> busy{true};
  std::atomic<int> holding{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      while (busy) {
        HeldClient c(ctx.get(), abuserAddress(3, i % 4));
        if (!c.ok() || !c.ask()) {
          sleepWhile(busy, milliseconds(100));
          continue;
        }
        ++holding;
        c.hold(busy);
        --holding;
      }
    });
  }
  goal("holders", busy, [&] { return holding >= 64; });
  for (auto& t : threads) t.join();
}

// `count` clients from `addresses` addresses that send a request's headers whole and then its
// body one byte every 0.5 s, reconnecting when the server ends the connection.
void slowBodies(int count, int addresses) {
  std::printf("slowbody: %d clients from %d addresses send a body one byte every 0.5 s\n", count,
              addresses);
  Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  TalvixId::tls::pinClientProfile(ctx.get());
  std::atomic<bool> busy{true};
  std::atomic<int> sending{0};
  const std::string head = "POST " + kApi +
                           "Auth/login HTTP/1.1\r\nHost: x\r\nGame-Code: kzrn4\r\n"
                           "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n";
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      while (busy) {
        HeldClient c(ctx.get(), abuserAddress(4, i % addresses));
        if (!c.ok() || !c.send(head)) {
          sleepWhile(busy, milliseconds(100));
          continue;
        }
        ++sending;
        for (int sent = 0; busy && sent < 1000 && c.send("x"); ++sent) {
          sleepWhile(busy, milliseconds(500));
        }
        --sending;
      }
    });
  }
  const std::string name = "slowbody" + std::to_string(count);
  goal(name.c_str(), busy, [&] { return sending >= count; });
  for (auto& t : threads) t.join();
}

// The bench's own connections (1000 and more) need descriptors: the soft limit is raised to
// the hard one.
void raiseDescriptorLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);  // clients cut off by the server must not end the bench
  raiseDescriptorLimit();
  std::vector<std::string> cases;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      gPort = std::stoi(next());
    } else if (a == "--ca") {
      gCa = next();
    } else if (a == "--pid") {
      gPid = std::stoi(next());
    } else if (a == "--source") {
      gSource = next();
    } else {
      cases.push_back(a);
    }
  }
  if (const char* s = std::getenv("TALVIXID_CLIENT_SECRET")) gSecret = s;
  if (gPort == 0 || gCa.empty() || cases.empty()) {
    std::fprintf(stderr, "usage: server_abuse_bench --port P --ca CA [--pid PID] CASE...\n");
    return 2;
  }
  for (const std::string& c : cases) {
    if (c == "chunked")
      chunked(1, 200);
    else if (c == "chunked8")
      chunked(8, 150);
    else if (c == "drip")
      drip(14, 20);
    else if (c == "idle")
      idle(60, 20);
    else if (c == "timing")
      timing(300);
    else if (c == "guessing")
      guessing();
    else if (c == "flood")
      flood();
    else if (c == "keepalive")
      keepalive();
    else if (c == "guests")
      guests();
    else if (c == "crowd")
      crowd();
    else if (c == "silent")
      silent();
    else if (c == "holders")
      holders();
    else if (c == "slowbody64")
      slowBodies(64, 4);
    else if (c == "slowbody128")
      slowBodies(128, 8);
    else if (c == "goals") {
      crowd();
      silent();
      holders();
      slowBodies(64, 4);
      slowBodies(128, 8);
    } else
      std::fprintf(stderr, "unknown case %s\n", c.c_str());
    std::fflush(stdout);
  }
  return 0;
}
