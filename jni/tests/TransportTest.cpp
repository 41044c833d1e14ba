// What the transport refuses, seen from Java: a real JVM (-Xcheck:jni) calls the natives while
// the local flavour's hosts answer with redirects away from their origin, non-web URLs and
// answers far too large. Every native must answer its failure envelope, and nothing may reach
// the place a redirect or URL points to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "jni/tests/JvmHost.h"
#include "testing/LocalPort.h"
#include "testing/TestServer.h"

namespace TalvixId::jni {
namespace {

namespace tt = TalvixId::testing;
using tt::callNative;
using tt::JArg;
using tt::localPort;
using tt::mainEnv;
using tt::RecordedRequest;
using tt::resetKnobs;
using tt::ScriptedResponse;
using tt::ServerOptions;
using tt::TestServer;

constexpr const char* kSso = "/realms/talvixgame/protocol/openid-connect/";
constexpr const char* kGateway = "/user.api/";
// "Quá thời gian chờ xử lý, vui lòng thử lại." in UTF-8.
const std::string kTimeoutText =
    "Qu\xC3\xA1 th\xE1\xBB\x9Di gian ch\xE1\xBB\x9D x\xE1\xBB\xAD l\xC3\xBD, vui l\xC3\xB2ng "
    "th\xE1\xBB\xAD l\xE1\xBA\xA1i.";

std::string passThrough(int status, const std::string& data = "") {
  return R"({"statusCode":)" + std::to_string(status) + R"(,"success":false,"data":")" + data +
         R"(","error":""})";
}

std::string stringCoded(int status) {
  return R"({"statusCode":)" + std::to_string(status) + R"(,"success":false,"data":"","error":")" +
         kTimeoutText + R"(","errorCode":")" + std::to_string(status) + R"("})";
}

std::string maintenanceFailure(int status) {
  return R"({"statusCode":)" + std::to_string(status) +
         R"(,"success":false,"data":"","error":"Failed to fetch maintenance status","errorCode":)" +
         std::to_string(status) + "}";
}

ScriptedResponse redirectTo(int status, const std::string& location) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Location", location}};
  return r;
}

// The production host, another host of the flavour, the production host's address over plain
// http, and a listener that non-web URLs point to.
struct Places {
  TestServer pro{{true, "127.0.0.1", localPort(), TALVIXID_TEST_CERT_DIR}};
  TestServer staging{{true, "127.0.0.2", localPort(), TALVIXID_TEST_CERT_DIR}};
  TestServer plain;
  TestServer listener;
};

Places& places() { return tt::BinaryServers<Places>::get(); }

[[maybe_unused]] const ::testing::Environment* const kPlaces =
    ::testing::AddGlobalTestEnvironment(new tt::BinaryServers<Places>);

// The number a new connection to a plain server gets: 1 when nothing connected before. The
// server numbers connections in the order it accepted them, so one made earlier, however
// briefly, comes first.
int nextConnectionNumber(TestServer& server) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string probe = "GET /probe HTTP/1.1\r\nHost: probe\r\nConnection: close\r\n\r\n";
  const bool sent =
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, probe.data(), probe.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(probe.size());
  std::optional<RecordedRequest> r = sent ? server.takeRequest() : std::nullopt;
  ::close(fd);
  for (; r; r = server.takeRequest()) {
    if (r->target == "/probe") return r->connection;
  }
  return 0;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env = mainEnv();
    ASSERT_NE(env, nullptr);
    resetKnobs(env);
  }
  void TearDown() override { resetKnobs(env); }

  JNIEnv* env = nullptr;
};

TEST_F(TransportTest, CredentialsNeverFollowARedirectAwayFromTheirOrigin) {
  struct Case {
    const char* native;
    std::vector<JArg> args;
    std::string path;
    int status;
    TestServer* target;
    std::string answer;
  };
  TestServer& plain = places().plain;
  TestServer& staging = places().staging;
  const std::string api = kGateway;
  const std::string sso = kSso;
  const std::vector<Case> cases = {
      {"login",
       {"", "", "u", "password", "", "ip"},
       api + "Auth/login",
       307,
       &plain,
       stringCoded(307)},
      {"login",
       {"", "", "u", "password", "", "ip"},
       api + "Auth/login",
       308,
       &staging,
       stringCoded(308)},
      {"logout", {"client", "refresh-token"}, sso + "logout", 307, &staging, passThrough(307)},
      {"changePassword",
       {"", "access-token", "new", "new"},
       api + "user/reset-password",
       302,
       &plain,
       passThrough(302)},
      {"register",
       {"n", "e@x", "1", "1", "1", "2000", "otp", "pw", "pw", "0", "captcha-token"},
       api + "user/register-otp",
       301,
       &staging,
       passThrough(301)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.native) + " " + std::to_string(c.status) + " to " +
                 c.target->baseUrl());
    const size_t before = c.target->requestCount();
    places().pro.enqueue(redirectTo(c.status, c.target->url(c.path)));
    EXPECT_EQ(callNative(env, c.native, c.args).text, c.answer);
    std::optional<RecordedRequest> sent = places().pro.takeRequest();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->target, c.path);
    EXPECT_EQ(c.target->requestCount(), before);
  }
  EXPECT_EQ(nextConnectionNumber(plain), 1);
}

TEST_F(TransportTest, ATokenOnlyRequestFollowsToAnotherHostWithoutTheToken) {
  places().pro.enqueue(redirectTo(302, places().staging.url("/elsewhere")));
  ScriptedResponse profile;
  profile.body = "profile";
  places().staging.enqueue(profile);
  EXPECT_EQ(callNative(env, "getUserInfo", {"", "access-token"}).text,
            R"({"statusCode":200,"success":true,"data":"profile","error":""})");
  std::optional<RecordedRequest> first = places().pro.takeRequest();
  std::optional<RecordedRequest> followed = places().staging.takeRequest();
  ASSERT_TRUE(first && followed);
  EXPECT_EQ(first->header("Authorization"), "Bearer access-token");
  EXPECT_EQ(followed->target, "/elsewhere");
  EXPECT_EQ(followed->header("Authorization"), "");
}

// Only 301, 302, 303, 307 and 308 lead elsewhere: any other status with a Location is the
// answer, and nothing goes to the place it names.
TEST_F(TransportTest, OnlyTheFiveRedirectStatusesLeadElsewhere) {
  struct Case {
    const char* native;
    std::vector<JArg> args;
    int status;
    TestServer* target;
    std::string answer;
  };
  TestServer& pro = places().pro;
  TestServer& staging = places().staging;
  const std::vector<JArg> login = {"", "", "u", "password", "", "ip"};
  const std::vector<JArg> profile = {"", "access-token"};
  const std::vector<Case> cases = {
      {"login", login, 304, &pro, stringCoded(304)},
      {"login", login, 300, &pro, stringCoded(300)},
      {"getUserInfo", profile, 304, &staging, passThrough(304)},
      {"getUserInfo", profile, 305, &staging, passThrough(305)},
      {"getUserInfo", profile, 306, &staging, passThrough(306)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.native) + " " + std::to_string(c.status));
    pro.enqueue(redirectTo(c.status, c.target->url("/elsewhere")));
    EXPECT_EQ(callNative(env, c.native, c.args).text, c.answer);
    ASSERT_TRUE(pro.takeRequest());
    EXPECT_FALSE(pro.takeRequest(std::chrono::milliseconds(0)));
    EXPECT_FALSE(staging.takeRequest(std::chrono::milliseconds(0)));
  }
}

TEST_F(TransportTest, TheMaintenanceUrlMustBeWeb) {
  // A list that would answer "under maintenance" if the file were read.
  const std::string file = ::testing::TempDir() + "transport_test_list_" + std::to_string(getpid());
  std::ofstream(file) << R"([{"ip":"ip","bao_tri":true,"thong_bao":"read from a file"}])";
  const std::string port = std::to_string(places().listener.port());
  const std::vector<std::string> urls = {
      "file://" + file,
      "ftp://127.0.0.1:" + port + "/list.json",
      "dict://127.0.0.1:" + port + "/d:list",
      "gopher://127.0.0.1:" + port + "/list",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    EXPECT_EQ(callNative(env, "checkMaintenance", {"ip", url}).text, maintenanceFailure(0));
    // The list's own host may not send the check there either.
    places().pro.enqueue(redirectTo(302, url));
    EXPECT_EQ(callNative(env, "checkMaintenance", {"ip", places().pro.url("/list")}).text,
              maintenanceFailure(302));
    ASSERT_TRUE(places().pro.takeRequest());
  }
  std::remove(file.c_str());
  EXPECT_EQ(nextConnectionNumber(places().listener), 1);
}

TEST_F(TransportTest, AnswersFarOverTheLimitsAreTransferFailures) {
  struct Case {
    const char* name;
    const char* native;
    std::vector<JArg> args;
    std::string answer;
    ScriptedResponse response;
  };
  ScriptedResponse big;
  big.streamBody = TalvixId::testing::repeatedBytes('x', 200ull << 20);
  big.streamLength = 200ull << 20;
  ScriptedResponse bomb;
  bomb.streamBody = TalvixId::testing::repeatedBytes('\0', 1ull << 30);
  bomb.gzip = true;
  ScriptedResponse endless;
  endless.streamBody = TalvixId::testing::endlessBytes('[');
  // Over the client's 256 KiB, under what libcurl would refuse by itself.
  ScriptedResponse flood;
  for (int i = 0; i < 280; ++i) {
    flood.headers.emplace_back("X-Flood-" + std::to_string(i), std::string(1000, 'f'));
  }
  ScriptedResponse controls;
  controls.streamBody = TalvixId::testing::repeatedBytes('\x01', 8u << 20);
  controls.streamLength = 8u << 20;
  ScriptedResponse quotes;
  quotes.streamBody = TalvixId::testing::repeatedBytes('"', 8u << 20);
  quotes.streamLength = 8u << 20;
  ScriptedResponse longLine;
  longLine.headers = {{"X-Long", std::string(110 * 1024, 'l')}};
  ScriptedResponse cut;
  cut.status = 401;
  cut.body = R"({"error_code":"E1","message":"partial"})";
  cut.truncateBodyAt = 20;
  const std::vector<Case> cases = {
      {"200 MiB profile", "getUserInfo", {"", "token"}, passThrough(0), big},
      {"1 GiB gzip bomb at login", "login", {"", "", "u", "p", "", "ip"}, stringCoded(0), bomb},
      {"endless maintenance list",
       "checkMaintenance",
       {"ip", places().pro.url("/list")},
       maintenanceFailure(0),
       endless},
      {"280 KB of header lines", "getUserInfo", {"", "token"}, passThrough(0), flood},
      {"one header line over libcurl's maximum",
       "getUserInfo",
       {"", "token"},
       passThrough(0),
       longLine},
      // Within the body limit, but six or two times as long in an envelope: what Java gets is
      // bounded by the same limit.
      {"8 MiB of control characters", "getUserInfo", {"", "token"}, passThrough(0), controls},
      {"8 MiB of quotes at login", "login", {"", "", "u", "p", "", "ip"}, stringCoded(0), quotes},
      // A failed transfer hands over nothing of what arrived: no partial body in "data" or
      // "error".
      {"a profile cut short", "getUserInfo", {"", "token"}, passThrough(0), cut},
      {"a login answer cut short", "login", {"", "", "u", "p", "", "ip"}, stringCoded(0), cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    places().pro.enqueue(c.response);
    EXPECT_EQ(callNative(env, c.native, c.args).text, c.answer);
    ASSERT_TRUE(places().pro.takeRequest());
  }
}

}  // namespace
}  // namespace TalvixId::jni
