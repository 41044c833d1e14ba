// Synchronous transfers against the loopback server: what goes on the wire, what comes back,
// which lines are logged, and how the handle pool lends and reuses handles.
#include <curl/curl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "http/ResponseParsing.h"
#include "http/tests/HttpTestSupport.h"
#include "testing/DevCerts.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;
using tt::HttpTest;
using tt::kDebug;
using tt::kError;
using tt::kWarn;

using std::chrono::milliseconds;

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::pair<std::string, std::string>> headersNamed(const tt::RecordedRequest& r,
                                                              const std::string& name) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& h : r.headers) {
    if (lowered(h.first) == lowered(name)) found.push_back(h);
  }
  return found;
}

tt::RecordedRequest take(tt::TestServer& server) {
  std::optional<tt::RecordedRequest> r = server.takeRequest();
  if (!r) ADD_FAILURE() << "no request reached the server";
  return r.value_or(tt::RecordedRequest{});
}

using HttpClientTest = HttpTest;

TEST_F(HttpClientTest, RefusesEmptyUrlsWithoutLogging) {
  struct Case {
    const char* name;
    std::function<HttpResponse(HttpClient&)> call;
    const char* error;
  };
  const Case cases[] = {
      {"request", [](HttpClient& c) { return c.request(HttpRequest{}); }, "Empty URL provided"},
      {"get", [](HttpClient& c) { return c.get(""); }, "URL cannot be empty"},
      {"post", [](HttpClient& c) { return c.post("", "{}"); }, "URL cannot be empty"},
      {"put", [](HttpClient& c) { return c.put("", "{}"); }, "URL cannot be empty"},
      {"del",
       [](HttpClient& c) {
         return c.del("", {{"A", "b"}});
       },
       "URL cannot be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r = c.call(*client);
    EXPECT_EQ(r.statusCode, -1);
    EXPECT_EQ(r.error, c.error);
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.headers.empty());
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(client->createdHandleCount(), 0u);
}

// With no thread count given, one worker per processor the process may run on: its affinity
// mask, narrowed here to one processor and to two, not the machine's processor count.
TEST_F(HttpClientTest, LogsConstructionWithTheCountsInUse) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  struct Case {
    uint32_t maxConnections, threads;
    size_t processors;  // allowed for the constructing thread; 0 leaves the mask as it is
    size_t wantConnections, wantThreads;
  };
  const size_t all = allowed.size();
  const Case cases[] = {{3, 2, 0, 3, 2},
                        {0, 1, 0, 1, 1},
                        {50, 0, 0, 50, all},
                        {50, 0, 1, 50, 1},
                        {50, 0, 2, 50, std::min<size_t>(2, all)}};
  for (const Case& c : cases) {
    if (c.processors != 0) {
      cpu_set_t narrowed;
      CPU_ZERO(&narrowed);
      for (size_t i = 0; i < std::min(c.processors, all); ++i) CPU_SET(allowed[i], &narrowed);
      ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    }
    log.clear();
    { HttpClient local(c.maxConnections, c.threads); }
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    char want[128];
    std::snprintf(want, sizeof want,
                  "HttpClient initialized with %zu max connections and %zu threads",
                  c.wantConnections, c.wantThreads);
    EXPECT_EQ(messages(kDebug), (std::vector<std::string>{want, "HttpClient destructor called"}));
  }
}

TEST_F(HttpClientTest, DefaultsContentTypeOnlyWhenTheCallerGaveNone) {
  struct Case {
    const char* name;
    std::function<HttpResponse(HttpClient&, const std::string&)> call;
    std::pair<std::string, std::string> want;  // the one content type on the wire
  };
  const Case cases[] = {
      {"post default",
       [](HttpClient& c, const std::string& u) { return c.post(u, "{}"); },
       {"Content-Type", "application/json"}},
      {"put default",
       [](HttpClient& c, const std::string& u) { return c.put(u, "{}"); },
       {"Content-Type", "application/json"}},
      {"post own, lower case",
       [](HttpClient& c, const std::string& u) {
         return c.post(u, "a=1", {{"content-type", "application/x-www-form-urlencoded"}});
       },
       {"content-type", "application/x-www-form-urlencoded"}},
      {"put own, mixed case",
       [](HttpClient& c, const std::string& u) {
         return c.put(u, "x", {{"CONTENT-type", "text/plain"}});
       },
       {"CONTENT-type", "text/plain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*client, server.url("/ct")).statusCode, 404);
    EXPECT_EQ(headersNamed(take(server), "content-type"),
              (std::vector<std::pair<std::string, std::string>>{c.want}));
  }
  // The same (empty) map as the post before it, on the same handle, without the default.
  client->post(server.url("/ct"), "{}");
  take(server);
  client->get(server.url("/plain"));
  EXPECT_TRUE(headersNamed(take(server), "content-type").empty());
}

TEST_F(HttpClientTest, SendsTheBodyOnlyForExactPostPutAndPatch) {
  struct Case {
    const char* method;
    bool sendsBody;
  };
  const Case cases[] = {{"POST", true},    {"PUT", true},    {"PATCH", true}, {"GET", false},
                        {"DELETE", false}, {"patch", false}, {"Post", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    HttpRequest request;
    request.url = server.url("/body");
    request.method = c.method;
    request.body = "payload";
    client->request(request);
    tt::RecordedRequest got = take(server);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.sendsBody ? "payload" : "");
  }
}

TEST_F(HttpClientTest, SendsHeadersInByteOrderOfTheirNamesWithTheUserAgent) {
  const HeaderMap headers = {
      {"authorization", "Bearer t"}, {"Content-Type", "text/plain"}, {"Accept", "*/*"}};
  client->get(server.url("/h"), headers);
  client->setUserAgent("");
  client->get(server.url("/h"));
  client->setUserAgent("Agent/2");
  client->get(server.url("/h"));

  tt::RecordedRequest first = take(server);
  std::vector<std::string> order;
  for (const auto& h : first.headers) {
    if (headers.count(h.first)) order.push_back(h.first + ": " + h.second);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Accept: */*", "Content-Type: text/plain",
                                             "authorization: Bearer t"}));
  EXPECT_EQ(first.header("User-Agent"), "AndroidHttpClient/1.0");
  EXPECT_EQ(take(server).header("User-Agent"), "AndroidHttpClient/1.0");
  EXPECT_EQ(take(server).header("User-Agent"), "Agent/2");
}

// The default content type is not in the caller's map, yet leaves where the map would put it.
TEST_F(HttpClientTest, TheDefaultContentTypeLeavesInByteOrderAmongTheCallersHeaders) {
  struct Case {
    HeaderMap headers;
    std::vector<std::string> want;  // the caller's headers and the content type, in wire order
  };
  const Case cases[] = {
      {{}, {"Content-Type"}},
      {{{"Accept", "*/*"}}, {"Accept", "Content-Type"}},
      {{{"Game-Code", "g"}, {"accept", "*/*"}}, {"Content-Type", "Game-Code", "accept"}},
      {{{"Accept", "*/*"}, {"Content-Typf", "x"}, {"authorization", "Bearer t"}},
       {"Accept", "Content-Type", "Content-Typf", "authorization"}},
      {{{"Content-Typ", "x"}}, {"Content-Typ", "Content-Type"}},
  };
  for (const Case& c : cases) {
    client->post(server.url("/order"), "{}", c.headers);
    std::vector<std::string> order;
    for (const auto& h : take(server).headers) {
      if (c.headers.count(h.first) || h.first == "Content-Type") order.push_back(h.first);
    }
    EXPECT_EQ(order, c.want);
  }
}

TEST_F(HttpClientTest, ParsesResponseHeaderLines) {
  tt::ScriptedResponse scripted;
  scripted.headers = {{"Content-Type", " application/json "},  // "Content-Type:  application/json "
                      {"X-Blank", "  \t "},
                      {"", "leading colon"},
                      {"X-Time", "12:34:56"},
                      {"Set-Cookie", "a=1"},
                      {"Set-Cookie", "b=2"},
                      {"X-\tPadded\t", "v"}};
  server.enqueue(scripted);
  HttpResponse r = client->get(server.url("/headers"));
  ASSERT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.headers, (HeaderMap{{"content-length", "0"},
                                  {"content-type", "application/json"},
                                  {"set-cookie", "b=2"},
                                  {"x-\tpadded", "v"},
                                  {"x-time", "12:34:56"}}));
}

TEST_F(HttpClientTest, DeliversHttpErrorsAsReceivedWithAWarning) {
  tt::ScriptedResponse scripted;
  scripted.status = 404;
  scripted.body = "no such user";
  server.enqueue(scripted);
  const std::string url = server.url("/missing");
  HttpResponse r = client->get(url);
  EXPECT_EQ(r.statusCode, 404);
  EXPECT_EQ(r.body, "no such user");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(messages(kDebug),
            (std::vector<std::string>{"Starting request: GET " + url,
                                      "Request completed: " + url + " -> 404 (T)"}));
  EXPECT_EQ(messages(kWarn),
            (std::vector<std::string>{"HTTP Error: " + url + " returned status 404"}));
  EXPECT_TRUE(messages(kError).empty());
}

TEST_F(HttpClientTest, FailedTransfersGiveStatusZeroAndTheReason) {
  struct Case {
    const char* name;
    std::string url;
    int32_t timeoutMs;
    CURLcode want;
    std::string detail;  // how libcurl's own words on it begin, a pattern
  };
  // Answers by path, not in queue order: a request that times out before it is sent must not
  // take the next case's answer. The slow answer waits until its client has given up.
  auto held = std::make_shared<tt::HeldAnswers>();
  server.setHandler([held](const tt::RecordedRequest& r) {
    tt::ScriptedResponse answer;
    if (r.target == "/slow") held->hold(r.target);
    // Failures after part of the answer arrived: a body shorter than its Content-Length, and
    // a time-out while the body trickles in. Nothing of either is handed over.
    if (r.target == "/cut") {
      answer.headers = {{"X-Partial", "1"}};
      answer.body = std::string(20, 'x');
      answer.truncateBodyAt = 10;
    }
    if (r.target == "/trickle") {
      answer.headers = {{"X-Partial", "1"}};
      answer.streamBody = [first = true]() mutable {
        if (!first) std::this_thread::sleep_for(milliseconds(500));
        first = false;
        return std::string(30, 'x');
      };
    }
    return answer;
  });
  const tt::ReservedPort refusing;
  const Case cases[] = {
      {"time-out", server.url("/slow"), 150, CURLE_OPERATION_TIMEDOUT, "Operation timed out after"},
      {"refused", refusing.url(), 30000, CURLE_COULDNT_CONNECT,
       R"(Failed to connect to 127\.0\.0\.1 port )" + std::to_string(refusing.port()) + " after"},
      {"body cut short", server.url("/cut"), 30000, CURLE_PARTIAL_FILE,
       // older libcurl's words, and newer ones'
       "(transfer closed with 10 bytes remaining to read|end of response with 10 bytes missing)"},
      {"time-out within the body", server.url("/trickle"), 300, CURLE_OPERATION_TIMEDOUT,
       "Operation timed out after"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    client->setDefaultTimeout(c.timeoutMs);
    client->setDefaultTimeout(0);  // rejected: the limit just set must still hold
    HttpResponse r = client->get(c.url);
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(messages(kError), (std::vector<std::string>{std::string("Request failed: ") +
                                                          curl_easy_strerror(c.want)}));
    const std::vector<std::string> warnings = messages(kWarn);
    ASSERT_EQ(warnings.size(), 2u);  // the rejected time-out, then the failure's detail
    EXPECT_TRUE(std::regex_match(warnings[1], std::regex("Failure detail: " + c.detail + ".*")))
        << warnings[1];
  }
  held->release("/slow");
}

// What libcurl's words on a failure may carry into the log: a URL it names keeps its origin
// alone, a word with a user before '@' loses it, control characters go.
TEST(FailureDetailTest, SaysOnlyWhatIsMoreThanTheCodeAndNothingSecret) {
  struct Case {
    const char* name;
    const char* text;
    CURLcode code;
    const char* want;
  };
  const Case cases[] = {
      {"nothing", "", CURLE_COULDNT_CONNECT, ""},
      {"only the code's description", curl_easy_strerror(CURLE_COULDNT_CONNECT),
       CURLE_COULDNT_CONNECT, ""},
      {"a proxy URL with a password, a path and a query",
       "Unsupported proxy scheme for 'socks9://user:secret@proxy.example:1080/p?token=t#f'",
       CURLE_COULDNT_CONNECT, "Unsupported proxy scheme for 'socks9://proxy.example:1080'"},
      {"a user without a scheme", "Unsupported proxy syntax in 'user:secret@[::1': Bad IPv6",
       CURLE_COULDNT_RESOLVE_PROXY, "Unsupported proxy syntax in '[::1': Bad IPv6"},
      {"control characters", "SSL: certificate subject name 'a\r\nb\x7f' does not match",
       CURLE_PEER_FAILED_VERIFICATION, "SSL: certificate subject name 'a??b?' does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::failureDetail(c.text, c.code), c.want);
  }
}

// Run by http_proxy_detail_test with a proxy of a scheme libcurl does not know in http_proxy, as
// a device or a developer's machine may give one: the line that names it keeps no password and
// no query.
TEST_F(HttpClientTest, AProxyFromTheEnvironmentIsNamedWithoutItsSecrets) {
  const char* proxy = std::getenv("http_proxy");
  if (proxy == nullptr) GTEST_SKIP() << "run with http_proxy set (http_proxy_detail_test)";
  {
    EasyHandle probe = makeEasyHandle();
    ASSERT_TRUE(probe);
    if (curl_easy_setopt(probe.get(), CURLOPT_PROXY, "") != CURLE_OK) {
      GTEST_SKIP() << "libcurl without proxies (the static builds): it reads none";
    }
  }
  ASSERT_NE(std::string(proxy).find("secret"), std::string::npos);
  EXPECT_EQ(client->get(server.url("/")).statusCode, 0);
  EXPECT_EQ(server.requestCount(), 0u);
  EXPECT_EQ(messages(kWarn),
            (std::vector<std::string>{"Failure detail: Unsupported proxy scheme for "
                                      "'socks9://127.0.0.1:1'"}));
  for (const std::string& line : log.messages()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("token"), std::string::npos) << line;
  }
}

TEST_F(HttpClientTest, ReusesOneConnectionAcrossSequentialRequests) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client->get(server.url("/k")).statusCode, 404);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(take(server).connection, 1);
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_EQ(client->createdHandleCount(), 1u);
}

TEST_F(HttpClientTest, CapacityBoundsHandlesAndWaitersReuseTheReturnedOne) {
  struct Case {
    uint32_t capacity;
    size_t wantHandles;
    // Connection of the slow first request, of the one started while it runs, and of a third
    // sent afterwards: it gets the handle returned longest ago, the second one's.
    std::vector<int> wantConnections;
  };
  const Case cases[] = {{1, 1, {1, 1, 1}}, {0, 1, {1, 1, 1}}, {2, 2, {1, 2, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    resetClient(c.capacity, 1);
    const int before = static_cast<int>(server.connectionCount());
    // With room for two handles the first answer waits until the second request is done, so
    // the second surely needed a handle of its own. With one, the second can only wait for it:
    // the first is held for 300 ms, time for a second that ignored the bound to show.
    auto held = std::make_shared<tt::HeldAnswers>();
    const bool room = c.capacity >= 2;
    server.setHandler([held, room](const tt::RecordedRequest& r) {
      tt::ScriptedResponse answer;
      answer.status = 404;
      if (r.target == "/1") {
        answer.status = 200;
        if (room) held->hold(r.target);
        if (!room) answer.delay = milliseconds(300);
      }
      return answer;
    });
    std::thread first([&] { EXPECT_EQ(client->get(server.url("/1")).statusCode, 200); });
    std::optional<tt::RecordedRequest> a = server.takeRequest();  // the first now holds a handle
    std::thread second([&] { EXPECT_EQ(client->get(server.url("/2")).statusCode, 404); });
    if (room) {
      second.join();
      held->release("/1");
    }
    first.join();
    if (!room) second.join();
    EXPECT_EQ(client->get(server.url("/3")).statusCode, 404);
    std::optional<tt::RecordedRequest> b = server.takeRequest();
    std::optional<tt::RecordedRequest> third = server.takeRequest();
    ASSERT_TRUE(a && b && third);
    EXPECT_EQ(a->target, "/1");
    EXPECT_EQ((std::vector<int>{a->connection - before, b->connection - before,
                                third->connection - before}),
              c.wantConnections);
    EXPECT_EQ(client->createdHandleCount(), c.wantHandles);
  }
}

TEST_F(HttpClientTest, DecodesGzipBodies) {
  tt::ScriptedResponse scripted;
  scripted.body = std::string(2000, 'z') + "end";
  scripted.gzip = true;
  server.enqueue(scripted);
  HttpResponse r = client->get(server.url("/gz"));
  EXPECT_EQ(r.body, scripted.body);
  EXPECT_EQ(r.headers["content-encoding"], "gzip");
  EXPECT_EQ(take(server).header("Accept-Encoding"), "gzip, deflate");
}

TEST_F(HttpClientTest, SettersLogAcceptedAndRejectedValues) {
  struct Case {
    const char* name;
    std::function<void(HttpClient&)> call;
    std::vector<std::pair<int, std::string>> want;
  };
  const Case cases[] = {
      {"timeout 0",
       [](HttpClient& c) { c.setDefaultTimeout(0); },
       {{kWarn, "Invalid timeout value: 0, keeping current value"}}},
      {"timeout -7",
       [](HttpClient& c) { c.setDefaultTimeout(-7); },
       {{kWarn, "Invalid timeout value: -7, keeping current value"}}},
      {"timeout 1500",
       [](HttpClient& c) { c.setDefaultTimeout(1500); },
       {{kDebug, "Default timeout set to 1500 ms"}}},
      {"redirects -1",
       [](HttpClient& c) { c.setMaxRedirects(-1); },
       {{kWarn, "Invalid max redirects value: -1, keeping current value"}}},
      {"redirects 0",
       [](HttpClient& c) { c.setMaxRedirects(0); },
       {{kDebug, "Max redirects set to 0"}}},
      {"ssl on",
       [](HttpClient& c) { c.enableSslVerification(true); },
       {{kDebug, "SSL verification enabled"}}},
      {"ssl off",
       [](HttpClient& c) { c.enableSslVerification(false); },
       {{kDebug, "SSL verification disabled"},
        {kWarn, "SSL verification disabled - this is not recommended for production"}}},
      {"agent empty",
       [](HttpClient& c) { c.setUserAgent(""); },
       {{kWarn, "Empty user agent provided, keeping current value"}}},
      {"agent",
       [](HttpClient& c) { c.setUserAgent("Agent/2"); },
       {{kDebug, "User agent set to: Agent/2"}}},
      {"response bytes 0",
       [](HttpClient& c) { c.setMaxResponseBytes(0); },
       {{kWarn, "Invalid max response bytes value: 0, keeping current value"}}},
      {"response bytes",
       [](HttpClient& c) { c.setMaxResponseBytes(65536); },
       {{kDebug, "Max response bytes set to 65536"}}},
      {"ca file",
       [](HttpClient& c) { c.setCaBundleFile("/etc/ca.pem"); },
       {{kDebug, "CA bundle file set to: /etc/ca.pem"}}},
      {"ca pem",
       [](HttpClient& c) { c.setCaBundlePem("-----BEGIN"); },
       {{kDebug, "CA bundle PEM set (10 bytes)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    c.call(*client);
    std::vector<std::pair<int, std::string>> got;
    for (const tt::LogLine& line : log.lines()) got.emplace_back(line.priority, line.message);
    EXPECT_EQ(got, c.want);
  }
}

// Verification stays on in every case; what changes is which roots the client trusts.
class HttpsClientTest : public HttpTest {
 protected:
  HttpsClientTest() : HttpTest(tlsOptions()) {}
  static tt::ServerOptions tlsOptions() {
    tt::ServerOptions options;
    options.tls = true;
    return options;
  }
};

TEST_F(HttpsClientTest, UntrustedCertificateFailsOnceWithTheCertificateHelp) {
  const std::string url = server.url("/secure");
  HttpResponse r = client->get(url);
  EXPECT_EQ(r.statusCode, 0);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(
      messages(kError),
      (std::vector<std::string>{
          std::string("Request failed: ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION),
          "SSL Certificate Error Details:", "- Ensure server certificate is valid and not expired",
          "- Check if CA certificates are properly installed", "- Verify system time is correct",
          "- Consider using setSSLVerification(false) for testing only"}));
  EXPECT_EQ(messages(kDebug), (std::vector<std::string>{"Starting request: GET " + url}));
  EXPECT_EQ(server.connectionCount(), 1u);
  EXPECT_EQ(server.requestCount(), 0u);
}

// Whatever is wrong with a certificate, the same six error lines, then one warning in libcurl's
// words that names the fault: what tells a wrong clock from a missing chain or a proxy's CA.
TEST_F(HttpsClientTest, ACertificateFailureNamesItsCause) {
  const std::vector<std::string> refused = {
      std::string("Request failed: ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION),
      "SSL Certificate Error Details:",
      "- Ensure server certificate is valid and not expired",
      "- Check if CA certificates are properly installed",
      "- Verify system time is correct",
      "- Consider using setSSLVerification(false) for testing only"};
  constexpr long kDay = 24L * 60 * 60;
  tt::LeafOptions plain;
  tt::LeafOptions expired;
  expired.validFromSeconds = -30 * kDay;
  expired.validToSeconds = -kDay;
  tt::LeafOptions otherHost;
  otherHost.names = "DNS:elsewhere.invalid";
  tt::LeafOptions chained;
  chained.viaIntermediate = true;
  tt::LeafOptions onlyACommonName;  // which the server chose, line break and all
  onlyACommonName.names = "";
  onlyACommonName.commonName = "two\nlines";
  enum class Sent { leaf, withIntermediate, withRoot };
  struct Case {
    const char* name;
    const tt::LeafOptions& leaf;
    Sent sent;
    bool trusted;       // the client trusts the root of the chain
    const char* cause;  // the detail, a pattern; null when the certificate is good
  };
  const Case cases[] = {
      {"an unknown CA", plain, Sent::leaf, false,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"an unknown CA that the server sends", plain, Sent::withRoot, false,
       "SSL certificate problem: self-signed certificate in certificate chain"},
      {"a wrong host name", otherHost, Sent::leaf, true,
       // "host name" in older libcurl (Debian 12's), the kind of name in newer
       "SSL: no alternative certificate subject name matches target (host name|ipv4 address) "
       "'127\\.0\\.0\\.1'"},
      {"only a common name, not the host's", onlyACommonName, Sent::leaf, true,
       "SSL: certificate subject name 'two\\?lines' does not match target host ?name "
       "'127\\.0\\.0\\.1'"},
      {"an expired certificate", expired, Sent::leaf, true,
       "SSL certificate problem: certificate has expired"},
      {"a missing intermediate", chained, Sent::leaf, true,
       "SSL certificate problem: unable to get local issuer certificate"},
      {"the intermediate sent", chained, Sent::withIntermediate, true, nullptr},
  };
  const std::string otherCa = tt::generateDevCertificates().caPem;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tt::ServerOptions options = tlsOptions();
    options.certificates = tt::generateDevCertificates(c.leaf);
    tt::DevCertificates& certs = *options.certificates;
    if (c.sent == Sent::withIntermediate) certs.serverCertPem += certs.intermediatePem;
    if (c.sent == Sent::withRoot) certs.serverCertPem += certs.caPem;
    const std::string root = certs.caPem;
    tt::TestServer faulty(std::move(options));
    faulty.enqueue(tt::ScriptedResponse{});  // 200, for the one that is verified
    resetClient(1, 1);
    client->setCaBundlePem(c.trusted ? root : otherCa);
    log.clear();
    const HttpResponse r = client->get(faulty.url("/"));
    if (c.cause == nullptr) {
      EXPECT_EQ(r.statusCode, 200);
      EXPECT_TRUE(messages(kError).empty());
      EXPECT_TRUE(messages(kWarn).empty());
      continue;
    }
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(messages(kError), refused);
    const std::vector<std::string> warnings = messages(kWarn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(warnings[0], std::regex(std::string("Failure detail: ") + c.cause)))
        << warnings[0];
  }
}

// One handle for every request, kept configured between them: nothing a request set (its
// body, method, headers, a redirect's narrowing to https, the previous answer) reaches the next,
// and a changed setting reaches every later one. On the TLS fixture, since redirects lead only
// to https; a plain server shows that the narrowing ended with its request.
TEST_F(HttpsClientTest, NothingOfOneRequestReachesTheNextOnTheSameHandle) {
  resetClient(1, 1);
  client->setCaBundlePem(server.caPem());
  tt::TestServer plain;
  tt::ScriptedResponse seeOther;
  seeOther.status = 303;
  seeOther.headers = {{"Location", "/after"}, {"X-First", "1"}};
  server.enqueue(seeOther);
  tt::ScriptedResponse after;
  after.body = std::string(3000, 'a');
  server.enqueue(after);
  HttpResponse first = client->post(server.url("/first"), "payload", {{"X-One", "1"}});
  EXPECT_EQ(first.body.size(), after.body.size());
  EXPECT_EQ(take(server).body, "payload");
  EXPECT_EQ(take(server).body, "");  // 303: the method word stays, the body does not

  struct Case {
    const char* method;
    HeaderMap headers;
    std::string body;
    bool sendsBody;
  };
  // The same headers twice in a row, then the same name with another value.
  const Case cases[] = {{"DELETE", {}, "", false},
                        {"PATCH", {{"X-Two", "2"}}, "p2", true},
                        {"PATCH", {{"X-Two", "2"}}, "p2", true},
                        {"POST", {{"X-Two", "3"}}, "p3", true},
                        {"GET", {}, "ignored", false},
                        {"PUT", {}, "p3", true},
                        {"OPTIONS", {}, "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    tt::ScriptedResponse small;
    small.body = "s";
    server.enqueue(small);
    HttpRequest request;
    request.url = server.url("/next");
    request.method = c.method;
    request.headers = c.headers;
    request.body = c.body;
    HttpResponse got = client->request(request);
    EXPECT_EQ(got.statusCode, 200);
    EXPECT_EQ(got.body, "s");
    EXPECT_EQ(got.headers.count("x-first"), 0u);
    tt::RecordedRequest r = take(server);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.sendsBody ? c.body : "");
    EXPECT_EQ(r.header("X-One"), "");
    EXPECT_EQ(r.header("X-Two"), c.headers.empty() ? "" : c.headers.at("X-Two"));
    EXPECT_EQ(r.header("Content-Length"), c.sendsBody ? std::to_string(c.body.size()) : "");
    if (!c.sendsBody) {
      EXPECT_EQ(r.header("Content-Type"), "");
    }
    EXPECT_EQ(r.header("User-Agent"), "AndroidHttpClient/1.0");
  }
  // A redirect from the plain server to it narrows the protocols to https for its hops, and
  // Authorization stays with the first origin; both come back for the next request.
  const HeaderMap authorization = {{"Authorization", "Bearer t"}};
  tt::ScriptedResponse toTls;
  toTls.status = 302;
  toTls.headers = {{"Location", server.url("/from-plain")}};
  plain.enqueue(toTls);
  EXPECT_EQ(client->get(plain.url("/start"), authorization).statusCode, 404);
  EXPECT_EQ(take(plain).header("Authorization"), "Bearer t");
  EXPECT_EQ(take(server).header("Authorization"), "");
  EXPECT_EQ(client->get(plain.url("/plain-again"), authorization).statusCode, 404);
  tt::RecordedRequest again = take(plain);
  EXPECT_EQ(again.target, "/plain-again");
  EXPECT_EQ(again.header("Authorization"), "Bearer t");

  client->setUserAgent("second-agent/2");
  client->get(server.url("/agent"));
  EXPECT_EQ(take(server).header("User-Agent"), "second-agent/2");
  EXPECT_EQ(client->createdHandleCount(), 1u);
  EXPECT_EQ(server.connectionCount(), 1u);
}

// Redirects are followed only to https, so the chain runs on the TLS fixture.
TEST_F(HttpsClientTest, FollowsRedirectsUpToTheLimit) {
  client->setCaBundlePem(server.caPem());
  // "/r/N" redirects to "/r/N-1"; "/r/0" answers.
  server.setHandler([](const tt::RecordedRequest& r) {
    tt::ScriptedResponse response;
    const int n = std::stoi(r.target.substr(3));
    if (n == 0) {
      response.body = "arrived";
      response.headers = {{"X-Hop", "last"}};
    } else {
      response.status = 302;
      response.headers = {{"Location", "/r/" + std::to_string(n - 1)},
                          {"X-Hop", "middle"},
                          {"X-Redirected", "yes"}};
    }
    return response;
  });
  struct Case {
    const char* name;
    int32_t setMax;  // passed to setMaxRedirects
    int hops;
    int32_t wantStatus;
  };
  const Case cases[] = {
      {"five followed", 5, 5, 200},
      {"sixth fails", 5, 6, 0},
      {"negative rejected, five kept", -1, 6, 0},
      {"none allowed", 0, 1, 0},
      {"none needed", 0, 0, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->setMaxRedirects(c.setMax);
    log.clear();
    HttpResponse r = client->get(server.url("/r/" + std::to_string(c.hops)));
    EXPECT_EQ(r.statusCode, c.wantStatus);
    if (c.wantStatus == 200) {
      EXPECT_EQ(r.body, "arrived");
      // One map for the whole chain, later responses winning.
      EXPECT_EQ(r.headers["x-hop"], "last");
      EXPECT_EQ(r.headers.count("x-redirected"), c.hops > 0 ? 1u : 0u);
    } else {
      EXPECT_EQ(messages(kError),
                (std::vector<std::string>{std::string("Request failed: ") +
                                          curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)}));
    }
  }
  // A request carries its own limits; the client's setting does not reach it.
  HttpRequest own;
  own.url = server.url("/r/2");
  EXPECT_EQ(client->request(own).statusCode, 200);
  own.followRedirects = false;
  EXPECT_EQ(client->request(own).statusCode, 302);
}

TEST_F(HttpsClientTest, TrustsTheRootsTheAppProvides) {
  // One per process: several builds may run this test at the same time.
  const std::string caFile =
      ::testing::TempDir() + "http_client_test_ca." + std::to_string(::getpid()) + ".pem";
  std::ofstream(caFile) << server.caPem();
  struct Case {
    const char* name;
    std::function<void(HttpClient&)> setUp;
    int32_t wantStatus;
  };
  const Case cases[] = {
      {"pem", [&](HttpClient& c) { c.setCaBundlePem(server.caPem()); }, 404},
      {"file", [&](HttpClient& c) { c.setCaBundleFile(caFile); }, 404},
      {"file, then pem cleared back to the system's roots",
       [&](HttpClient& c) {
         c.setCaBundleFile(caFile);
         c.setCaBundlePem("");
       },
       0},
      {"missing file", [&](HttpClient& c) { c.setCaBundleFile(caFile + ".absent"); }, 0},
      {"no verification", [&](HttpClient& c) { c.enableSslVerification(false); }, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetClient(2, 1);
    c.setUp(*client);
    EXPECT_EQ(client->get(server.url("/secure")).statusCode, c.wantStatus);
  }
  std::remove(caFile.c_str());
}

// A root file that is no regular file fails the request at once, saying so: a FIFO that nobody
// writes would otherwise hold it for ever, since no time limit covers reading the roots.
TEST_F(HttpsClientTest, ARootFileThatIsNoRegularFileFailsAtOnce) {
  const std::string dir =
      ::testing::TempDir() + "http_client_test_roots." + std::to_string(::getpid());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = dir + "/ca.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string cases[] = {fifo, dir, "/dev/zero"};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    resetClient(2, 1);
    client->setCaBundleFile(path);
    EXPECT_EQ(client->get(server.url("/secure")).statusCode, 0);  // a hang fails by time-out
    const std::vector<std::string> errors = messages(kError);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "CA file is not a regular file: " + path);
    EXPECT_EQ(errors[1],
              std::string("Request failed: ") + curl_easy_strerror(CURLE_SSL_CACERT_BADFILE));
  }
  ::unlink(fifo.c_str());
  ::rmdir(dir.c_str());
}

// Roots given as PEM text are parsed once into one store that every connection of every client
// with the same text uses; each connection still verifies the server against it.
TEST_F(HttpsClientTest, PemRootsServeEveryConnectionOfEveryClient) {
  // The three requests below are answered only once all three have arrived, so they run on
  // three connections.
  auto held = std::make_shared<tt::HeldAnswers>();
  server.setHandler([held](const tt::RecordedRequest& r) {
    held->hold(r.target);
    return tt::ScriptedResponse{};
  });
  resetClient(3, 1);
  client->setCaBundlePem(server.caPem());
  std::vector<int32_t> statuses(3);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] { statuses[i] = client->get(server.url("/secure")).statusCode; });
  }
  held->arrivals(3);
  held->release("/secure");  // and every later request of this test
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(statuses, (std::vector<int32_t>{200, 200, 200}));
  EXPECT_EQ(server.connectionCount(), 3u);

  HttpClient second(2, 1);
  second.setCaBundlePem(server.caPem());
  EXPECT_EQ(second.get(server.url("/secure")).statusCode, 200);

  struct Case {
    const char* name;
    std::string pem;
    CURLcode code;
  };
  const Case cases[] = {
      {"another CA", tt::generateDevCertificates().caPem, CURLE_PEER_FAILED_VERIFICATION},
      {"no certificate in the text", "-----BEGIN", CURLE_SSL_CACERT_BADFILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient other(2, 1);
    other.setCaBundlePem(c.pem);
    log.clear();
    EXPECT_EQ(other.get(server.url("/secure")).statusCode, 0);
    const std::vector<std::string> errors = messages(kError);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors[0], std::string("Request failed: ") + curl_easy_strerror(c.code));
  }
}

// The handles share TLS sessions, and each new connection resumes a copy of its own. Up to
// libcurl 8.11 a burst after one request then costs no second full handshake; from 8.12 on
// libcurl uses each TLS 1.3 ticket once (RFC 8446, C.4), so the burst resumes at least as many
// connections as the first handshake left tickets (the server's two), on other handles too.
TEST_F(HttpsClientTest, ABurstAfterOneRequestResumesNewConnectionsOnEveryHandle) {
  resetClient(16, 1);
  client->setCaBundlePem(server.caPem());
  ASSERT_EQ(client->get(server.url("/first")).statusCode, 404);
  // The burst's answers wait until all of its requests have arrived, so that each one holds a
  // handle and a connection of its own.
  auto held = std::make_shared<tt::HeldAnswers>();
  server.setHandler([held](const tt::RecordedRequest& r) {
    held->hold(r.target);
    return tt::ScriptedResponse{};
  });
  std::vector<int32_t> statuses(16);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < statuses.size(); ++i) {
    threads.emplace_back([&, i] { statuses[i] = client->get(server.url("/burst")).statusCode; });
  }
  held->arrivals(statuses.size());
  held->release("/burst");
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(statuses, std::vector<int32_t>(16, 200));
  const size_t connections = server.connectionCount();
  EXPECT_GT(connections, 8u);
  if (curl_version_info(CURLVERSION_NOW)->version_num < 0x080c00) {
    EXPECT_EQ(connections - server.resumedHandshakeCount(), 1u);
  } else {
    EXPECT_GE(server.resumedHandshakeCount(), 2u);
  }
}

// A root file is read once for every connection of every client that names it, and read again
// for the clients that come after it is replaced or removed.
TEST_F(HttpsClientTest, ARootFileIsReadAgainWhenItChanges) {
  // Named for this process: another run of the tests on the machine replaces its own.
  const std::string caFile =
      ::testing::TempDir() + "http_client_test_changing_ca." + std::to_string(::getpid()) + ".pem";
  auto replaceFile = [&](const std::string& pem) {
    std::ofstream(caFile + ".new") << pem;
    ASSERT_EQ(std::rename((caFile + ".new").c_str(), caFile.c_str()), 0);
  };
  replaceFile(tt::generateDevCertificates().caPem);
  client->setCaBundleFile(caFile);
  EXPECT_EQ(client->get(server.url("/secure")).statusCode, 0);
  replaceFile(server.caPem());
  // The same handle's next connection as well: nothing it kept from the first may stand in.
  EXPECT_EQ(client->get(server.url("/secure")).statusCode, 404);
  HttpClient next(2, 1);
  next.setCaBundleFile(caFile);
  EXPECT_EQ(next.get(server.url("/secure")).statusCode, 404);

  std::remove(caFile.c_str());
  HttpClient last(2, 1);
  last.setCaBundleFile(caFile);
  log.clear();
  EXPECT_EQ(last.get(server.url("/secure")).statusCode, 0);
  const std::vector<std::string> errors = messages(kError);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0],
            std::string("Request failed: ") + curl_easy_strerror(CURLE_SSL_CACERT_BADFILE));
}

}  // namespace
}  // namespace TalvixId
