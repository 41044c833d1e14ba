// The library as an app sees it: a real JVM (-Xcheck:jni) calling the registered natives, the
// local flavour's HTTPS hosts served by loopback fixtures on 127.0.0.1-3.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "jni/ClassNames.h"
#include "jni/tests/JvmHost.h"
#include "testing/LocalPort.h"
#include "testing/TestServer.h"

namespace TalvixId::jni {
namespace {

namespace tt = TalvixId::testing;
using tt::AttachedThread;
using tt::callNative;
using tt::HeaderLines;
using tt::JArg;
using tt::localPort;
using tt::mainEnv;
using tt::NativeAnswer;
using tt::RecordedRequest;
using tt::resetKnobs;
using tt::ScriptedResponse;
using tt::ServerOptions;
using tt::setBooleanKnob;
using tt::setConfiguredEnvironment;
using tt::setStringKnob;
using tt::TestServer;

// Both prefixes begin and end with a slash, so an expected request target is formed by plain
// appending: kGateway + "Auth/login" is "/user.api/Auth/login".
constexpr const char* kSso = "/realms/talvixgame/protocol/openid-connect/";
constexpr const char* kGateway = "/user.api/";
constexpr const char* kMaintenancePath = "/maintenance";
constexpr const char* kOkBody = R"({"ok":1})";
// The entry's ip is "v1" because argumentsFor passes "v1" as the first argument of
// checkMaintenance. That match gives ip_found true in the expected answer, and "later" comes back
// as maintenance_message.
constexpr const char* kMaintenanceList = R"([{"ip":"v1","bao_tri":true,"thong_bao":"later"}])";
// The status is 0, not an HTTP code, because no request is sent when the secret cannot be read.
constexpr const char* kSecretMissing =
    R"({"statusCode":0,"success":false,"data":"","error":"Cannot get client secret from controller","errorCode":10001})";

// `delay` defaults to zero. Only the locking test sets it, to keep one exchange open while other
// calls run.
ScriptedResponse respond(int status, std::string body,
                         std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  ScriptedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

// The same handler goes on each of the three servers, so a call that lands on the wrong one still
// gets a normal answer. The mistake shows in where the request was recorded, not in a connection
// error.
ScriptedResponse defaultAnswer(const RecordedRequest& request) {
  return respond(200, request.target == kMaintenancePath ? kMaintenanceList : kOkBody);
}

// The three deployments of the local flavour (on the port the test runner picked), alive for
// the whole binary.
struct Hosts {
  // The three servers share one port and differ only in loopback address, so the address alone
  // tells which deployment a call chose.
  TestServer pro{{true, "127.0.0.1", localPort(), TALVIXID_TEST_CERT_DIR}};
  TestServer staging{{true, "127.0.0.2", localPort(), TALVIXID_TEST_CERT_DIR}};
  TestServer dev{{true, "127.0.0.3", localPort(), TALVIXID_TEST_CERT_DIR}};
  std::vector<TestServer*> all() { return {&pro, &staging, &dev}; }
};

Hosts& hosts() { return tt::BinaryServers<Hosts>::get(); }

// Initialising this variable registers the environment before the tests run, and GoogleTest owns
// the object from then on. Nothing reads the variable itself, hence maybe_unused.
[[maybe_unused]] const ::testing::Environment* const kHosts =
    ::testing::AddGlobalTestEnvironment(new tt::BinaryServers<Hosts>);

// Everything the bridge could have changed on the wire; the connection number is the
// transport's business.
std::string wireText(const RecordedRequest& r) {
  // Headers are appended in the order they are stored, so two requests compare equal only if their
  // header order matches too, not just names and values.
  std::string text = r.method + " " + r.target + "\n";
  for (const auto& [name, value] : r.headers) text += name + ": " + value + "\n";
  return text + "\n" + r.body;
}

class BridgeTest : public ::testing::Test {
 protected:
  // The order matters. The knobs are reset before the login because login reads the host's
  // configuration, the handlers are in place so that login is answered, and the queues are drained
  // last so that its request is not taken for one sent by the test. A null env ends the setup
  // before any JNI call is made.
  void SetUp() override {
    env = mainEnv();
    ASSERT_NE(env, nullptr);
    resetKnobs(env);
    for (TestServer* server : hosts().all()) server->setHandler(defaultAnswer);
    // Earlier tests may have moved the service to another deployment; a login with the
    // default host configuration brings it back to production.
    callNative(env, "login", {"", "", "", "", "", ""});
    drain();
  }
  void TearDown() override { resetKnobs(env); }

  static void drain() {
    for (TestServer* server : hosts().all()) {
      // With a zero wait, takeRequest gives an empty result as soon as nothing is queued, so this
      // clears what has already arrived and does not wait for more.
      while (server->takeRequest(std::chrono::milliseconds(0))) {
      }
    }
  }

  // The one request a call sent: it arrived at `expected` and nowhere else.
  static RecordedRequest onlyRequestAt(TestServer& expected) {
    // The wait of up to five seconds covers the first arrival. The sweep after it does not wait
    // and includes `expected` itself, so a call that sent its request twice fails as surely as one
    // that also went to another host.
    auto request = expected.takeRequest(std::chrono::seconds(5));
    EXPECT_TRUE(request.has_value()) << "no request reached " << expected.baseUrl();
    for (TestServer* server : hosts().all()) {
      auto extra = server->takeRequest(std::chrono::milliseconds(0));
      EXPECT_FALSE(extra.has_value())
          << "unexpected request " << extra->target << " at " << server->baseUrl();
    }
    // If nothing arrived, a blank request is returned, so the caller's comparisons fail normally
    // instead of reading an empty optional.
    return request.value_or(RecordedRequest{});
  }

  // Callers compare the sum before and after their calls, so earlier traffic does not matter.
  static size_t totalRequests() {
    size_t n = 0;
    for (TestServer* server : hosts().all()) n += server->requestCount();
    return n;
  }

  // This is the main thread's environment. A JNIEnv is valid only on its own thread, so a test
  // that starts threads must give each its own AttachedThread.
  JNIEnv* env = nullptr;
};

// The list is served by the dev host while the service itself talks to production. A maintenance
// request is thereby told apart from the other natives' traffic by its address.
std::string maintenanceUrl() { return hosts().dev.url(kMaintenancePath); }

// One row per native: where its Java arguments land on the wire, and its answer to a 200.
struct MappingCase {
  // `strings` counts the Java String arguments and leaves out the trailing boolean, which
  // callNative adds. S numbers start at 1, so {1, 2, 5} for login means that only the third,
  // fourth and sixth strings reach the server.
  const char* native;
  int strings;
  std::set<int> unused;  // S numbers that must not reach the request
  const char* method;
  std::string target;
  const char* body;
  HeaderLines headers;  // must be present with these values
  const char* answer;
};

// The three success envelopes differ only at the end: no errorCode at all, an empty text, or the
// number 0. In each, `data` is the server's body as a JSON string, so {"ok":1} appears with its
// quotes escaped. Which shape a native uses is part of its contract with Java, so a new row must
// pick the right one.
const char* const kPassThroughOk =
    R"({"statusCode":200,"success":true,"data":"{\"ok\":1}","error":""})";
const char* const kStringCodedOk =
    R"({"statusCode":200,"success":true,"data":"{\"ok\":1}","error":"","errorCode":""})";
const char* const kIntegerCodedOk =
    R"({"statusCode":200,"success":true,"data":"{\"ok\":1}","error":"","errorCode":0})";

// Each argument carries its own number, so a swap shows up in the body. In register, for example,
// the otp comes from v7 although it is written last, and the passwords come from v8 and v9. Field
// names are compared exactly, including their case: requestOtp sends PhoneOrEmail where
// requestOtpRegister sends phoneOrEmail.
std::vector<MappingCase> mappingCases() {
  const std::string api = kGateway;
  const std::string sso = kSso;
  const HeaderLines bearerSecret = {{"Authorization", "Bearer test-app-secret"}};
  return {
      {"login",
       6,
       {1, 2, 5},
       "POST",
       api + "Auth/login",
       R"({"username":"v3","password":"v4","ip":"v6"})",
       {{"Game-Code", "kzrn4"}},
       kStringCodedOk},
      {"logout",
       2,
       {},
       "POST",
       sso + "logout",
       "client_id=v1&client_secret=test-app-secret&refresh_token=v2",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       kPassThroughOk},
      {"getUserInfo",
       2,
       {1},
       "GET",
       sso + "userinfo",
       "",
       {{"Authorization", "Bearer v2"}},
       kPassThroughOk},
      {"register",
       11,
       {},
       "POST",
       api + "user/register-otp",
       R"({"fullName":"v1","email":"v2","phone":"v3","birthDay":"v4","birthMonth":"v5",)"
       R"("birthYear":"v6","password":"v8","RePassword":"v9","verificationType":"v10","otp":"v7"})",
       {{"Game-Code", "kzrn4"}, {"Google-Captcha-Token", "v11"}, {"Platform", "android"}},
       kPassThroughOk},
      {"forgotPassword",
       2,
       {1},
       "POST",
       api + "auth/request-otp",
       R"({"PhoneOrEmail":"v2"})",
       {},
       kPassThroughOk},
      {"changePassword",
       4,
       {1},
       "POST",
       api + "user/reset-password",
       R"({"NewPassword":"v3","ReNewPassword":"v4"})",
       {{"Authorization", "Bearer v2"}},
       kPassThroughOk},
      {"requestOtp",
       1,
       {},
       "POST",
       api + "request-otp",
       R"({"PhoneOrEmail":"v1"})",
       bearerSecret,
       kIntegerCodedOk},
      {"requestOtpRegister",
       1,
       {},
       "POST",
       api + "auth/request-otp-register",
       R"({"phoneOrEmail":"v1"})",
       bearerSecret,
       kStringCodedOk},
      {"verifyOtp",
       2,
       {},
       "POST",
       api + "auth/verify-otp",
       R"({"PhoneOrEmail":"v1","Otp":"v2"})",
       {},
       kIntegerCodedOk},
      {"guestLogin",
       3,
       {},
       "POST",
       api + "Auth/guest-login",
       R"({"DeviceId":"v1","signature":"v2","ip":"v3"})",
       bearerSecret,
       kIntegerCodedOk},
      {"checkMaintenance",
       2,
       {},
       "GET",
       kMaintenancePath,
       "",
       {{"Accept", "application/json"}},
       R"({"statusCode":200,"success":true,"data":"{\"ip_found\":true,\"is_under_maintenance\":true,)"
       R"(\"maintenance_message\":\"later\",\"client_ip\":\"v1\"}","error":"","errorCode":0})"},
  };
}

// The name is wrapped in a std::string because == on two const char* would compare addresses, not
// text.
bool isMaintenance(const MappingCase& c) { return std::string(c.native) == "checkMaintenance"; }

// Argument values: S<i> is "v<i>" or, for a dropped argument, `dropped` + i; the maintenance
// URL is always real.
std::vector<JArg> argumentsFor(const MappingCase& c, const std::string& dropped) {
  std::vector<JArg> args;
  for (int i = 1; i <= c.strings; ++i) {
    if (isMaintenance(c) && i == 2) {
      args.emplace_back(maintenanceUrl());
    } else {
      // For login with `dropped` = "changed" the arguments are changed1, changed2, v3, v4,
      // changed5, v6. With `dropped` = "v" they are simply v1 to v6. The used positions are the
      // same in both, so the two requests must be the same as well.
      args.emplace_back((c.unused.count(i) ? dropped : std::string("v")) + std::to_string(i));
    }
  }
  return args;
}

// This must agree with maintenanceUrl(): both name the dev host. The other natives go to
// production because SetUp's login put the service there.
TestServer& serverFor(const MappingCase& c) { return isMaintenance(c) ? hosts().dev : hosts().pro; }

TEST_F(BridgeTest, EachNativePassesItsArgumentsAndIgnoresTheRest) {
  for (const MappingCase& c : mappingCases()) {
    SCOPED_TRACE(c.native);
    // The first call passes false and the second true. checkMaintenance takes no boolean, so for
    // it callNative ignores the value and the two calls are identical.
    const NativeAnswer first = callNative(env, c.native, argumentsFor(c, "v"), false);
    // The request is taken before the second call is made, because onlyRequestAt reports any
    // further request in the queues as unexpected.
    const RecordedRequest sent = onlyRequestAt(serverFor(c));
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.body, c.body);
    // Only the listed headers are checked here, and extra ones pass. The comparison of the two
    // wire texts below covers the full set.
    for (const auto& [name, value] : c.headers) EXPECT_EQ(sent.header(name), value) << name;
    EXPECT_EQ(first.text, c.answer);

    // Other values in the dropped arguments and the other boolean change nothing.
    const NativeAnswer second = callNative(env, c.native, argumentsFor(c, "changed"), true);
    EXPECT_EQ(wireText(onlyRequestAt(serverFor(c))), wireText(sent));
    EXPECT_EQ(second.text, first.text);
  }
}

TEST_F(BridgeTest, NullStringsArriveAsEmptyText) {
  for (const MappingCase& c : mappingCases()) {
    SCOPED_TRACE(c.native);
    std::vector<JArg> nulls, empties;
    for (int i = 1; i <= c.strings; ++i) {
      // The maintenance URL stays real in both runs. Without it there would be no host to call and
      // no request to compare.
      const bool url = isMaintenance(c) && i == 2;
      nulls.emplace_back(url ? JArg(maintenanceUrl()) : JArg(nullptr));
      empties.emplace_back(url ? JArg(maintenanceUrl()) : JArg(""));
    }
    const NativeAnswer fromNulls = callNative(env, c.native, nulls);
    const std::string nullWire = wireText(onlyRequestAt(serverFor(c)));
    const NativeAnswer fromEmpties = callNative(env, c.native, empties);
    EXPECT_EQ(nullWire, wireText(onlyRequestAt(serverFor(c))));
    EXPECT_EQ(fromNulls.text, fromEmpties.text);
  }
  // The loop only shows that null and empty text give the same request. This call fixes what that
  // request is: the fields stay in the body with empty values instead of being left out.
  callNative(env, "login", {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  EXPECT_EQ(onlyRequestAt(hosts().pro).body, R"({"username":"","password":"","ip":""})");
}

// Representative failures end to end: the envelope reaches Java unchanged.
TEST_F(BridgeTest, FailureEnvelopesReachJavaUnchanged) {
  // The HTTP status is not always echoed. A 404 with an empty body makes requestOtp answer
  // statusCode 0 with errorCode 10203, while verifyOtp's 403 keeps its status and uses the plain
  // body as the error text. getUserInfo puts the body in `data` instead and has no errorCode.
  struct Case {
    const char* native;
    std::vector<JArg> args;
    int status;
    const char* body;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"login",
       {"", "", "u", "p", "", "ip"},
       400,
       R"({"error_code":"E1","message":"bad"})",
       R"({"statusCode":400,"success":false,"data":"","error":"bad","errorCode":"E1"})"},
      {"getUserInfo",
       {"", "t"},
       401,
       "denied",
       R"({"statusCode":401,"success":false,"data":"denied","error":""})"},
      {"requestOtp",
       {"a@b"},
       404,
       "",
       "{\"statusCode\":0,\"success\":false,\"data\":\"\",\"error\":\"Qu\xC3\xA1 th\xE1\xBB\x9Di "
       "gian ch\xE1\xBB\x9D x\xE1\xBB\xAD l\xC3\xBD, vui l\xC3\xB2ng th\xE1\xBB\xAD "
       "l\xE1\xBA\xA1i.\","
       "\"errorCode\":10203}"},
      {"verifyOtp",
       {"a@b", "1"},
       403,
       "nope",
       R"({"statusCode":403,"success":false,"data":"","error":"nope","errorCode":403})"},
      {"guestLogin",
       {"d", "s", "ip"},
       401,
       R"({"error_code":"G1","message":"no guest"})",
       R"({"statusCode":401,"success":false,"data":"","error":"no guest","errorCode":"G1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    // The handler refers to this iteration's `c`, so each pass has to install its own before it
    // calls the native.
    hosts().pro.setHandler([&](const RecordedRequest&) { return respond(c.status, c.body); });
    EXPECT_EQ(callNative(env, c.native, c.args).text, c.answer);
    onlyRequestAt(hosts().pro);
  }
  // This case goes to the dev host, since that is where maintenanceUrl() points. Its request is
  // left in the queue, and the next SetUp drains it.
  hosts().dev.setHandler([](const RecordedRequest&) { return respond(503, ""); });
  EXPECT_EQ(
      callNative(env, "checkMaintenance", {"v1", maintenanceUrl()}).text,
      R"({"statusCode":503,"success":false,"data":"","error":"Failed to fetch maintenance status","errorCode":503})");
}

TEST_F(BridgeTest, EveryWayTheSecretCanBeMissingAnswers10001AndSendsNothing) {
  struct Way {
    const char* name;
    // A lambda converts to a plain function pointer only if it captures nothing, so the
    // environment is passed in as a parameter.
    void (*apply)(JNIEnv*);
  };
  const Way ways[] = {
      {"shared() is null",
       [](JNIEnv* e) { setBooleanKnob(e, kControllerClass, "sharedReturnsNull", true); }},
      {"getConfig() is null",
       [](JNIEnv* e) { setBooleanKnob(e, kControllerClass, "configReturnsNull", true); }},
      {"getAppSecret() is null",
       [](JNIEnv* e) { setStringKnob(e, kConfigClass, "appSecret", nullptr); }},
      {"getAppSecret() is empty",
       [](JNIEnv* e) { setStringKnob(e, kConfigClass, "appSecret", ""); }},
      {"getAppSecret() throws",
       [](JNIEnv* e) { setBooleanKnob(e, kConfigClass, "appSecretThrows", true); }},
  };
  // verifyOtp is listed although its row in mappingCases names no Authorization header: it too
  // refuses to run when the secret cannot be read.
  const std::pair<const char*, std::vector<JArg>> natives[] = {
      {"logout", {"c", "r"}},           {"requestOtp", {"a@b"}},
      {"requestOtpRegister", {"a@b"}},  {"verifyOtp", {"a@b", "1"}},
      {"guestLogin", {"d", "s", "ip"}},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    // The reset comes first so that the ways do not add up. Otherwise the second one would still
    // run with shared() returning null and prove nothing about getConfig().
    resetKnobs(env);
    way.apply(env);
    const size_t before = totalRequests();
    for (const auto& [native, args] : natives) {
      SCOPED_TRACE(native);
      EXPECT_EQ(callNative(env, native, args).text, kSecretMissing);
    }
    // The count is taken over the three hosts, so a request sent to any deployment breaks the
    // equality.
    EXPECT_EQ(totalRequests(), before);
  }
}

TEST_F(BridgeTest, LoginFollowsTheHostsEnvironmentAndLaterCallsStayThere) {
  struct Case {
    const char* name;
    void (*configure)(JNIEnv*);
    TestServer* (*expected)();
  };
  const Case cases[] = {
      {"staging", [](JNIEnv* e) { setConfiguredEnvironment(e, "STAGING"); },
       [] { return &hosts().staging; }},
      {"dev", [](JNIEnv* e) { setConfiguredEnvironment(e, "DEV"); }, [] { return &hosts().dev; }},
      {"text STAGING in upper case",
       [](JNIEnv* e) {
         // The configured constant is the same as in the first case, and only its text differs.
         // Since that one goes to staging and this one must go to production, the choice depends
         // on the exact text, case included.
         setConfiguredEnvironment(e, "STAGING");
         setStringKnob(e, kEnvironmentClass, "textOverride", "STAGING");
       },
       [] { return &hosts().pro; }},
      {"getEnvironment() is null", [](JNIEnv* e) { setConfiguredEnvironment(e, nullptr); },
       [] { return &hosts().pro; }},
      {"getEnvironment() throws",
       [](JNIEnv* e) { setBooleanKnob(e, kConfigClass, "environmentThrows", true); },
       [] { return &hosts().pro; }},
      {"shared() is null",
       [](JNIEnv* e) { setBooleanKnob(e, kControllerClass, "sharedReturnsNull", true); },
       [] { return &hosts().pro; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start from staging so that falling back to production is a visible move.
    resetKnobs(env);
    setConfiguredEnvironment(env, "STAGING");
    // This login moves the service to staging, and the check below confirms it. Without that
    // check, a case expecting production could pass simply because the service had never moved.
    callNative(env, "login", {"", "", "u", "p", "", "ip"});
    onlyRequestAt(hosts().staging);
    resetKnobs(env);

    c.configure(env);
    callNative(env, "login", {"", "", "u", "p", "", "ip"});
    // The path is the same on each deployment, so the host that received the request is the real
    // evidence here.
    EXPECT_EQ(onlyRequestAt(*c.expected()).target, std::string(kGateway) + "Auth/login");
    resetKnobs(env);  // only login consults the host
    callNative(env, "getUserInfo", {"", "token"});
    // The knobs are back at their defaults by now, so a request that still arrives at the case's
    // server shows that the service kept the deployment chosen by the last login.
    EXPECT_EQ(onlyRequestAt(*c.expected()).target, std::string(kSso) + "userinfo");
  }
}

// Text crosses the boundary as standard UTF-8: characters outside the BMP as 4-byte sequences
// towards the server and as surrogate pairs towards Java.
TEST_F(BridgeTest, TextCrossesAsStandardUtf8BothWays) {
  struct Outgoing {
    const char* name;
    // JArg is used because a std::u16string can hold a lone surrogate, which standard UTF-8 text
    // cannot express.
    JArg fullName;
    const char* wireFullName;
  };
  const Outgoing outgoing[] = {
      {"emoji", std::u16string(u"A\U0001F600"), "A\xF0\x9F\x98\x80"},
      {"Vietnamese", "Tr\xE1\xBA\xA7n", "Tr\xE1\xBA\xA7n"},
      {"lone high surrogate", std::u16string(u"x") + char16_t(0xD800) + u"y", "x\xEF\xBF\xBDy"},
      {"lone low surrogate at the end", std::u16string(u"x") + char16_t(0xDC00), "x\xEF\xBF\xBD"},
  };
  for (const Outgoing& c : outgoing) {
    SCOPED_TRACE(c.name);
    callNative(env, "register", {c.fullName, "", "", "", "", "", "", "", "", "", ""});
    const std::string body = onlyRequestAt(hosts().pro).body;
    // The body is cut just before the email field, so only fullName is compared. If that field
    // were missing, find would give npos, the whole body would be compared and the check would
    // fail.
    EXPECT_EQ(body.substr(0, body.find(",\"email\"")),
              std::string("{\"fullName\":\"") + c.wireFullName + "\"");
  }

  struct Incoming {
    const char* name;
    std::string serverBody;
    std::u16string javaText;
  };
  // Data that is not valid UTF-8 is not replaced by U+FFFD: the whole `data` member disappears
  // from the answer, while statusCode and success still report 200 and true. Java code therefore
  // cannot count on `data` being present in a successful answer.
  const Incoming incoming[] = {
      {"emoji becomes a surrogate pair", "{\"n\":\"\xF0\x9F\x98\x80\"}",
       u"{\"statusCode\":200,\"success\":true,\"data\":\"{\\\"n\\\":\\\"\U0001F600\\\"}\","
       u"\"error\":\"\",\"errorCode\":\"\"}"},
      {"two- and three-byte characters next to the surrogates' range",
       "{\"n\":\"\xC3\xA9\xED\x9F\xBF\xEE\x80\x80\"}",
       u"{\"statusCode\":200,\"success\":true,\"data\":\"{\\\"n\\\":\\\"\u00E9\uD7FF\uE000\\\"}\","
       u"\"error\":\"\",\"errorCode\":\"\"}"},
      {"invalid UTF-8 drops data", "\xFF\xFE",
       u"{\"statusCode\":200,\"success\":true,\"error\":\"\",\"errorCode\":\"\"}"},
  };
  for (const Incoming& c : incoming) {
    SCOPED_TRACE(c.name);
    hosts().pro.setHandler([&](const RecordedRequest&) { return respond(200, c.serverBody); });
    // The UTF-16 units are compared, not the text, so the result does not pass through utf16ToUtf8
    // on its way to the check.
    EXPECT_EQ(callNative(env, "login", {"", "", "u", "p", "", "ip"}).units, c.javaText);
    onlyRequestAt(hosts().pro);
  }
  // Three-byte characters of the library's own texts.
  hosts().pro.setHandler([](const RecordedRequest&) { return respond(500, ""); });
  EXPECT_EQ(callNative(env, "login", {"", "", "u", "p", "", "ip"}).units,
            u"{\"statusCode\":500,\"success\":false,\"data\":\"\",\"error\":"
            u"\"Quá thời gian chờ xử lý, vui lòng thử lại.\",\"errorCode\":\"500\"}");
  onlyRequestAt(hosts().pro);
}

// A login holds the service lock for its whole exchange: a second locked native waits for it,
// checkMaintenance does not. The server answers the login only once the maintenance check has
// come back to Java, so that check ran beside the locked exchange, and no sooner than 1.5 s
// after the login arrived, time enough for a getUserInfo that ignored the lock to overtake it.
TEST_F(BridgeTest, OnlyCheckMaintenanceRunsBesideALockedExchange) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // in the order they happened
  auto note = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
  };
  hosts().pro.setHandler([&](const RecordedRequest& r) {
    if (r.target != std::string(kGateway) + "Auth/login") {
      note(r.target);
      return respond(200, kOkBody);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    std::unique_lock<std::mutex> lock(mutex);
    // Below the transport's 30 s limit: a check that waited for the lock fails by the order
    // of events below, not by a login that timed out.
    changed.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(events.begin(), events.end(), "checkMaintenance returned") != events.end();
    });
    events.push_back("login answered");
    return respond(200, kOkBody);
  });
  auto run = [&](const char* native, std::vector<JArg> args) {
    return std::thread([&, native, args] {
      AttachedThread thread;
      ASSERT_NE(thread.env(), nullptr);
      const NativeAnswer answer = callNative(thread.env(), native, args);
      EXPECT_NE(answer.text.find("\"statusCode\":200,\"success\":true"), std::string::npos)
          << native << ": " << answer.text;
      note(std::string(native) + " returned");
    });
  };

  std::thread login = run("login", {"", "", "u", "p", "", "ip"});
  // The login now holds the lock, and its answer waits.
  const bool loginArrived = hosts().pro.takeRequest(std::chrono::seconds(30)).has_value();
  std::thread userInfo, maintenance;
  if (loginArrived) {
    userInfo = run("getUserInfo", {"", "token"});
    maintenance = run("checkMaintenance", {"v1", maintenanceUrl()});
    maintenance.join();
    userInfo.join();
  }
  login.join();
  ASSERT_TRUE(loginArrived);

  std::lock_guard<std::mutex> lock(mutex);
  // Once the lock is free the login's return races the getUserInfo, so it has no place here.
  const auto loginReturned = std::find(events.begin(), events.end(), "login returned");
  ASSERT_NE(loginReturned, events.end());
  events.erase(loginReturned);
  EXPECT_EQ(events,
            (std::vector<std::string>{"checkMaintenance returned", "login answered",
                                      std::string(kSso) + "userinfo", "getUserInfo returned"}));
}

// An app that does not rely on registration finds every native by its standard JNI name.
TEST(BridgeExports, EveryNativeIsExportedUnderItsJniName) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so this inspects
  // the copy the JVM loaded and never brings in a second one. The handle still counts as a
  // reference, which the dlclose at the end gives back.
  void* library = dlopen(TALVIXID_SDK_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  for (const char* name :
       {"login", "logout", "getUserInfo", "register", "forgotPassword", "changePassword",
        "requestOtp", "requestOtpRegister", "verifyOtp", "guestLogin", "checkMaintenance"}) {
    // A JNI name is Java_, the class with its package dots as underscores, another underscore and
    // the method. These names need no escapes, and the short form without a signature suffix is
    // enough as long as no native is overloaded.
    const std::string symbol =
        std::string("Java_vn_talvix_sdk_auth_TalvixIdAuthentication_") + name;
    EXPECT_NE(dlsym(library, symbol.c_str()), nullptr) << symbol;
  }
  dlclose(library);
}

}  // namespace
}  // namespace TalvixId::jni
