// A change of roots applies to the very next request: after setCaBundleFile, setCaBundlePem or
// enableSslVerification, no request of the client runs on a connection opened under the roots
// before, nor resumes a TLS session made under them; and roots may change while other threads
// transfer.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/tests/HttpTestSupport.h"
#include "testing/DevCerts.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;
using tt::kError;

class TrustChangeTest : public tt::HttpTest {
 protected:
  TrustChangeTest() : HttpTest(tt::tlsServer()) {
    write(caFile, server.caPem());
    write(otherCaFile, otherCa);
  }
  ~TrustChangeTest() override {
    std::remove(caFile.c_str());
    std::remove(otherCaFile.c_str());
  }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // One per process: several builds may run this test at the same time.
  static std::string scratch(const char* name) {
    return ::testing::TempDir() + "http_trust_change_" + std::to_string(::getpid()) + name;
  }

  // The first answer, kept open or closed after it: a later request reuses the connection, or
  // resumes its session on a new one.
  int32_t firstRequest(bool close) {
    tt::ScriptedResponse answer;
    answer.closeAfter = close;
    server.enqueue(answer);
    return client->get(server.url("/first")).statusCode;
  }

  const std::string otherCa = tt::generateDevCertificates().caPem;
  const std::string caFile = scratch("ca.pem");
  const std::string otherCaFile = scratch("other.pem");
};

TEST_F(TrustChangeTest, NoConnectionOrSessionOfTheOldRootsServesARequest) {
  using Setting = std::function<void(HttpClient&)>;
  const Setting pem = [&](HttpClient& c) { c.setCaBundlePem(server.caPem()); };
  const Setting file = [&](HttpClient& c) { c.setCaBundleFile(caFile); };
  const Setting otherPem = [&](HttpClient& c) { c.setCaBundlePem(otherCa); };
  const Setting otherFile = [&](HttpClient& c) { c.setCaBundleFile(otherCaFile); };
  struct Case {
    const char* name;
    Setting before;  // the server is trusted
    Setting change;  // it is not; nothing when unchanged
  };
  const Case cases[] = {
      {"unchanged: the connection serves again, or its session resumes", pem, nullptr},
      {"PEM, then another CA's PEM", pem, otherPem},
      {"PEM, then another CA's file", pem, otherFile},
      {"a file, then another CA's PEM", file, otherPem},
      {"a file, then another CA's file", file, otherFile},
      {"no verification, then verification",
       [&](HttpClient& c) {
         c.setCaBundlePem(otherCa);
         c.enableSslVerification(false);
       },
       [](HttpClient& c) { c.enableSslVerification(true); }},
  };
  for (const Case& c : cases) {
    for (const bool close : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (close ? ", connection closed" : ", connection open"));
      resetClient(2, 1);
      c.before(*client);
      EXPECT_EQ(firstRequest(close), 200);
      const size_t connections = server.connectionCount();
      const size_t resumed = server.resumedHandshakeCount();
      if (!c.change) {
        EXPECT_EQ(client->get(server.url("/again")).statusCode, 404);
        EXPECT_EQ(server.connectionCount() - connections, close ? 1u : 0u);
        EXPECT_EQ(server.resumedHandshakeCount() - resumed, close ? 1u : 0u);
        continue;
      }
      c.change(*client);
      log.clear();
      EXPECT_EQ(client->get(server.url("/again")).statusCode, 0);
      const std::vector<std::string> errors = messages(kError);
      EXPECT_EQ(
          errors.empty() ? "" : errors[0],
          std::string("Request failed: ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION));
      EXPECT_EQ(server.connectionCount() - connections, 1u);  // a new one, refused
      EXPECT_EQ(server.resumedHandshakeCount(), resumed);
    }
  }
}

// setCaBundlePem and setCaBundleFile every few milliseconds while four threads transfer: every
// request ends with an answer or, only under roots that do not lead to the server, a refused
// certificate (never a crash, a hang or another failure), and once the roots stop changing,
// the next request runs under the last ones.
TEST_F(TrustChangeTest, RootsMayChangeWhileOtherThreadsTransfer) {
  const std::string bundle = server.caPem() + otherCa;  // verifies too
  write(otherCaFile, bundle);
  using Setting = std::function<void(HttpClient&)>;
  const Setting pem = [&](HttpClient& c) { c.setCaBundlePem(server.caPem()); };
  const Setting bundlePem = [&](HttpClient& c) { c.setCaBundlePem(bundle); };
  const Setting bundleFile = [&](HttpClient& c) { c.setCaBundleFile(otherCaFile); };
  const Setting file = [&](HttpClient& c) { c.setCaBundleFile(caFile); };
  const Setting otherPem = [&](HttpClient& c) { c.setCaBundlePem(otherCa); };
  struct Case {
    const char* name;
    std::vector<Setting> flips;  // in turn, starting before the first request
    bool allVerify;              // else the last one does not either
  };
  const Case cases[] = {
      {"roots that all lead to the server", {pem, bundlePem, bundleFile, file}, true},
      {"the server's CA, then another's", {pem, otherPem, bundleFile, otherPem}, false},
  };
  // Every other answer closes its connection, so that handshakes (where the roots are used)
  // keep coming beside reused connections.
  std::atomic<unsigned> answered{0};
  server.setHandler([&answered](const tt::RecordedRequest&) {
    tt::ScriptedResponse response;
    response.body = "ok";
    response.closeAfter = answered++ % 2 == 0;
    return response;
  });
  constexpr int kThreads = 4;
  // Each thread sends at least this many, and goes on until the roots have changed often
  // enough while it ran; never more than the most.
  constexpr size_t kRequestsEach = 30;
  constexpr size_t kFlipsAtLeast = 20;
  constexpr size_t kRequestsAtMost = 300;
  const std::string refused =
      std::string("Request failed: ") + curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetClient(kThreads, 1);
    c.flips.front()(*client);
    const size_t requestsBefore = server.requestCount();
    std::atomic<int> running{kThreads};
    std::atomic<size_t> flips{1};
    std::vector<int32_t> statuses[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < kRequestsAtMost && (i < kRequestsEach || flips < kFlipsAtLeast);
             ++i) {
          statuses[t].push_back(client->get(server.url("/flip")).statusCode);
        }
        --running;
      });
    }
    // The flipping ends with the last request.
    for (; running > 0; ++flips) {
      c.flips[flips % c.flips.size()](*client);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::thread& thread : threads) thread.join();
    size_t answers = 0;
    size_t failures = 0;
    for (const std::vector<int32_t>& own : statuses) {
      EXPECT_GE(own.size(), kRequestsEach);
      for (const int32_t status : own) {
        EXPECT_TRUE(status == 200 || (status == 0 && !c.allVerify)) << status;
        (status == 200 ? answers : failures) += 1;
      }
    }
    EXPECT_EQ(server.requestCount() - requestsBefore, answers);  // a refused one sent nothing
    const std::vector<std::string> errors = messages(kError);
    EXPECT_EQ(static_cast<size_t>(std::count(errors.begin(), errors.end(), refused)), failures);
    EXPECT_EQ(errors.size(), failures * 6);  // the failure line and the certificate help

    // Once they stop changing, the last roots decide.
    c.flips.back()(*client);
    EXPECT_EQ(client->get(server.url("/after")).statusCode, c.allVerify ? 200 : 0);
  }
}

}  // namespace
}  // namespace TalvixId
