// TLS secrets never leave the process. libcurl writes every connection's keys to the file that
// SSLKEYLOGFILE names, a debugging aid that would let anyone who can set the variable (or read
// the file) decrypt passwords and tokens; ctest runs this binary with the variable set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "http/tests/HttpTestSupport.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;

class KeyLogTest : public tt::HttpTest {
 protected:
  KeyLogTest() : HttpTest(tt::tlsServer()) {}
};

TEST_F(KeyLogTest, NoConnectionWritesItsKeysToTheKeyLogFile) {
  const char* path = std::getenv("SSLKEYLOGFILE");
  ASSERT_NE(path, nullptr) << "run with SSLKEYLOGFILE set (ctest does)";
  std::remove(path);
  client->setCaBundlePem(server.caPem());
  // A first connection, closed after its answer, and a second one that resumes its session.
  tt::ScriptedResponse closing;
  closing.status = 404;
  closing.closeAfter = true;
  server.enqueue(closing);
  EXPECT_EQ(client->get(server.url("/one")).statusCode, 404);
  EXPECT_EQ(client->get(server.url("/two")).statusCode, 404);
  EXPECT_EQ(server.connectionCount(), 2u);
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "");
}

}  // namespace
}  // namespace TalvixId
