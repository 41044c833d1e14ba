// The service against the local flavour's own hosts: one TLS server per environment on its
// loopback address, signed by the CA the flavour trusts. Addresses, port and CA are what the
// environment of this run says (see api/tests/CMakeLists.txt): this shows which bases a service
// really uses after construction, setEnvironment and login's environment switch, and that the
// client trusts the CA the environment names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "api/ApiService.h"
#include "api/Deployment.h"
#include "api/LocalDeployment.h"
#include "testing/FakeHostLookups.h"
#include "testing/TestServer.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;

const char kSsoPath[] = "/realms/talvixgame/protocol/openid-connect/";
const char kGatewayPath[] = "/user.api/";
const char kDefaultPort[] = TALVIXID_TEST_DEFAULT_PORT;
const char kDefaultCaFile[] = TALVIXID_TEST_CERT_DIR "/ca.pem";

// "127.0.0.2:20001" -> a TLS server on that address and port, signed by the CA in `caFile`'s
// directory.
std::unique_ptr<tt::TestServer> serverAt(const std::string& hostPort, const std::string& caFile) {
  const size_t colon = hostPort.rfind(':');
  tt::ServerOptions options;
  options.tls = true;
  options.host = hostPort.substr(0, colon);
  options.port = static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1)));
  options.certDir = caFile.substr(0, caFile.rfind('/'));
  return std::make_unique<tt::TestServer>(options);
}

std::string environmentOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

TEST(LocalDeployment, TakesWhatTheEnvironmentSays) {
  const deployment::LocalSettings settings = deployment::localSettings();
  EXPECT_EQ(settings.port, environmentOr("TALVIXID_LOCAL_PORT", kDefaultPort));
  EXPECT_EQ(settings.addresses[0] + "," + settings.addresses[1] + "," + settings.addresses[2],
            environmentOr("TALVIXID_LOCAL_ADDRESSES", "127.0.0.1,127.0.0.2,127.0.0.3"));
  EXPECT_EQ(settings.caFile, environmentOr("TALVIXID_LOCAL_CA_FILE", kDefaultCaFile));
  const Environment environments[] = {PRO, STAGING, DEV};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const deployment::Hosts hosts = deployment::hostsFor(environments[i]);
    EXPECT_EQ(hosts.auth, settings.addresses[i] + ":" + settings.port);
    EXPECT_EQ(hosts.api, hosts.auth);  // one address per environment for both bases
  }
}

// A field of the shared case table: "-" is an unset variable, "\"\"" an empty one, "\t" a tab.
std::optional<std::string> caseField(const std::string& field) {
  if (field == "-") return std::nullopt;
  if (field == "\"\"") return std::string();
  std::string text = field;
  for (size_t tab; (tab = text.find("\\t")) != std::string::npos;) text.replace(tab, 2, "\t");
  return text;
}

const char* orNull(const std::optional<std::string>& value) {
  return value ? value->c_str() : nullptr;
}

// The cases live in a file that the sample's check reads too, so that both follow one rule.
TEST(LocalDeployment, AMalformedSettingMeansItsDefault) {
  std::ifstream in(TALVIXID_TEST_LOCAL_SETTINGS_CASES);
  ASSERT_TRUE(in) << TALVIXID_TEST_LOCAL_SETTINGS_CASES;
  const std::string defaults[] = {kDefaultPort, "127.0.0.1,127.0.0.2,127.0.0.3", kDefaultCaFile};
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    ASSERT_EQ(f.size(), 7u) << line;
    SCOPED_TRACE(f[0]);
    const std::optional<std::string> port = caseField(f[1]), addresses = caseField(f[2]),
                                     caFile = caseField(f[3]);
    const deployment::LocalSettings s =
        deployment::localSettingsFrom(orNull(port), orNull(addresses), orNull(caFile));
    const std::string used[] = {
        s.port, s.addresses[0] + "," + s.addresses[1] + "," + s.addresses[2], s.caFile};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(used[i], f[4 + i] == "default" ? defaults[i] : *caseField(f[4 + i]));
    }
    ++cases;
  }
  EXPECT_GT(cases, 0);
}

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string caFile = deployment::localSettings().caFile;
    pro = serverAt(deployment::hostsFor(PRO).api, caFile);
    staging = serverAt(deployment::hostsFor(STAGING).api, caFile);
    dev = serverAt(deployment::hostsFor(DEV).api, caFile);
    tt::resetFakeHost();
  }
  void TearDown() override { tt::resetFakeHost(); }

  // The target of the one request `server` received, or "" when it received none.
  static std::string targetAt(tt::TestServer& server) {
    auto request = server.takeRequest(std::chrono::milliseconds(0));
    return request ? request->target : "";
  }

  std::unique_ptr<tt::TestServer> pro, staging, dev;
};

TEST_F(DeploymentTest, EachEnvironmentReachesItsOwnHosts) {
  const std::pair<Environment, tt::TestServer*> cases[] = {
      {PRO, pro.get()}, {STAGING, staging.get()}, {DEV, dev.get()}};
  for (const auto& [environment, server] : cases) {
    SCOPED_TRACE(APIConstants::environmentToString(environment));
    ApiService service(environment);
    EXPECT_EQ(service.getUserInfo("t"),
              R"({"statusCode":404,"success":false,"data":"","error":""})");
    EXPECT_EQ(targetAt(*server), std::string(kSsoPath) + "userinfo");
    service.forgotPassword("p");
    EXPECT_EQ(targetAt(*server), std::string(kGatewayPath) + "auth/request-otp");
  }
  ApiService moved(PRO);
  moved.setEnvironment(DEV);
  moved.getUserInfo("t");
  EXPECT_EQ(targetAt(*dev), std::string(kSsoPath) + "userinfo");
  EXPECT_EQ(pro->requestCount() + staging->requestCount() + dev->requestCount(), 7u);
}

TEST_F(DeploymentTest, LoginFollowsTheHostsEnvironment) {
  tt::TestServer custom;
  ApiService service(custom.url("/sso/"), custom.url("/api/"));

  // The host reports what the service already has: nothing moves, even from custom bases.
  tt::setFakeEnvironment(PRO);
  service.login("u", "p", "i", tt::fakeJniEnv(), "kzrn4");
  EXPECT_EQ(targetAt(custom), "/api/Auth/login");
  EXPECT_EQ(tt::fakeEnvironmentLookups(), 1);

  // A null env is not consulted.
  tt::setFakeEnvironment(STAGING);
  service.login("u", "p", "i", nullptr, "kzrn4");
  EXPECT_EQ(targetAt(custom), "/api/Auth/login");
  EXPECT_EQ(service.getEnvironment(), PRO);
  EXPECT_EQ(tt::fakeEnvironmentLookups(), 1);

  // A different environment moves both bases before the request, and the move persists.
  service.login("u", "p", "i", tt::fakeJniEnv(), "kzrn4");
  EXPECT_EQ(service.getEnvironment(), STAGING);
  EXPECT_EQ(targetAt(*staging), std::string(kGatewayPath) + "Auth/login");
  service.getUserInfo("t");
  EXPECT_EQ(targetAt(*staging), std::string(kSsoPath) + "userinfo");
  EXPECT_EQ(custom.requestCount(), 2u);
  EXPECT_EQ(pro->requestCount() + dev->requestCount(), 0u);
}

}  // namespace
}  // namespace TalvixId
