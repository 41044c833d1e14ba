// Off Android the production flavour brings no roots of its own: it trusts the system's store,
// Debian's bundle and certificate directory, which the static build names outright (libcurl's
// detection of them is skipped when cross-compiling). A CA added to a copy of that store, bound
// over /etc/ssl/certs in a mount namespace of this process alone, must then verify a server it
// signed, and a CA that is not in the store must not.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "api/Deployment.h"
#include "http/HttpClient.h"
#include "testing/DevCerts.h"
#include "testing/LogCapture.h"
#include "testing/TestServer.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;

constexpr char kStore[] = "/etc/ssl/certs";
constexpr char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// This process alone (no thread runs yet) sees the system's bundle with `ca` added; the host's
// own store is left as it is. Empty when done, else why not.
std::string addToSystemStore(const std::string& ca, const std::string& scratch) {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  std::ofstream(scratch + "/ca-certificates.crt", std::ios::binary) << readAll(kBundle) << ca;
  if (mount(scratch.c_str(), kStore, nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind mount: ") + std::strerror(errno);
  return "";
}

TEST(SystemRootsTest, ProductionTrustsWhatTheSystemStoreTrusts) {
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  tt::LogCapture log;
  const tt::DevCertificates trusted = tt::generateDevCertificates();
  char scratch[] = "/tmp/talvixid-system-store.XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  const std::string failure = addToSystemStore(trusted.caPem, scratch);
  ASSERT_EQ(failure, "");
  ASSERT_NE(readAll(kBundle).find(trusted.caPem), std::string::npos);

  tt::ServerOptions signedByStore;
  signedByStore.tls = true;
  signedByStore.certificates = trusted;
  tt::TestServer server(signedByStore);
  tt::ServerOptions signedElsewhere;
  signedElsewhere.tls = true;  // a CA of its own, in no store
  tt::TestServer stranger(signedElsewhere);

  HttpClient client(2, 1);
  client.enableSslVerification(true);
  deployment::trustRoots(client);
  tt::ScriptedResponse ok;
  ok.body = "ok";
  server.enqueue(ok);
  const HttpResponse verified = client.get(server.url("/"));
  EXPECT_EQ(verified.statusCode, 200) << verified.error;
  EXPECT_EQ(verified.body, "ok");
  EXPECT_EQ(client.get(stranger.url("/")).statusCode, 0);

  umount(kStore);
  std::remove((std::string(scratch) + "/ca-certificates.crt").c_str());
  rmdir(scratch);
}

}  // namespace
}  // namespace TalvixId
