// How much of an answer the client takes: a body up to the client's limit (8 MiB unless set),
// counted after decoding, and header lines up to 256 KiB per response. Past either the transfer
// stops at once and nothing of the answer is kept.
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

#include "http/tests/HttpTestSupport.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;
using tt::HttpTest;
using tt::kError;

constexpr size_t kDefaultBodyLimit = 8 * 1024 * 1024;
constexpr size_t kHeaderLimit = 256 * 1024;

// The bytes a source has handed to the server so far.
std::function<std::string()> counted(std::function<std::string()> source,
                                     std::shared_ptr<std::atomic<uint64_t>> pulled) {
  return [source = std::move(source), pulled] {
    std::string piece = source();
    *pulled += piece.size();
    return piece;
  };
}

tt::ScriptedResponse bodyOf(size_t size, bool gzip) {
  tt::ScriptedResponse response;
  response.body = std::string(size, 'b');
  response.gzip = gzip;
  return response;
}

// Header lines that make the whole head (status line, these lines, the blank line) exactly
// `total` bytes.
tt::HeaderLines headersTotalling(size_t total) {
  const std::string statusLine = "HTTP/1.1 200 OK\r\n";
  tt::HeaderLines lines = {{"Content-Length", "0"}};
  size_t left = total - statusLine.size() - std::string("Content-Length: 0\r\n").size() - 2;
  constexpr size_t kLine = 1000;  // well under libcurl's limit on a single line
  for (int i = 0; left > 0; ++i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04d", i % 10000);
    const std::string name = std::string("X-Pad-") + digits;
    const size_t length = left < 2 * kLine ? left : kLine;  // the last one takes the rest
    lines.emplace_back(name, std::string(length - name.size() - 4, 'v'));
    left -= length;
  }
  return lines;
}

class LimitsTest : public HttpTest {
 protected:
  LimitsTest() : HttpTest(tt::tlsServer()) {
    client->setCaBundlePem(server.caPem());
    log.clear();
  }

  // The answer to one get, with the log of only that request.
  HttpResponse fetch(const std::string& path) {
    log.clear();
    return client->get(server.url(path));
  }

  void expectStoppedAt(const HttpResponse& r, const std::string& limit) {
    EXPECT_EQ(r.statusCode, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.body.size(), 0u);
    EXPECT_EQ(r.body.capacity(), std::string().capacity());  // released, not just emptied
    EXPECT_TRUE(r.headers.empty());
    EXPECT_EQ(messages(kError), (std::vector<std::string>{"Request failed: " + limit}));
  }
};

std::string bodyLimit(size_t bytes) {
  return "Response body exceeds the limit of " + std::to_string(bytes) + " bytes";
}

TEST_F(LimitsTest, BodiesUpToTheLimitArriveAndOneByteMoreFails) {
  struct Case {
    const char* name;
    tt::ScriptedResponse answer;
    bool passes;
  };
  tt::ScriptedResponse chunkedOver;
  chunkedOver.streamBody = tt::repeatedBytes('c', 1001);
  const Case cases[] = {
      {"exactly the limit", bodyOf(1000, false), true},
      {"one byte more", bodyOf(1001, false), false},
      {"exactly the limit once decoded", bodyOf(1000, true), true},
      {"one byte more once decoded, far less on the wire", bodyOf(1001, true), false},
      {"chunked, one byte more", chunkedOver, false},
  };
  client->setMaxResponseBytes(1000);
  client->setMaxResponseBytes(0);  // rejected: the limit just set must still hold
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.answer);
    HttpResponse r = fetch("/body");
    if (c.passes) {
      EXPECT_EQ(r.statusCode, 200);
      EXPECT_EQ(r.body, std::string(1000, 'b'));
      EXPECT_TRUE(messages(kError).empty());
    } else {
      expectStoppedAt(r, bodyLimit(1000));
    }
  }
  // The connection of a stopped transfer is not reused; the next request simply opens another.
  server.enqueue(bodyOf(10, false));
  EXPECT_EQ(fetch("/after").body, std::string(10, 'b'));
}

TEST_F(LimitsTest, LargeEndlessAndInflatingBodiesStopAtTheDefaultLimit) {
  struct Case {
    const char* name;
    std::function<std::string()> source;
    std::optional<uint64_t> length;
    bool gzip;
  };
  const uint64_t big = 64ull << 20;
  const Case cases[] = {
      {"64 MiB with Content-Length", tt::repeatedBytes('x', big), big, false},
      {"endless, chunked", tt::endlessBytes('x'), std::nullopt, false},
      {"1 GiB of zeros gzipped", tt::repeatedBytes('\0', 1ull << 30), std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pulled = std::make_shared<std::atomic<uint64_t>>(0);
    tt::ScriptedResponse answer;
    answer.streamBody = counted(c.source, pulled);
    answer.streamLength = c.length;
    answer.gzip = c.gzip;
    server.enqueue(answer);
    expectStoppedAt(fetch("/huge"), bodyLimit(kDefaultBodyLimit));
    if (!c.gzip) {
      // The client hung up near the limit: what the server produced is the limit plus what
      // the loopback socket buffers held, far from the whole answer.
      EXPECT_LT(pulled->load(), 32u << 20);
    }
  }
}

TEST_F(LimitsTest, ABodyAtTheLimitNeedsNoBufferBeyondIt) {
  // The default, and a limit that plain doubling from the first piece would overshoot.
  for (size_t limit : {kDefaultBodyLimit, size_t{1000000}}) {
    SCOPED_TRACE(limit);
    client->setMaxResponseBytes(limit);
    tt::ScriptedResponse atLimit;
    atLimit.streamBody = tt::repeatedBytes('x', limit);
    atLimit.streamLength = limit;
    server.enqueue(atLimit);
    HttpResponse r = fetch("/at-limit");
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.body.size(), limit);
    EXPECT_LT(r.body.capacity(), limit + 64);  // the string library may round up a little
  }
}

TEST_F(LimitsTest, HeaderLinesUpToTheLimitArriveAndOneByteMoreFails) {
  const std::string headerLimit =
      "Response headers exceed the limit of " + std::to_string(kHeaderLimit) + " bytes";
  tt::ScriptedResponse exact;
  exact.headers = headersTotalling(kHeaderLimit);
  server.enqueue(exact);
  HttpResponse r = fetch("/exact");
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.headers.size(), exact.headers.size());

  tt::ScriptedResponse over;
  over.headers = headersTotalling(kHeaderLimit + 1);
  server.enqueue(over);
  expectStoppedAt(fetch("/over"), headerLimit);

  tt::ScriptedResponse flood;
  flood.headers = headersTotalling(16 * kHeaderLimit);
  server.enqueue(flood);
  expectStoppedAt(fetch("/flood"), headerLimit);
}

// libcurl takes no header line longer than CURL_MAX_HTTP_HEADER, whatever the total: such a line
// fails the transfer with a message that names that limit, not a lack of memory.
TEST_F(LimitsTest, AHeaderLineOverLibcurlsMaximumFailsNamingThatLimit) {
  const std::string lineLimit = "Response header line exceeds the limit of " +
                                std::to_string(CURL_MAX_HTTP_HEADER) + " bytes";
  struct Case {
    const char* name;
    size_t lineBytes;  // the whole line: name, ": ", value, CRLF
    bool arrives;
  };
  const Case cases[] = {
      {"a line just within the maximum", CURL_MAX_HTTP_HEADER - 64, true},
      {"a line one kibibyte over it", CURL_MAX_HTTP_HEADER + 1024, false},
      {"a line twice the maximum", 2 * CURL_MAX_HTTP_HEADER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "X-Long";
    tt::ScriptedResponse answer;
    answer.headers = {{name, std::string(c.lineBytes - name.size() - 4, 'v')}};
    answer.body = "ok";
    server.enqueue(answer);
    HttpResponse r = fetch("/long-line");
    if (c.arrives) {
      EXPECT_EQ(r.statusCode, 200);
      EXPECT_EQ(r.headers["x-long"].size(), c.lineBytes - name.size() - 4);
    } else {
      expectStoppedAt(r, lineLimit);
    }
  }
}

TEST_F(LimitsTest, TheHeaderLimitHoldsForEachResponseOfARedirectChain) {
  // Three-quarters of the limit on each of two responses: more than the limit together.
  tt::ScriptedResponse moved;
  moved.status = 302;
  moved.headers = headersTotalling(kHeaderLimit * 3 / 4);
  moved.headers.emplace_back("Location", "/landing");
  server.enqueue(moved);
  tt::ScriptedResponse landing;
  landing.headers = headersTotalling(kHeaderLimit * 3 / 4);
  landing.headers.emplace_back("X-Landed", "yes");
  server.enqueue(landing);
  HttpResponse r = fetch("/chain");
  EXPECT_EQ(r.statusCode, 200);
  EXPECT_EQ(r.headers["x-landed"], "yes");
  EXPECT_EQ(r.headers["location"], "/landing");
}

}  // namespace
}  // namespace TalvixId
