// A change of roots applies to the very next request: after setCaBundleFile, setCaBundlePem or
// enableSslVerification, no request of the client runs on a connection opened under the roots
// before, nor resumes a TLS session made under them.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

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

}  // namespace
}  // namespace TalvixId
