// Where a request may go: only http and https at the start, only https after a redirect, and a
// body or the caller's headers never to a second origin. Every place a redirect may point to is
// a loopback server that records what reached it, so "nothing was sent there" is observed.
#include <curl/curl.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include "http/tests/HttpTestSupport.h"
#include "testing/DevCerts.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;
using tt::HttpTest;
using tt::kError;
using tt::kWarn;

using std::chrono::milliseconds;

const tt::DevCertificates& sharedCertificates() {
  static const tt::DevCertificates certs = tt::generateDevCertificates();
  return certs;
}

tt::ServerOptions tlsOn(const char* host) {
  tt::ServerOptions options;
  options.tls = true;
  options.host = host;
  options.certificates = sharedCertificates();
  return options;
}

tt::ScriptedResponse redirectTo(int status, const std::string& location) {
  tt::ScriptedResponse response;
  response.status = status;
  response.headers = {{"Location", location}};
  response.body = "moved";
  return response;
}

// The connection number a brand-new connection gets: 1 when nothing connected before it.
int nextConnectionNumber(tt::TestServer& server) {
  std::unique_ptr<CURL, void (*)(CURL*)> probe(curl_easy_init(), curl_easy_cleanup);
  const std::string url = server.url("/probe");
  curl_easy_setopt(probe.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(probe.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(probe.get(), CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(
      probe.get(), CURLOPT_WRITEFUNCTION,
      +[](char*, size_t size, size_t count, void*) { return size * count; });
  curl_easy_perform(probe.get());
  // Connections are numbered in the order they were accepted, so one made earlier, however
  // briefly, comes before the probe's.
  for (;;) {
    std::optional<tt::RecordedRequest> r = server.takeRequest();
    if (!r) return 0;
    if (r->target == "/probe") return r->connection;
  }
}

// The identity host's origin (TLS on 127.0.0.1, the fixture's `server`) and the places a
// redirect may point to: the same host over plain http, another host and another port over
// https, and a listener that ftp, dict and the like would reach.
class RedirectTest : public HttpTest {
 protected:
  RedirectTest() : HttpTest(tlsOn("127.0.0.1")) {
    client->setCaBundlePem(sharedCertificates().caPem);
    log.clear();
    for (tt::TestServer* s : {&server, &otherHost, &otherPort, &plain}) {
      s->setHandler([s](const tt::RecordedRequest&) {
        tt::ScriptedResponse landed;
        landed.body = "landed at " + s->baseUrl();
        return landed;
      });
    }
  }

  tt::TestServer otherHost{tlsOn("127.0.0.2")};
  tt::TestServer otherPort{tlsOn("127.0.0.1")};
  tt::TestServer plain;     // http on 127.0.0.1
  tt::TestServer listener;  // must never see a connection
};

enum class Outcome {
  answered,  // the 3xx is the response; nothing went to the new URL
  failed,    // transfer failure (status 0) before anything went to the new URL
  followed,  // the new URL answered
};

struct Kind {
  const char* name;
  std::function<HttpResponse(HttpClient&, const std::string&)> send;
  const char* header;  // the caller's header, if any
};

const Kind kPost{"post with a body",
                 [](HttpClient& c, const std::string& u) { return c.post(u, "password=p"); },
                 nullptr};
const Kind kCustomHeader{"get with a custom header",
                         [](HttpClient& c, const std::string& u) {
                           return c.get(u, {{"Game-Code", "kzrn4"}});
                         },
                         "Game-Code"};
const Kind kAuthorizationOnly{"get with authorization only",
                              [](HttpClient& c, const std::string& u) {
                                return c.get(u, {{"authorization", "Bearer t"}});
                              },
                              "authorization"};
const Kind kBareGet{"bare get", [](HttpClient& c, const std::string& u) { return c.get(u); },
                    nullptr};

TEST_F(RedirectTest, BodiesAndCustomHeadersStayOnTheirOriginAndHttpsNeverFallsToHttp) {
  struct Target {
    const char* name;
    tt::TestServer* server;
  };
  const Target plainHttp{"plain http, same host", &plain};
  const Target anotherHost{"https, another host", &otherHost};
  const Target anotherPort{"https, another port", &otherPort};
  const Target sameOrigin{"https, same origin", &server};
  struct Case {
    const Target& target;
    const Kind& kind;
    Outcome want;
  };
  const Case cases[] = {
      {plainHttp, kPost, Outcome::answered},
      {plainHttp, kCustomHeader, Outcome::answered},
      {plainHttp, kAuthorizationOnly, Outcome::failed},
      {plainHttp, kBareGet, Outcome::failed},
      {anotherHost, kPost, Outcome::answered},
      {anotherHost, kCustomHeader, Outcome::answered},
      {anotherHost, kAuthorizationOnly, Outcome::followed},
      {anotherHost, kBareGet, Outcome::followed},
      {anotherPort, kPost, Outcome::answered},
      {anotherPort, kCustomHeader, Outcome::answered},
      {anotherPort, kAuthorizationOnly, Outcome::followed},
      {anotherPort, kBareGet, Outcome::followed},
      {sameOrigin, kPost, Outcome::followed},
      {sameOrigin, kCustomHeader, Outcome::followed},
      {sameOrigin, kAuthorizationOnly, Outcome::followed},
      {sameOrigin, kBareGet, Outcome::followed},
  };
  for (int code : {301, 302, 303, 307, 308}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(code) + " to " + c.target.name + ", " + c.kind.name);
      tt::TestServer& target = *c.target.server;
      const std::string landing = target.url("/landing");
      const size_t before = target.requestCount();
      server.enqueue(redirectTo(code, landing));
      log.clear();
      const std::string start = server.url("/start");
      HttpResponse r = c.kind.send(*client, start);
      std::optional<tt::RecordedRequest> first = server.takeRequest();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->target, "/start");

      switch (c.want) {
        case Outcome::answered:
          EXPECT_EQ(r.statusCode, code);
          EXPECT_EQ(r.body, "moved");
          EXPECT_EQ(r.headers["location"], landing);
          EXPECT_EQ(messages(kWarn),
                    (std::vector<std::string>{"Redirect to another origin not followed: " + start +
                                              " answered " + std::to_string(code)}));
          EXPECT_EQ(target.requestCount(), before);
          break;
        case Outcome::failed:
          EXPECT_EQ(r.statusCode, 0);
          EXPECT_EQ(r.body, "");
          EXPECT_EQ(messages(kError), (std::vector<std::string>{"Request failed: " +
                                                                std::string(curl_easy_strerror(
                                                                    CURLE_UNSUPPORTED_PROTOCOL))}));
          EXPECT_EQ(target.requestCount(), before);
          break;
        case Outcome::followed: {
          EXPECT_EQ(r.statusCode, 200);
          EXPECT_EQ(r.body, "landed at " + target.baseUrl());
          EXPECT_EQ(r.headers["location"], landing);  // one header map for the chain
          EXPECT_TRUE(messages(kWarn).empty());
          std::optional<tt::RecordedRequest> landed = target.takeRequest();
          ASSERT_TRUE(landed);
          EXPECT_EQ(landed->target, "/landing");
          EXPECT_EQ(landed->method, first->method);  // the method word never changes
          // As libcurl has it: 307 and 308 send the body again, the others drop it.
          const bool bodyAgain = &c.kind == &kPost && (code == 307 || code == 308);
          EXPECT_EQ(landed->body, bodyAgain ? "password=p" : "");
          if (c.kind.header != nullptr) {
            // Authorization reaches only the origin it was given for.
            const bool kept = &c.target == &sameOrigin;
            EXPECT_EQ(landed->header(c.kind.header), kept ? first->header(c.kind.header) : "");
          }
          break;
        }
      }
      EXPECT_EQ(client->busyHandleCount(), 0u);
    }
  }
  EXPECT_EQ(nextConnectionNumber(plain), 1);
}

TEST_F(RedirectTest, ARequestStartedOnHttpMayOnlyBeRedirectedToHttps) {
  struct Case {
    const char* name;
    const Kind& kind;
    tt::TestServer* target;
    Outcome want;
  };
  const Case cases[] = {
      {"bare get to https", kBareGet, &otherPort, Outcome::followed},
      {"post to https on the same host: another origin", kPost, &otherPort, Outcome::answered},
      {"bare get to http", kBareGet, &plain, Outcome::failed},
      {"post to http on the same origin", kPost, &plain, Outcome::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plain.enqueue(redirectTo(307, c.target->url("/landing")));
    const size_t before = c.target->requestCount();
    HttpResponse r = c.kind.send(*client, plain.url("/start"));
    ASSERT_TRUE(plain.takeRequest());
    const int32_t want = c.want == Outcome::followed ? 200 : c.want == Outcome::answered ? 307 : 0;
    EXPECT_EQ(r.statusCode, want);
    const size_t started = c.target == &plain ? 1 : 0;  // the request that got the 307
    EXPECT_EQ(c.target->requestCount() - before - started, c.want == Outcome::followed ? 1u : 0u);
    if (c.want == Outcome::followed) {
      EXPECT_EQ(r.body, "landed at " + c.target->baseUrl());
      ASSERT_TRUE(c.target->takeRequest());
    }
  }
}

class TempFile {
 public:
  explicit TempFile(const std::string& content)
      : path_(::testing::TempDir() + "http_redirect_test_" + std::to_string(::getpid())) {
    std::ofstream(path_) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(RedirectTest, OnlyTheWebIsSpokenAtTheStartAndAfterARedirect) {
  const TempFile file("content of a local file");
  const std::string port = std::to_string(listener.port());
  const std::vector<std::string> urls = {
      "ftp://127.0.0.1:" + port + "/pub",
      "ftps://127.0.0.1:" + port + "/pub",
      "dict://127.0.0.1:" + port + "/d:x",
      "gopher://127.0.0.1:" + port + "/1",
      "telnet://127.0.0.1:" + port,
      "imap://127.0.0.1:" + port + "/INBOX",
      "smtp://127.0.0.1:" + port,
      "ldap://127.0.0.1:" + port + "/dc=x",
      "FTP://127.0.0.1:" + port + "/upper",
      "file://" + file.path(),
      "FILE://" + file.path(),
  };
  const std::string unsupported =
      std::string("Request failed: ") + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL);
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    log.clear();
    HttpResponse start = client->get(url);
    EXPECT_EQ(start.statusCode, 0);
    EXPECT_EQ(start.body, "");
    EXPECT_TRUE(start.headers.empty());
    EXPECT_EQ(messages(kError), (std::vector<std::string>{unsupported}));

    // As a redirect target: a bare get tries to follow and is refused before opening
    // anything; a post does not leave its origin at all.
    server.enqueue(redirectTo(302, url));
    log.clear();
    HttpResponse redirected = client->get(server.url("/to-elsewhere"));
    EXPECT_EQ(redirected.statusCode, 0);
    EXPECT_EQ(redirected.body, "");
    EXPECT_EQ(messages(kError), (std::vector<std::string>{unsupported}));
    server.enqueue(redirectTo(307, url));
    EXPECT_EQ(client->post(server.url("/to-elsewhere"), "{}").statusCode, 307);
  }
  EXPECT_EQ(server.requestCount(), 2 * urls.size());
  EXPECT_EQ(nextConnectionNumber(listener), 1);
}

TEST_F(RedirectTest, SameOriginChainsResendTheBodyWithinTheRedirectLimit) {
  // "/b/N" answers 307 towards "/b/N-1"; "/b/0" answers.
  server.setHandler([](const tt::RecordedRequest& r) {
    const int n = std::stoi(r.target.substr(3));
    if (n == 0) {
      tt::ScriptedResponse done;
      done.body = "received " + r.body;
      return done;
    }
    return redirectTo(307, "/b/" + std::to_string(n - 1));
  });
  struct Case {
    int32_t maxRedirects;
    int hops;
    int32_t wantStatus;
  };
  const Case cases[] = {{5, 5, 200}, {5, 6, 0}, {0, 1, 0}, {2, 2, 200}, {-1, 8, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxRedirects) + " allowed, " + std::to_string(c.hops));
    HttpRequest request;
    request.url = server.url("/b/" + std::to_string(c.hops));
    request.method = "PUT";
    request.body = "new-password";
    request.maxRedirects = c.maxRedirects;
    log.clear();
    HttpResponse r = client->request(request);
    EXPECT_EQ(r.statusCode, c.wantStatus);
    if (c.wantStatus == 200) {
      EXPECT_EQ(r.body, "received new-password");
    } else {
      EXPECT_EQ(r.body, "");  // a redirect's own body is never the answer
      EXPECT_EQ(messages(kError),
                (std::vector<std::string>{std::string("Request failed: ") +
                                          curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)}));
    }
    const int sent = c.wantStatus == 200 ? c.hops + 1 : c.maxRedirects + 1;
    for (int i = 0; i < sent; ++i) {
      std::optional<tt::RecordedRequest> hop = server.takeRequest();
      ASSERT_TRUE(hop);
      EXPECT_EQ(hop->method, "PUT");
      EXPECT_EQ(hop->body, "new-password");
    }
    EXPECT_FALSE(server.takeRequest(milliseconds(0)));
  }
}

// Only 301, 302, 303, 307 and 308 redirect. Any other status with a Location is the answer:
// a POST does not send its body again, and a GET does not go to the other host.
TEST_F(RedirectTest, OnlyTheFiveRedirectStatusesAreFollowed) {
  struct Case {
    int status;
    bool follows;
  };
  const Case cases[] = {{300, false}, {301, true},  {302, true}, {303, true}, {304, false},
                        {305, false}, {306, false}, {307, true}, {308, true}};
  for (const Case& c : cases) {
    for (const Kind* kind : {&kPost, &kBareGet}) {
      SCOPED_TRACE(std::to_string(c.status) + ", " + kind->name);
      // The POST's target is its own origin (the only place it may go at all), the GET's
      // another host.
      tt::TestServer& target = kind == &kPost ? server : otherHost;
      tt::ScriptedResponse moved = redirectTo(c.status, target.url("/landing"));
      if (c.status == 304) moved.body.clear();  // a 304 has no body
      server.enqueue(moved);
      HttpResponse r = kind->send(*client, server.url("/moved"));
      ASSERT_TRUE(server.takeRequest());
      if (c.follows) {
        EXPECT_EQ(r.statusCode, 200);
        EXPECT_EQ(r.body, "landed at " + target.baseUrl());
        ASSERT_TRUE(target.takeRequest());
      } else {
        EXPECT_EQ(r.statusCode, c.status);
        EXPECT_EQ(r.body, moved.body);
      }
      EXPECT_FALSE(server.takeRequest(milliseconds(0)));
      EXPECT_FALSE(otherHost.takeRequest(milliseconds(0)));
    }
  }
}

TEST_F(RedirectTest, TheTimeLimitCoversTheWholeChain) {
  // Every hop takes 200 ms, well within the limit on its own; four of them are not.
  server.setHandler([](const tt::RecordedRequest& r) {
    const int n = std::stoi(r.target.substr(3));
    tt::ScriptedResponse response =
        n == 0 ? tt::ScriptedResponse{} : redirectTo(302, "/s/" + std::to_string(n - 1));
    response.delay = milliseconds(200);
    return response;
  });
  HttpRequest request;
  request.url = server.url("/s/3");
  request.timeout = 500;
  HttpResponse r = client->request(request);
  EXPECT_EQ(r.statusCode, 0);
  EXPECT_EQ(messages(kError),
            (std::vector<std::string>{std::string("Request failed: ") +
                                      curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)}));
  EXPECT_LE(server.requestCount(), 3u);
}

}  // namespace
}  // namespace TalvixId
