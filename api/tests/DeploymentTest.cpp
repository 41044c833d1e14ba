// The service against the local flavour's own hosts: one TLS server per environment on its
// loopback address, signed by the development CA the flavour trusts. This shows which bases a
// service really uses after construction, setEnvironment and login's environment switch.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/ApiService.h"
#include "api/Deployment.h"
#include "testing/FakeHostLookups.h"
#include "testing/TestServer.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;

const char kSsoPath[] = "/realms/talvixgame/protocol/openid-connect/";
const char kGatewayPath[] = "/user.api/";

// "127.0.0.2:18443" -> a TLS server on that address and port.
std::unique_ptr<tt::TestServer> serverAt(const std::string& hostPort) {
  const size_t colon = hostPort.rfind(':');
  tt::ServerOptions options;
  options.tls = true;
  options.host = hostPort.substr(0, colon);
  options.port = static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1)));
  const std::string ca = deployment::kCaBundleFile;
  options.certDir = ca.substr(0, ca.rfind('/'));
  return std::make_unique<tt::TestServer>(options);
}

class DeploymentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each environment has one address for both of its hosts in the local flavour.
    ASSERT_EQ(std::string(deployment::kProAuthHost), deployment::kProApiHost);
    ASSERT_EQ(std::string(deployment::kStagingAuthHost), deployment::kStagingApiHost);
    ASSERT_EQ(std::string(deployment::kDevAuthHost), deployment::kDevApiHost);
    ASSERT_NE(std::string(deployment::kCaBundleFile), "");
    pro = serverAt(deployment::kProApiHost);
    staging = serverAt(deployment::kStagingApiHost);
    dev = serverAt(deployment::kDevApiHost);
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
