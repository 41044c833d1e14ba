// Drives the loopback fixture with plain libcurl, so the fixture is proven against a real
// client before the library's own tests lean on it.
#include <android/log.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "http/TlsProfile.h"
#include "testing/DevCerts.h"
#include "testing/LogCapture.h"
#include "testing/TestServer.h"

namespace TalvixId::testing {
namespace {

using namespace std::chrono_literals;

// unique_ptr calls its deleter only for a non-null pointer, so a failed curl_easy_init leaves
// nothing to clean up.
struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
// Frees the whole chain from its first node, so the owner must hold the head of the list.
struct ListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What one transfer left behind. A transport failure shows in `code` while `status` stays 0 if no
// response arrived, so tests check `code` before they rely on the rest. A followed redirect
// appends a second block to `headers`.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;  // raw response header block(s)
};

// libcurl's write callback, shared by body and headers: `out` is the string set as WRITEDATA or
// HEADERDATA. `data` is not null-terminated, hence the explicit length. Returning anything but the
// number of bytes offered would abort the transfer with CURLE_WRITE_ERROR.
size_t appendTo(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One easy handle, so that consecutive calls may reuse its connection.
class Client {
 public:
  Client() : easy_(curl_easy_init()) {}

  // Passing nullptr makes Configure std::nullptr_t, for which perform() compiles the configure
  // call out.
  Reply get(const std::string& url) { return perform(url, {}, nullptr); }

  // `configure` sets extra options on the handle for this transfer only.
  template <typename Configure>
  Reply perform(const std::string& url, const std::vector<std::string>& headers,
                Configure configure) {
    CURL* h = easy_.get();
    // Drops the options of the previous call, among them pointers to that call's reply and header
    // list, but keeps live connections. The tests that count connections depend on that reuse.
    curl_easy_reset(h);
    Reply reply;
    HeaderList list;
    for (const std::string& header : headers) {
      // On failure curl_slist_append returns null and leaves the old chain as it was, so `list`
      // still owns it and frees it on the early return.
      curl_slist* grown = curl_slist_append(list.get(), header.c_str());
      if (grown == nullptr) return reply;
      // Appending to a non-empty list returns the same head pointer. Without this release, reset()
      // would free the very chain it has just been given.
      list.release();
      list.reset(grown);
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Turns a server that never answers into a failed test instead of a hang. A test may shorten
    // it through `configure`.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendTo);
    // The handle keeps only the address of the string. That is enough because curl_easy_perform
    // blocks until the transfer is over, while `reply` is still alive.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, appendTo);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
    // Runs last so that a test can override the defaults above, such as the time-out or the write
    // callback. The `if constexpr` is needed because a nullptr cannot be called.
    if constexpr (!std::is_same_v<Configure, std::nullptr_t>) configure(h);
    reply.code = curl_easy_perform(h);
    // Gives the last response code received, so a followed 302 that ends in a 200 reports 200.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
  }

 private:
  // The handle owns its connection cache, so destroying a Client closes its connections and a new
  // Client has to open its own.
  Easy easy_;
};

// The library's own TLS settings on this plain libcurl client as well, so that the host's
// OpenSSL policy does not decide whether it can reach the fixture.
CURLcode pinClientTls(CURL*, void* context, void*) {
  // libcurl calls this with its SSL_CTX before the handshake. Any result other than CURLE_OK ends
  // the transfer with that code, so a profile that cannot be applied shows up as CURLE_SSL_CIPHER.
  return tls::pinClientProfile(static_cast<SSL_CTX*>(context)) ? CURLE_OK : CURLE_SSL_CIPHER;
}

void trustCa(CURL* h, const std::string& caPem) {
  // CURL_BLOB_COPY makes libcurl take its own copy, so `caPem` need not outlive this call. The
  // const_cast is there because curl_blob's data pointer is not const.
  curl_blob blob{const_cast<char*>(caPem.data()), caPem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  // Peer and host verification are on by default in libcurl, so a test that calls only trustCa()
  // still verifies the server against this CA.
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &pinClientTls);
}

// Fills in only status, body and headers. Tests set the remaining fields, such as closeAfter, gzip
// or delay, on the returned value.
ScriptedResponse respondWith(int status, std::string body = "", HeaderLines headers = {}) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// Initialises libcurl once, before the first test and so before any test starts a thread, and
// cleans up after the last one.
class GlobalCurl : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};
// The constant exists for its initialiser, which registers the environment during static
// initialisation, before the tests run. GoogleTest takes ownership of the object, so it must not
// be deleted here.
const auto* const kCurlEnvironment = ::testing::AddGlobalTestEnvironment(new GlobalCurl);

TEST(TestServer, RecordsRequestLineHeadersInWireOrderAndBody) {
  TestServer server;
  server.enqueue(respondWith(201, "made", {{"X-Reply", "yes"}}));
  Client client;
  Reply reply = client.perform(server.url("/v1/things?a=1&b=%20"),
                               {"X-Second:   spaced \t", "x-first: 1", "Content-Type: text/plain"},
                               [](CURL* h) {
                                 // Setting POSTFIELDS also makes the request a POST. libcurl does
                                 // not copy the data, which is fine for a string literal.
                                 curl_easy_setopt(h, CURLOPT_POSTFIELDS, "payload=\x01\xff");
                                 // 8 bytes of "payload=" plus \x01 and \xff make 10. Giving the
                                 // size keeps libcurl from measuring the body with strlen.
                                 curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 10L);
                               });
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "made");
  EXPECT_NE(reply.headers.find("HTTP/1.1 201 Created\r\n"), std::string::npos);
  // Pins the order too: the scripted header comes first, then the length the server adds, 4 for
  // "made".
  EXPECT_NE(reply.headers.find("X-Reply: yes\r\nContent-Length: 4\r\n"), std::string::npos);

  auto request = server.takeRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->target, "/v1/things?a=1&b=%20");
  EXPECT_EQ(request->version, "HTTP/1.1");
  EXPECT_EQ(request->body, std::string("payload=\x01\xff", 10));
  EXPECT_EQ(request->connection, 1);
  // Host and our three headers make four. The assertion also guards the front() calls below
  // against an empty list.
  ASSERT_GE(request->headers.size(), 4u);
  EXPECT_EQ(request->headers.front().first, "Host");
  EXPECT_EQ(request->headers.front().second, "127.0.0.1:" + std::to_string(server.port()));
  // Our three headers arrive in the order given, names as spelled, values trimmed.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& header : request->headers) {
    // libcurl adds headers of its own, so only ours are compared. The exact, case-sensitive match
    // also proves that names are recorded as they were spelled.
    if (header.first == "X-Second" || header.first == "x-first" || header.first == "Content-Type") {
      ours.push_back(header);
    }
  }
  HeaderLines want = {{"X-Second", "spaced"}, {"x-first", "1"}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(ours, want);
  // Lookup by name ignores case, unlike the recorded spelling, and a header that was not sent
  // reads as an empty string.
  EXPECT_EQ(request->header("X-FIRST"), "1");
  EXPECT_EQ(request->header("Absent"), "");
  // The request has already been taken, so this counts what the server received, not what is still
  // waiting.
  EXPECT_EQ(server.requestCount(), 1u);
  // Nothing more was sent, so the wait must run out after 50 ms and come back empty.
  EXPECT_FALSE(server.takeRequest(50ms));
}

// Uploads the same body with two framings and checks that the server reassembles it byte for byte.
TEST(TestServer, ReadsChunkedAndExpectContinueBodies) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"chunked", {"Transfer-Encoding: chunked"}},
      {"expect 100-continue", {"Expect: 100-continue"}},
  };
  TestServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string source(70000, 'q');
    // The ends differ from the filler, so a body cut or shifted at either end cannot compare
    // equal.
    source[0] = 'A';
    source.back() = 'Z';
    std::istringstream in(source);
    Client client;
    Reply reply = client.perform(server.url("/upload"), c.headers, [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // Only this case announces a size. The chunked one leaves it unknown, and the chunk framing
      // marks the end of the body.
      if (c.headers[0].rfind("Expect", 0) == 0) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.size()));
      }
      curl_easy_setopt(h, CURLOPT_READDATA, &in);
      // curl_easy_setopt is variadic and would be handed the closure object itself. The unary plus
      // turns the captureless lambda into a plain function pointer.
      curl_easy_setopt(
          h, CURLOPT_READFUNCTION,
          +[](char* buffer, size_t size, size_t count, void* data) -> size_t {
            auto* stream = static_cast<std::istringstream*>(data);
            stream->read(buffer, static_cast<std::streamsize>(size * count));
            // The last read is short and gcount() gives its real size. The call after that returns
            // 0, which tells libcurl that the upload is complete.
            return static_cast<size_t>(stream->gcount());
          });
    });
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 404);  // nothing queued, no handler
    auto request = server.takeRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->body, source);
  }
}

// Checks which requests share a connection, using the number the server records with each one.
TEST(TestServer, NumbersConnectionsAndHonoursKeepAliveAndClose) {
  TestServer server;
  ScriptedResponse closing = respondWith(200, "bye");
  closing.closeAfter = true;
  server.enqueue(respondWith(200, "one"));
  server.enqueue(closing);
  server.enqueue(respondWith(200, "three"));
  server.enqueue(respondWith(200, "four"));

  Client first;
  EXPECT_EQ(first.get(server.url("/1")).body, "one");
  Reply bye = first.get(server.url("/2"));
  EXPECT_EQ(bye.body, "bye");
  EXPECT_NE(bye.headers.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(first.get(server.url("/3")).body, "three");
  Client second;
  EXPECT_EQ(second.get(server.url("/4")).body, "four");
  Client old;  // HTTP/1.0 without keep-alive: the server closes after each response
  // Passed on each call because perform() resets the handle and would otherwise go back to the
  // default version.
  auto http10 = [](CURL* h) { curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0); };
  EXPECT_EQ(old.perform(server.url("/5"), {}, http10).code, CURLE_OK);
  EXPECT_EQ(old.perform(server.url("/6"), {}, http10).code, CURLE_OK);

  // /1 and /2 share connection 1, which the scripted close ends, so /3 opens 2 from the same
  // client. The second client gets 3, and the two HTTP/1.0 requests get 4 and 5.
  std::vector<int> want = {1, 1, 2, 3, 4, 5};
  for (size_t i = 0; i < want.size(); ++i) {
    auto request = server.takeRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->target, "/" + std::to_string(i + 1));
    EXPECT_EQ(request->connection, want[i]) << request->target;
  }
  EXPECT_EQ(server.connectionCount(), 5u);
}

// Pins the order in which a response is chosen: the queue first, then the handler, then an empty
// 404.
TEST(TestServer, ServesQueueThenHandlerThenNotFound) {
  TestServer server;
  server.enqueue(respondWith(200, "queued"));
  Client client;
  EXPECT_EQ(client.get(server.url("/a")).body, "queued");
  Reply missing = client.get(server.url("/b"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");

  server.setHandler([](const RecordedRequest& request) {
    if (request.target == "/boom") throw std::runtime_error("handler failed");
    // HEAD gets 200 rather than 204 so that the response can carry a Content-Length to check.
    return respondWith(request.method == "HEAD" ? 200 : 204, "echo " + request.target);
  });
  Reply echoed = client.get(server.url("/c"));
  EXPECT_EQ(echoed.status, 204);
  EXPECT_EQ(echoed.body, "");  // 204 never carries a body, even if the script has one
  Reply head = client.perform(server.url("/d"), {},
                              [](CURL* h) { curl_easy_setopt(h, CURLOPT_NOBODY, 1L); });
  EXPECT_EQ(head.code, CURLE_OK);
  // "echo /d" is 7 bytes: a HEAD response states the length of the body it leaves out.
  EXPECT_NE(head.headers.find("Content-Length: 7\r\n"), std::string::npos);
  Reply boom = client.get(server.url("/boom"));
  // An exception from the handler becomes a 500 with its message as the body, and the connection
  // survives it, as the count below shows.
  EXPECT_EQ(boom.status, 500);
  EXPECT_EQ(boom.body, "handler failed");
  EXPECT_EQ(server.requestCount(), 5u);
  EXPECT_EQ(server.connectionCount(), 1u);  // all of it on one kept-alive connection
}

TEST(TestServer, GzipsBodies) {
  TestServer server;
  ScriptedResponse zipped = respondWith(200, std::string(5000, 'z') + "end");
  zipped.gzip = true;
  server.enqueue(zipped);
  Client client;
  // With ACCEPT_ENCODING set, libcurl unpacks the body itself, so `body` is compared with the
  // plain text while the raw headers still show gzip.
  Reply reply = client.perform(server.url("/gz"), {},
                               [](CURL* h) { curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); });
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.body, std::string(5000, 'z') + "end");
  EXPECT_NE(reply.headers.find("Content-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_EQ(reply.headers.find("Content-Length: 5003\r\n"), std::string::npos);  // compressed size
}

TEST(TestServer, StreamsBodiesWithALengthChunkedAndGzipped) {
  struct Case {
    const char* name;
    std::function<std::string()> source;
    // Without a length the server has to fall back to chunked framing, as the expected header
    // lines show.
    std::optional<uint64_t> length;
    bool gzip;
    const char* wantFraming;  // header line that frames the body
  };
  // 200 * 1024 + 3 = 204803, the number expected in the Content-Length line below.
  const uint64_t size = 200 * 1024 + 3;  // several pieces and a short last one
  const Case cases[] = {
      {"with length", repeatedBytes('a', size), size, false, "Content-Length: 204803\r\n"},
      {"chunked", repeatedBytes('a', size), std::nullopt, false, "Transfer-Encoding: chunked\r\n"},
      {"gzipped", repeatedBytes('a', size), std::nullopt, true, "Transfer-Encoding: chunked\r\n"},
  };
  TestServer server;
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse streamed;
    streamed.streamBody = c.source;
    streamed.streamLength = c.length;
    streamed.gzip = c.gzip;
    server.enqueue(streamed);
    Reply reply = client.perform(server.url("/stream"), {},
                                 [](CURL* h) { curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); });
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, std::string(size, 'a'));
    EXPECT_NE(reply.headers.find(c.wantFraming), std::string::npos);
    // Compares presence with the flag, so a gzip header on an uncompressed case fails as well.
    EXPECT_EQ(reply.headers.find("Content-Encoding: gzip") != std::string::npos, c.gzip);
  }
  EXPECT_EQ(server.connectionCount(), 1u);  // every framing leaves the connection usable

  // An endless body goes on until the client hangs up; the server then serves the next one.
  ScriptedResponse endless;
  endless.streamBody = endlessBytes('e');
  server.enqueue(endless);
  std::string seen;
  Reply cut = client.perform(server.url("/endless"), {}, [&seen](CURL* h) {
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &seen);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
          auto* total = static_cast<std::string*>(out);
          // Tested before appending, so the piece that crosses 4 MiB is kept and the next one is
          // refused. Returning 0 for a non-empty piece makes libcurl stop with CURLE_WRITE_ERROR,
          // and `seen` ends up just over the limit.
          if (total->size() > (4u << 20)) return size_t{0};
          total->append(data, size * count);
          return size * count;
        });
  });
  EXPECT_EQ(cut.code, CURLE_WRITE_ERROR);
  EXPECT_GT(seen.size(), 4u << 20);
  EXPECT_EQ(seen.find_first_not_of('e'), std::string::npos);
  server.enqueue(respondWith(200, "after"));
  EXPECT_EQ(client.get(server.url("/after")).body, "after");
}

TEST(TestServer, TruncatedBodyEndsTheConnectionEarly) {
  TestServer server;
  ScriptedResponse cut = respondWith(200, "0123456789");
  // The header still promises 10 bytes, but only "0123" is sent before the connection ends, which
  // libcurl reports as CURLE_PARTIAL_FILE.
  cut.truncateBodyAt = 4;
  server.enqueue(cut);
  server.enqueue(respondWith(200, "whole"));
  Client client;
  Reply reply = client.get(server.url("/cut"));
  EXPECT_EQ(reply.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(reply.body, "0123");
  EXPECT_NE(reply.headers.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(client.get(server.url("/next")).body, "whole");
  // The cut connection cannot be reused, so the second request needed a new one.
  EXPECT_EQ(server.connectionCount(), 2u);
}

TEST(TestServer, DelayOutlastsClientTimeoutAndDestructorInterruptsIt) {
  // Held by pointer so that the test can destroy the server while a client is still waiting on it.
  auto server = std::make_unique<TestServer>();
  ScriptedResponse slow = respondWith(200, "late");
  slow.delay = std::chrono::minutes(10);  // beyond the test's time-out: the destructor must cut it
  server->enqueue(slow);
  Client client;
  Reply reply = client.perform(server->url("/slow"), {},
                               [](CURL* h) { curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 300L); });
  EXPECT_EQ(reply.code, CURLE_OPERATION_TIMEDOUT);
  ASSERT_TRUE(server->takeRequest());  // recorded before the response was due
  // The first request used up its queued response, so the second client needs a delayed one of its
  // own.
  server->enqueue(slow);
  // A second client stays connected, blocked on the delayed reply, while the server goes away.
  std::thread waiting([url = server->url("/slow2")] { Client().get(url); });
  // Waiting for the request ensures that the client is already blocked on the reply when the
  // server goes. The result is checked only after the join, since an ASSERT returning early would
  // destroy a joinable thread and terminate the program.
  auto second = server->takeRequest();
  // Must come before the join: the other way round, the thread would sit out its client's own
  // 10-second time-out.
  server.reset();
  waiting.join();
  EXPECT_TRUE(second);
}

TEST(TestServer, RedirectScript) {
  TestServer server;
  server.enqueue(respondWith(302, "", {{"Location", "/landing?x=1"}}));
  server.enqueue(respondWith(200, "landed"));
  Client client;
  Reply reply = client.perform(server.url("/start"), {},
                               [](CURL* h) { curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L); });
  ASSERT_EQ(reply.code, CURLE_OK);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "landed");
  // `headers` holds the blocks of both responses, so the 302 can still be inspected after libcurl
  // has followed it.
  EXPECT_NE(reply.headers.find("HTTP/1.1 302 Found\r\nLocation: /landing?x=1\r\n"),
            std::string::npos);
  auto first = server.takeRequest();
  auto second = server.takeRequest();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->target, "/start");
  EXPECT_EQ(second->target, "/landing?x=1");
  // The redirect target is relative, so it leads to the same server and the kept-alive connection
  // serves both requests.
  EXPECT_EQ(second->connection, first->connection);
}

TEST(TestServer, TlsOnEveryLoopbackHostWithItsOwnCa) {
  for (const char* host : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(host);
    ServerOptions options;
    options.tls = true;
    options.host = host;
    TestServer server(options);
    EXPECT_EQ(server.baseUrl(),
              std::string("https://") + host + ":" + std::to_string(server.port()));
    server.enqueue(respondWith(200, "secure"));
    server.enqueue(respondWith(200, "again"));
    Client client;
    std::string ca = server.caPem();
    // Applied again for each request because perform() resets the handle. VERIFYHOST 2 also
    // requires the certificate to match the address in the URL, so it must cover each of the three
    // hosts.
    auto verified = [&](CURL* h) {
      trustCa(h, ca);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    };
    Reply reply = client.perform(server.url("/tls"), {"X-Tls: on"}, verified);
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "secure");
    EXPECT_EQ(client.perform(server.url("/tls2"), {}, verified).body, "again");
    auto request = server.takeRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("X-Tls"), "on");
    EXPECT_EQ(server.takeRequest()->connection, 1);  // TLS connection kept alive

    // A client that does not trust this CA is refused: verification is real.
    TestServer other(options);
    // `other` has the same options but a CA of its own, while `verified` trusts only the first
    // server's. The CA is thus the one thing that can make this handshake fail.
    Reply untrusted = Client().perform(other.url("/tls"), {}, verified);
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);
  }
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(TestServer, CertDirCreatesSharedCertificatesOnceAndReusesThem) {
  // mkdtemp replaces the X's in place, so this has to be a writable array rather than a pointer to
  // a literal.
  char base[] = "/tmp/talvixid-certs-XXXXXX";
  ASSERT_NE(mkdtemp(base), nullptr);
  // Neither level exists yet, so the server has to create the parent directories as well.
  const std::string dir = std::string(base) + "/nested/local-ca";
  ServerOptions options;
  options.tls = true;
  options.certDir = dir;
  std::string ca;
  {
    TestServer first(options);
    ca = first.caPem();
  }
  EXPECT_EQ(readFile(dir + "/ca.pem"), ca);
  EXPECT_NE(readFile(dir + "/server.pem").find("BEGIN CERTIFICATE"), std::string::npos);
  struct stat keyStat {};
  ASSERT_EQ(stat((dir + "/server.key").c_str(), &keyStat), 0);
  // The mask strips the file type bits. What remains must be read and write for the owner alone,
  // as this is the private key.
  EXPECT_EQ(keyStat.st_mode & 0777, 0600u);

  // The first server is gone by now, so an equal CA can only have come from the files it left.
  TestServer second(options);
  EXPECT_EQ(second.caPem(), ca);
  EXPECT_EQ(ensureDevCertificates(dir).caPem, ca);
  second.enqueue(respondWith(200, "reused"));
  Reply reply = Client().perform(second.url("/"), {}, [&](CURL* h) { trustCa(h, ca); });
  ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
  EXPECT_EQ(reply.body, "reused");

  // Fresh in-memory certificates differ every time.
  EXPECT_NE(generateDevCertificates().caPem, ca);

  // Concurrent first users of an empty directory all end up with the one set on disk.
  const std::string raceDir = std::string(base) + "/race";
  // Sized up front so that the references handed to the threads stay valid. Each thread writes
  // only its own slot, so no lock is needed, and the joins make the results visible here.
  std::vector<DevCertificates> seen(4);
  std::vector<std::thread> users;
  for (auto& slot : seen) {
    users.emplace_back([&slot, &raceDir] { slot = ensureDevCertificates(raceDir); });
  }
  for (auto& user : users) user.join();
  for (const DevCertificates& certs : seen) {
    EXPECT_EQ(certs.caPem, readFile(raceDir + "/ca.pem"));
    // Checking the key along with the CA would expose a user that ended up with parts of two
    // different sets.
    EXPECT_EQ(certs.serverKeyPem, readFile(raceDir + "/server.key"));
  }
  std::filesystem::remove_all(base);
}

TEST(TestServer, ServersShareTheCertificatesTheyAreGiven) {
  ServerOptions options;
  options.tls = true;
  options.certificates = generateDevCertificates();
  TestServer first(options);
  // Moves the second server to another address with the same certificates, which must therefore be
  // valid for both hosts.
  options.host = "127.0.0.2";
  TestServer second(options);
  EXPECT_EQ(second.caPem(), first.caPem());
  for (TestServer* server : {&first, &second}) {
    server->enqueue(respondWith(200, "shared"));
    Reply reply = Client().perform(server->url("/"), {},
                                   [&](CURL* h) { trustCa(h, options.certificates->caPem); });
    ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.body, "shared");
  }
}

TEST(TestServer, BindsAGivenPortAgainAfterItWasUsed) {
  uint16_t port = 0;
  {
    // Picks its own port, which is noted so that the second server can ask for exactly that one
    // once this one is destroyed.
    TestServer first;
    port = first.port();
    Client().get(first.url("/"));  // leaves a closed connection behind on that port
  }
  ServerOptions options;
  options.port = port;
  TestServer again(options);
  EXPECT_EQ(again.port(), port);
  // The 404 of an empty server proves that it accepts and answers on the port, beyond merely
  // having bound it.
  EXPECT_EQ(Client().get(again.url("/")).status, 404);
}

// Checks that logged lines arrive formatted and in order, and that a capture ends with its object.
TEST(LogCapture, CapturesPriorityTagAndMessageUntilDestroyed) {
  {
    LogCapture capture;
    __android_log_print(ANDROID_LOG_DEBUG, "Talvix-HttpClient", "debug %d", 1);
    __android_log_print(ANDROID_LOG_WARN, "Other", "warned %s", "x");
    std::vector<LogLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, ANDROID_LOG_DEBUG);
    EXPECT_EQ(lines[0].tag, "Talvix-HttpClient");
    EXPECT_EQ(lines[0].message, "debug 1");
    // A priority narrows messages() to the lines logged at it; without an argument, as below, both
    // lines come back.
    EXPECT_EQ(capture.messages(ANDROID_LOG_WARN), std::vector<std::string>{"warned x"});
    EXPECT_EQ(capture.messages().size(), 2u);
    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
  }
  LogCapture later;  // a new capture starts empty and the old logger is gone
  EXPECT_TRUE(later.lines().empty());
}

}  // namespace
}  // namespace TalvixId::testing
