// Every operation over real libcurl against the loopback recording server: what goes on the
// wire, and the outcomes only a real exchange produces.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/ApiService.h"
#include "api/Envelope.h"
#include "api/Json.h"
#include "api/tests/FailingAlloc.h"
#include "api/tests/FailingNew.h"
#include "http/HttpClient.h"
#include "testing/FakeHostLookups.h"
#include "testing/LogCapture.h"
#include "testing/TestServer.h"

namespace TalvixId {
namespace {

namespace tt = TalvixId::testing;

// Text expected where login, verifyOtp and guestLogin get no answer, and where requestOtp gets a
// 400. It is compared byte for byte, so this source must stay UTF-8.
const std::string kTimeout = "Quá thời gian chờ xử lý, vui lòng thử lại.";
// The slash, plus, equals sign and space each change under form encoding, so logout must send
// s3cr%2Ft%2B%3D%20x while a bearer header carries the same secret unchanged. A plain alphanumeric
// secret would not tell the two apart.
const std::string kSecret = "s3cr/t+= x";
const std::string kNoSecret =
    R"({"statusCode":0,"success":false,"data":"","error":"Cannot get client secret from controller","errorCode":10001})";

// The header lines the operation chose, in wire order: those libcurl adds itself are dropped.
tt::HeaderLines ownHeaders(const tt::RecordedRequest& request) {
  // Matching is by exact spelling and case. Accept is left out of the set because checkMaintenance
  // sends one of its own, which has to stay visible to the tests.
  static const std::set<std::string> kTransport = {"Host", "User-Agent", "Accept-Encoding",
                                                   "Content-Length"};
  tt::HeaderLines own;
  for (const auto& line : request.headers) {
    const bool curlAccept = line.first == "Accept" && line.second == "*/*";
    if (kTransport.count(line.first) == 0 && !curlAccept) own.push_back(line);
  }
  return own;
}

// Each test gets its own server and its own service pointed at it, while the fake host is reached
// through free functions and outlives them. That is why it is reset both before and after a test.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first because it sets the secret to the empty string; in the other order the
    // operations that need a secret would send nothing.
    tt::resetFakeHost();
    tt::setFakeClientSecret(kSecret);
  }
  void TearDown() override {
    tt::resetFakeHost();
    // Runs while service still exists, since members are destroyed only after TearDown. Whatever
    // path a test took, failed transfers and thrown allocations included, no handle may still be
    // marked busy.
    EXPECT_EQ(service.client().busyHandleCount(), 0u);
  }

  // A missing request is recorded as a failure and replaced by a default one, so the caller's
  // comparisons go on instead of reading an empty optional.
  tt::RecordedRequest take() {
    std::optional<tt::RecordedRequest> request = server.takeRequest();
    if (!request) ADD_FAILURE() << "no request arrived";
    return request.value_or(tt::RecordedRequest{});
  }

  // Must be declared before service: members are initialised in this order and service asks server
  // for its URLs. Destruction runs in reverse, so the client is gone before the server it talks
  // to.
  tt::TestServer server;
  ApiService service{server.url("/sso/"), server.url("/api/")};
  JNIEnv* env = tt::fakeJniEnv();
};

using Call = std::function<std::string(ApiService&, JNIEnv*)>;

// The rows fill this aggregate by position, so reordering or inserting a field means changing
// every row. Three of the fields are what the server must see, in the order method, target,
// headers and body follow; answer is what the caller gets back.
struct WireCase {
  const char* name;
  Call call;
  std::string served;  // 200 body
  std::string method;
  std::string target;
  tt::HeaderLines headers;
  std::string body;
  std::string answer;
};

TEST_F(OperationsTest, RequestsOnTheWireAndTheirSuccessAnswers) {
  const std::string ok = R"({"ok":1})";
  // The served body travels inside the envelope as a JSON string, not as a nested object, so
  // {"ok":1} comes out with its quotes escaped.
  const std::string okData = R"("data":"{\"ok\":1}")";
  const std::pair<std::string, std::string> json = {"Content-Type", "application/json"};
  const std::pair<std::string, std::string> bearerSecret = {"Authorization", "Bearer " + kSecret};
  // Lies outside both bases given to the service, which shows that checkMaintenance uses the
  // address as passed, query included.
  const std::string maintenanceUrl = server.url("/lists/maintenance.json?v=2");
  // The errorCode of a success is not uniform and callers can see the difference: login and
  // requestOtpRegister give an empty string, requestOtp, verifyOtp, guestLogin and
  // checkMaintenance the number 0, and the remaining operations leave the key out.
  const WireCase cases[] = {
      {"login",
       [](ApiService& s, JNIEnv*) {
         return s.login("user@x", "pä/ss", "10.0.0.1", nullptr, "kzrn4");
       },
       ok,
       "POST",
       "/api/Auth/login",
       {json, {"Game-Code", "kzrn4"}, {"accept", "*/*"}},
       R"({"username":"user@x","password":"pä/ss","ip":"10.0.0.1"})",
       R"({"statusCode":200,"success":true,)" + okData + R"(,"error":"","errorCode":""})"},
      {"getUserInfo",
       [](ApiService& s, JNIEnv*) { return s.getUserInfo("tok.en"); },
       ok,
       "GET",
       "/sso/userinfo",
       {{"Authorization", "Bearer tok.en"}},
       "",
       R"({"statusCode":200,"success":true,)" + okData + R"(,"error":""})"},
      // The fixture trims header values, so "Bearer " arrives as "Bearer".
      {"getUserInfo, empty token",
       [](ApiService& s, JNIEnv*) { return s.getUserInfo(""); },
       "",
       "GET",
       "/sso/userinfo",
       {{"Authorization", "Bearer"}},
       "",
       R"({"statusCode":200,"success":true,"data":"","error":""})"},
      {"logout",
       [](ApiService& s, JNIEnv* e) { return s.logout("client-1", "r+t/=k", e); },
       "",
       "POST",
       "/sso/logout",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "client_id=client-1&client_secret=s3cr%2Ft%2B%3D%20x&refresh_token=r%2Bt%2F%3Dk",
       R"({"statusCode":200,"success":true,"data":"","error":""})"},
      {"logout, empty values",
       [](ApiService& s, JNIEnv* e) { return s.logout("", "", e); },
       "",
       "POST",
       "/sso/logout",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "client_id=&client_secret=s3cr%2Ft%2B%3D%20x&refresh_token=",
       R"({"statusCode":200,"success":true,"data":"","error":""})"},
      {"registerUser without otp",
       [](ApiService& s, JNIEnv*) {
         // With an empty otp the body has no "otp" key at all. The two different passwords show
         // which argument ends up in password and which in RePassword.
         return s.registerUser("Nguyễn A", "a@b.c", "0901", "01", "02", "1999", "", "pw1", "pw2",
                               "email", "cap-tok", "android", "kzrn4");
       },
       ok,
       "POST",
       "/api/user/register-otp",
       {json, {"Game-Code", "kzrn4"}, {"Google-Captcha-Token", "cap-tok"}, {"Platform", "android"}},
       R"({"fullName":"Nguyễn A","email":"a@b.c","phone":"0901","birthDay":"01","birthMonth":"02","birthYear":"1999","password":"pw1","RePassword":"pw2","verificationType":"email"})",
       R"({"statusCode":200,"success":true,)" + okData + R"(,"error":""})"},
      {"registerUser with otp",
       [](ApiService& s, JNIEnv*) {
         // A non-empty otp is appended as the last key, while the other empty values stay in the
         // body as empty strings. The empty captcha token is the argument whose header goes
         // missing below.
         return s.registerUser("", "", "", "", "", "", "123456", "", "", "phone", "", "android",
                               "kzrn4");
       },
       // libcurl treats a header line with nothing after the colon as "do not send".
       "",
       "POST",
       "/api/user/register-otp",
       {json, {"Game-Code", "kzrn4"}, {"Platform", "android"}},
       R"({"fullName":"","email":"","phone":"","birthDay":"","birthMonth":"","birthYear":"","password":"","RePassword":"","verificationType":"phone","otp":"123456"})",
       R"({"statusCode":200,"success":true,"data":"","error":""})"},
      {"forgotPassword",
       [](ApiService& s, JNIEnv*) { return s.forgotPassword(""); },
       "",
       "POST",
       "/api/auth/request-otp",
       {json},
       R"({"PhoneOrEmail":""})",
       R"({"statusCode":200,"success":true,"data":"","error":""})"},
      {"changePassword",
       [](ApiService& s, JNIEnv*) { return s.changePassword("tok", "n1", "n2"); },
       "",
       "POST",
       "/api/user/reset-password",
       {{"Authorization", "Bearer tok"}, json},
       R"({"NewPassword":"n1","ReNewPassword":"n2"})",
       R"({"statusCode":200,"success":true,"data":"","error":""})"},
      {"requestOtp",
       [](ApiService& s, JNIEnv* e) { return s.requestOtp("0901", e); },
       ok,
       "POST",
       "/api/request-otp",
       {bearerSecret, json},
       R"({"PhoneOrEmail":"0901"})",
       R"({"statusCode":200,"success":true,)" + okData + R"(,"error":"","errorCode":0})"},
      {"requestOtpRegister",
       [](ApiService& s, JNIEnv* e) { return s.requestOtpRegister("a@b.c", e); },
       ok,
       "POST",
       "/api/auth/request-otp-register",
       {bearerSecret, json},
       R"({"phoneOrEmail":"a@b.c"})",
       R"({"statusCode":200,"success":true,)" + okData + R"(,"error":"","errorCode":""})"},
      {"verifyOtp",
       [](ApiService& s, JNIEnv* e) { return s.verifyOtp("a@b.c", "", e); },
       ok,
       "POST",
       "/api/auth/verify-otp",
       {json},
       R"({"PhoneOrEmail":"a@b.c","Otp":""})",
       R"({"statusCode":200,"success":true,)" + okData + R"(,"error":"","errorCode":0})"},
      {"guestLogin",
       [](ApiService& s, JNIEnv* e) { return s.guestLogin("dev-1", "ab12", "", e); },
       ok,
       "POST",
       "/api/Auth/guest-login",
       {bearerSecret, json},
       R"({"DeviceId":"dev-1","signature":"ab12","ip":""})",
       R"({"statusCode":200,"success":true,)" + okData + R"(,"error":"","errorCode":0})"},
      {"checkMaintenance",
       [maintenanceUrl](ApiService& s, JNIEnv*) { return s.checkMaintenance("", maintenanceUrl); },
       "[]",
       "GET",
       "/lists/maintenance.json?v=2",
       {{"Accept", "application/json"}, json},
       "",
       R"({"statusCode":200,"success":true,"data":"{\"ip_found\":false,\"is_under_maintenance\":false,\"maintenance_message\":\"\",\"client_ip\":\"\"}","error":"","errorCode":0})"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    tt::ScriptedResponse served;
    served.body = c.served;
    // Queued before the call because the call blocks until the server has answered.
    server.enqueue(served);
    EXPECT_EQ(c.call(service, env), c.answer);
    // Taking the request in every round keeps the recorded ones in step with the rows; one left
    // behind would be compared with the next row.
    const tt::RecordedRequest request = take();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    // Compares ordered lines, so a header sent in another position fails as well as a missing or
    // extra one.
    EXPECT_EQ(ownHeaders(request), c.headers);
    EXPECT_EQ(request.body, c.body);
  }
  // Checked once for the whole table. Several rows did pass a non-null env, so this also shows
  // that those operations ask the host for the secret only, not for the environment.
  EXPECT_EQ(service.getEnvironment(), PRO);
  EXPECT_EQ(tt::fakeEnvironmentLookups(), 0);  // a null env is never consulted
}

// The operations that need the host's client secret send nothing without one; those that need
// none do not even ask for it.
TEST_F(OperationsTest, NoClientSecretMeansNothingIsSent) {
  // Replaces the secret that SetUp installed.
  tt::setFakeClientSecret("");
  const std::pair<const char*, Call> needSecret[] = {
      {"logout", [](ApiService& s, JNIEnv* e) { return s.logout("c", "r", e); }},
      {"requestOtp", [](ApiService& s, JNIEnv* e) { return s.requestOtp("p", e); }},
      {"requestOtpRegister", [](ApiService& s, JNIEnv* e) { return s.requestOtpRegister("p", e); }},
      {"verifyOtp", [](ApiService& s, JNIEnv* e) { return s.verifyOtp("p", "1", e); }},
      {"guestLogin", [](ApiService& s, JNIEnv* e) { return s.guestLogin("d", "s", "i", e); }},
  };
  for (const auto& [name, call] : needSecret) {
    SCOPED_TRACE(name);
    // All five give the identical envelope. That includes verifyOtp, although its request, as the
    // wire table shows, carries no secret.
    EXPECT_EQ(call(service, env), kNoSecret);
  }
  // One lookup per operation: an empty secret is neither retried nor cached.
  EXPECT_EQ(tt::fakeSecretLookups(), 5);
  EXPECT_EQ(server.requestCount(), 0u);

  // No response is queued and the answers are ignored; only the two counters below matter. Login
  // gets a null env here, so it has no host to ask.
  service.login("u", "p", "i", nullptr, "kzrn4");
  service.getUserInfo("t");
  service.registerUser("", "", "", "", "", "", "", "", "", "", "", "android", "kzrn4");
  service.forgotPassword("p");
  service.changePassword("t", "a", "b");
  service.checkMaintenance("ip", server.url("/m"));
  EXPECT_EQ(tt::fakeSecretLookups(), 5);
  // One request for each of the six calls above, which also confirms that the five refused
  // operations added none.
  EXPECT_EQ(server.requestCount(), 6u);
}

// A standard exception anywhere in an operation becomes that operation's answer; the host
// lookups are where one can be raised from outside.
TEST_F(OperationsTest, ExceptionsFromTheHostBecomeErrorEnvelopes) {
  // The secret from SetUp is still set, so the error can come only from the lookup throwing, not
  // from a missing secret.
  tt::setFakeLookupFailure("host broke");
  // Login belongs here because it gets a non-null env and then consults the host; with a null env
  // it would not reach the failing lookup.
  const std::pair<std::string, Call> cases[] = {
      {"Login failed: ",
       [](ApiService& s, JNIEnv* e) { return s.login("u", "p", "i", e, "kzrn4"); }},
      {"Logout failed: ", [](ApiService& s, JNIEnv* e) { return s.logout("c", "r", e); }},
      {"Request OTP failed: ", [](ApiService& s, JNIEnv* e) { return s.requestOtp("p", e); }},
      {"Request OTP register failed: ",
       [](ApiService& s, JNIEnv* e) { return s.requestOtpRegister("p", e); }},
      {"Verify OTP failed: ", [](ApiService& s, JNIEnv* e) { return s.verifyOtp("p", "1", e); }},
      {"Guest login failed: ",
       [](ApiService& s, JNIEnv* e) { return s.guestLogin("d", "s", "i", e); }},
  };
  for (const auto& [prefix, call] : cases) {
    SCOPED_TRACE(prefix);
    // The operation's own prefix is joined to the exception text, for example "Login failed: host
    // broke", under one errorCode shared by all of them.
    EXPECT_EQ(call(service, env), R"({"statusCode":0,"success":false,"data":"","error":")" +
                                      prefix + R"(host broke","errorCode":10701})");
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

// An allocation failure is answered, not thrown: the first one of the call, before the request
// goes out, or the first one for the answer, after it came back.
TEST_F(OperationsTest, AllocationFailuresAreAnswered) {
  // These three operations answer with the bare exception text, without the prefix and errorCode
  // that getUserInfo gives below.
  const std::string bare = R"({"statusCode":0,"success":false,"data":"","error":"std::bad_alloc"})";
  {
    // With no minimum size, the first operator new on this thread is the one that fails. The
    // counter then moves past 0, so later allocations succeed and the answer can be built.
    // Arguments stay short because a string that needed a heap block would take the failure in the
    // test itself, before the operation began.
    tt::FailingNew failFirst(0);
    EXPECT_EQ(service.registerUser("f", "e", "p", "1", "2", "3", "", "a", "a", "v", "c", "android",
                                   "kzrn4"),
              bare);
  }
  {
    // A new instance in its own block restarts the count at 0. Only one can be armed per thread,
    // and the destructor disarms it.
    tt::FailingNew failFirst(0);
    EXPECT_EQ(service.forgotPassword("p"), bare);
  }
  {
    tt::FailingNew failFirst(0);
    EXPECT_EQ(service.changePassword("t", "a", "b"), bare);
  }
  EXPECT_EQ(server.requestCount(), 0u);
  {
    // Only the envelope of this answer needs a block longer than the answer itself.
    tt::ScriptedResponse profile;
    profile.body = std::string(4096, 'p');
    server.enqueue(profile);
    // The threshold is 4096 + 4096 / 16 = 4352 bytes, so smaller blocks are not counted and the
    // first one at or above it fails. The server's own allocations happen on another thread and do
    // not count.
    tt::FailingNew failEnvelope(0, profile.body.size() + profile.body.size() / 16);
    EXPECT_EQ(
        service.getUserInfo("t"),
        R"({"statusCode":0,"success":false,"data":"","error":"Get user info failed: std::bad_alloc","errorCode":10701})");
  }
  // The request did go out, unlike in the three cases above: the failure came while the answer was
  // being built.
  EXPECT_EQ(server.requestCount(), 1u);
  {
    // A list the reader could not hold in memory is no malformed list.
    tt::ScriptedResponse list;
    // The list is well formed and holds the address asked for, so only the failed allocation can
    // explain the answer. The 500 in it is set by the operation, not sent by the server.
    list.body = R"([{"ip":"ip","bao_tri":true}])";
    server.enqueue(list);
    tt::FailingAlloc failFirst(0);
    EXPECT_EQ(
        service.checkMaintenance("ip", server.url("/m")),
        R"({"statusCode":500,"success":false,"data":"","error":"Exception during maintenance check: std::bad_alloc","errorCode":500})");
  }
}

TEST_F(OperationsTest, ServerFailuresAsTheyArrive) {
  // Queues one response for the call right after it, so each serve must stay next to its call.
  auto serve = [this](int status, std::string body) {
    tt::ScriptedResponse r;
    r.status = status;
    r.body = std::move(body);
    server.enqueue(r);
  };
  // Login unpacks the server's error: message becomes error, error_code becomes errorCode, and
  // data stays empty.
  serve(400, R"({"error_code":"E1","message":"Sai mật khẩu"})");
  EXPECT_EQ(
      service.login("u", "p", "i", nullptr, "kzrn4"),
      R"({"statusCode":400,"success":false,"data":"","error":"Sai mật khẩu","errorCode":"E1"})");
  // The same kind of 400 is hidden by requestOtp: status, code and message are dropped in favour
  // of status 0, the timeout text and its own errorCode.
  serve(400, R"({"error_code":"E1","message":"M"})");
  EXPECT_EQ(service.requestOtp("p", env), R"({"statusCode":0,"success":false,"data":"","error":")" +
                                              kTimeout + R"(","errorCode":10200})");
  // The error body is not interpreted here. It is passed on whole in data with the real status,
  // and error stays empty; registerUser below does the same.
  serve(401, R"({"error":"invalid_token"})");
  EXPECT_EQ(
      service.getUserInfo("t"),
      R"({"statusCode":401,"success":false,"data":"{\"error\":\"invalid_token\"}","error":""})");
  serve(422, R"({"error_code":"DUP","message":"exists"})");
  EXPECT_EQ(
      service.registerUser("", "", "", "", "", "", "", "", "", "", "", "android", "kzrn4"),
      R"({"statusCode":422,"success":false,"data":"{\"error_code\":\"DUP\",\"message\":\"exists\"}","error":""})");
  serve(401, R"({"error_code":"E9","message":"M"})");
  EXPECT_EQ(service.guestLogin("d", "s", "i", env),
            R"({"statusCode":401,"success":false,"data":"","error":"M","errorCode":"E9"})");
  // A lone 0xFF byte is never valid UTF-8 and cannot go into the JSON envelope, so the data key is
  // missing altogether while success stays true. The space after \xFF also ends the escape; a hex
  // digit there would become part of it.
  serve(200, "\xFF not UTF-8");
  EXPECT_EQ(service.getUserInfo("t"), R"({"statusCode":200,"success":true,"error":""})");
  // An empty 204 counts as success for verifyOtp, but the same response to checkMaintenance below
  // is a failure whose errorCode repeats the status.
  serve(204, "");
  EXPECT_EQ(service.verifyOtp("p", "1", env),
            R"({"statusCode":204,"success":true,"data":"","error":"","errorCode":0})");
  serve(204, "");
  EXPECT_EQ(
      service.checkMaintenance("ip", server.url("/m")),
      R"({"statusCode":204,"success":false,"data":"","error":"Failed to fetch maintenance status","errorCode":204})");
}

// A body cut short fails the transfer (status 0), and a failed transfer hands over nothing of
// what arrived: every operation answers as if no answer had come at all.
TEST_F(OperationsTest, ABodyCutShortGivesEveryOperationTheAnswerOfNoAnswer) {
  // The server is destroyed at the end of the block, so base names a port nobody listens on and
  // every call made through it fails to connect.
  std::string base;
  {
    tt::TestServer gone;
    base = gone.url("/");
  }
  ApiService unanswered(base, base);
  const std::string maintenanceUrl = server.url("/m");
  const std::pair<const char*, Call> operations[] = {
      {"login", [](ApiService& s, JNIEnv*) { return s.login("u", "p", "i", nullptr, "kzrn4"); }},
      {"getUserInfo", [](ApiService& s, JNIEnv*) { return s.getUserInfo("t"); }},
      {"logout", [](ApiService& s, JNIEnv* e) { return s.logout("c", "r", e); }},
      {"registerUser",
       [](ApiService& s, JNIEnv*) {
         return s.registerUser("n", "e", "p", "1", "2", "2000", "", "pw", "pw", "0", "c", "android",
                               "kzrn4");
       }},
      {"forgotPassword", [](ApiService& s, JNIEnv*) { return s.forgotPassword("p"); }},
      {"changePassword", [](ApiService& s, JNIEnv*) { return s.changePassword("t", "n", "n"); }},
      {"requestOtp", [](ApiService& s, JNIEnv* e) { return s.requestOtp("p", e); }},
      {"requestOtpRegister", [](ApiService& s, JNIEnv* e) { return s.requestOtpRegister("p", e); }},
      {"verifyOtp", [](ApiService& s, JNIEnv* e) { return s.verifyOtp("p", "1", e); }},
      {"guestLogin", [](ApiService& s, JNIEnv* e) { return s.guestLogin("d", "s", "i", e); }},
  };
  tt::ScriptedResponse cut;
  // Had status or body leaked through, login would report 400 and E1, so a leak cannot pass for
  // the no-answer envelope.
  cut.status = 400;
  cut.body = R"({"error_code":"E1","message":"partial body"})";
  // Only 20 of the body's 44 bytes are sent.
  cut.truncateBodyAt = 20;
  for (const auto& [name, call] : operations) {
    SCOPED_TRACE(name);
    server.enqueue(cut);
    // The expected value is the same operation's answer from the unreachable service, so each one
    // is held to its own failure envelope. The secret from SetUp matters here: without it both
    // sides would return the same refusal and the comparison would prove nothing.
    EXPECT_EQ(call(service, env), call(unanswered, env));
  }
  server.enqueue(cut);
  // Kept out of the table because the two sides need different URLs, as this operation ignores the
  // service's bases.
  EXPECT_EQ(service.checkMaintenance("ip", maintenanceUrl),
            unanswered.checkMaintenance("ip", base + "m"));
}

// What a native returns is never longer than the answer limit: an answer whose envelope would
// be is refused like an answer over the limit, whatever its bytes (a control character takes
// six in the envelope, a quote two). Each case serves the largest body that fits, then one
// byte more.
TEST_F(OperationsTest, AnEnvelopeIsNeverLongerThanTheAnswerLimit) {
  constexpr size_t kLimit = 64 * 1024;
  service.client().setMaxResponseBytes(kLimit);
  tt::LogCapture log;
  struct Case {
    const char* name;
    char byte;
    size_t perByte;  // in the envelope
  };
  const Case cases[] = {{"control characters", '\x01', 6}, {"quotes", '"', 2}, {"letters", 'a', 1}};
  // Room the transport keeps for the rest of the envelope, and the quotes of body and error.
  const size_t room = kLimit - 256 - 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rounds down: 65276 / 6 gives 10879 control characters, which take 65274 bytes, and one more
    // would need 65280. Quotes give 32638 and letters 65276.
    const size_t fits = room / c.perByte;
    // Even the larger size is below the 65536 limit as raw bytes in all three cases, so what gets
    // refused is the length of the envelope, not that of the body.
    for (const size_t size : {fits, fits + 1}) {
      tt::ScriptedResponse answer;
      answer.body = std::string(size, c.byte);
      server.enqueue(answer);
      // The check below compares the complete list of messages, so those of the previous round
      // have to go.
      log.clear();
      const std::string envelope = service.getUserInfo("t");
      EXPECT_LE(envelope.size(), kLimit);
      if (size == fits) {
        // rfind with position 0 tests for a prefix only. The size check after it shows that the
        // whole body is there in escaped form, with nothing cut off.
        EXPECT_EQ(envelope.rfind(R"({"statusCode":200,"success":true,"data":")", 0), 0u);
        EXPECT_GT(envelope.size(), size * c.perByte);
      } else {
        // The caller gets a status 0 envelope with no explanation; the reason appears only in the
        // log.
        EXPECT_EQ(envelope, R"({"statusCode":0,"success":false,"data":"","error":""})");
        EXPECT_EQ(log.messages(6),
                  (std::vector<std::string>{
                      "Request failed: Response body as JSON text exceeds the limit of " +
                      std::to_string(kLimit) + " bytes"}));
      }
      // The request arrives in both rounds, since the refusal happens after the exchange. Taking
      // it leaves nothing recorded for the next round.
      ASSERT_TRUE(server.takeRequest());
    }
  }
}

// Nor may reading an answer cost more than twice the limit: one that parses into too many
// values is refused like an answer over the limit by the operations that read it, and only by
// them: the others pass it on. A count whose reading costs an eighth under the budget, and one
// an eighth over it (the allocator's blocks vary by a few bytes from run to run).
TEST_F(OperationsTest, AnAnswerOfTooManyValuesIsRefusedLikeOneOverTheLimit) {
  constexpr size_t kLimit = 64 * 1024;
  constexpr size_t kReadLimit = 2 * kLimit;
  service.client().setMaxResponseBytes(kLimit);
  tt::LogCapture log;
  const auto list = [](size_t count) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]";
  };
  const auto readingCost = [](const std::string& text) {
    json::ReadBudget budget(SIZE_MAX);
    json::parse(text);
    return budget.peak();
  };
  size_t under = 1;
  while (readingCost(list(under + 1)) <= kReadLimit - kReadLimit / 8) ++under;
  size_t over = under;
  while (readingCost(list(over)) <= kReadLimit + kReadLimit / 8) ++over;
  ASSERT_GT(under, 100u);  // a few hundred bytes a value
  const std::string maintenanceUrl = server.url("/m");
  for (const size_t count : {under, over}) {
    SCOPED_TRACE(count);
    tt::ScriptedResponse ok;
    ok.body = list(count);
    tt::ScriptedResponse bad = ok;
    bad.status = 400;
    for (int i = 0; i < 4; ++i) server.enqueue(i == 2 ? ok : bad);
    log.clear();
    const std::string login = service.login("u", "p", "i", nullptr, "kzrn4");
    const std::string guest = service.guestLogin("d", "s", "i", tt::fakeJniEnv());
    const std::string maintenance = service.checkMaintenance("1.2.3.4", maintenanceUrl);
    const std::string registration = service.requestOtpRegister("e", tt::fakeJniEnv());
    if (count == under) {
      EXPECT_EQ(login, R"({"statusCode":400,"success":false,"data":"","error":")" + ok.body +
                           R"(","errorCode":"400"})");
      EXPECT_EQ(guest, R"({"statusCode":400,"success":false,"data":"","error":")" + kTimeout +
                           R"(","errorCode":""})");
      EXPECT_EQ(maintenance.rfind(R"({"statusCode":200,"success":true,)", 0), 0u);
      EXPECT_EQ(registration, R"({"statusCode":400,"success":false,"data":"","error":")" + ok.body +
                                  R"(","errorCode":"400"})");
      EXPECT_TRUE(log.messages(6).empty());
    } else {
      EXPECT_EQ(login, R"({"statusCode":0,"success":false,"data":"","error":")" + kTimeout +
                           R"(","errorCode":"0"})");
      EXPECT_EQ(guest, R"({"statusCode":0,"success":false,"data":"","error":")" + kTimeout +
                           R"(","errorCode":""})");
      EXPECT_EQ(maintenance, R"({"statusCode":0,"success":false,"data":"",)"
                             R"("error":"Failed to fetch maintenance status","errorCode":0})");
      EXPECT_EQ(registration, R"({"statusCode":0,"success":false,"data":"","error":")" + kTimeout +
                                  R"(","errorCode":"0"})");
      const std::string line =
          "Request failed: Response body as JSON values exceeds the limit of " +
          std::to_string(kReadLimit) + " bytes";
      EXPECT_EQ(log.messages(6), std::vector<std::string>(4, line));
    }
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(server.takeRequest());
    // An answer passed on unread is never refused for what reading it would cost.
    tt::ScriptedResponse profile = ok;
    server.enqueue(profile);
    EXPECT_EQ(service.getUserInfo("t"),
              R"({"statusCode":200,"success":true,"data":")" + ok.body + R"(","error":""})");
    ASSERT_TRUE(server.takeRequest());
  }
  // The same list again is answered from the last one kept, refused again, and logged again.
  server.enqueue([&] {
    tt::ScriptedResponse again;
    again.body = list(over);
    return again;
  }());
  log.clear();
  EXPECT_EQ(service.checkMaintenance("1.2.3.4", maintenanceUrl),
            R"({"statusCode":0,"success":false,"data":"",)"
            R"("error":"Failed to fetch maintenance status","errorCode":0})");
  EXPECT_EQ(log.messages(6).size(), 1u);
}

// Honest answers are read whatever their size, up to what reading them really costs: a long
// maintenance list, a large profile passed on, a login answer with a long token, and a login
// refusal whose message is long, each answer as its small form does.
TEST_F(OperationsTest, LargeHonestAnswersGiveTheirUsualEnvelopes) {
  tt::LogCapture log;
  std::string list = "[";
  for (int i = 0; i < 20000; ++i) {
    if (i != 0) list += ',';
    list +=
        R"({"ip":"203.113.)" + std::to_string(i / 250) + "." + std::to_string(i % 250) +
        R"(","bao_tri":)" + (i % 3 == 0 ? "true" : "false") +
        R"(,"thong_bao":"Hệ thống đang bảo trì định kỳ, vui lòng quay lại sau 30 phút nữa nhé."})";
  }
  list += "]";
  ASSERT_GT(list.size(), 2500000u);
  std::string profile = "{";
  for (int i = 0; i < 50000; ++i) {
    const std::string n = std::to_string(i);
    profile += (i == 0 ? "\"field_" : ",\"field_") + n + R"(":"value number )" + n + "\"";
  }
  profile += "}";
  ASSERT_GT(profile.size(), 1400000u);
  std::string quotedProfile;
  for (char c : profile) quotedProfile += c == '"' ? std::string("\\\"") : std::string(1, c);
  const std::string token(300 * 1024, 't');
  const std::string tokens = R"({"access_token":")" + token + R"(","refresh_token":")" + token +
                             R"(","token_type":"Bearer","expires_in":300})";
  const std::string longRefusal = R"({"error_code":"E1","message":")" + token + R"("})";
  const auto serve = [this](int status, const std::string& body) {
    tt::ScriptedResponse r;
    r.status = status;
    r.body = body;
    server.enqueue(r);
  };
  serve(200, list);
  EXPECT_EQ(
      service.checkMaintenance("203.113.79.249", server.url("/m")),
      R"({"statusCode":200,"success":true,"data":"{\"ip_found\":true,)"
      R"(\"is_under_maintenance\":false,\"maintenance_message\":\"Hệ thống đang bảo trì )"
      R"(định kỳ, vui lòng quay lại sau 30 phút nữa nhé.\",\"client_ip\":\"203.113.79.249\"}",)"
      R"("error":"","errorCode":0})");
  serve(200, profile);
  EXPECT_EQ(service.getUserInfo("t"),
            R"({"statusCode":200,"success":true,"data":")" + quotedProfile + R"(","error":""})");
  serve(200, tokens);
  const std::string login = service.login("u", "p", "i", nullptr, "kzrn4");
  EXPECT_EQ(login.rfind(R"({"statusCode":200,"success":true,"data":"{\"access_token\":\")", 0), 0u);
  EXPECT_NE(login.find(R"(\"expires_in\":300}","error":"","errorCode":""})"), std::string::npos);
  serve(400, longRefusal);
  EXPECT_EQ(service.login("u", "p", "i", nullptr, "kzrn4"),
            R"({"statusCode":400,"success":false,"data":"","error":")" + token +
                R"(","errorCode":"E1"})");
  serve(401, longRefusal);
  EXPECT_EQ(service.guestLogin("d", "s", "i", tt::fakeJniEnv()),
            R"({"statusCode":401,"success":false,"data":"","error":")" + token +
                R"(","errorCode":"E1"})");
  EXPECT_TRUE(log.messages(6).empty());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(server.takeRequest());
}

// Uses no fixture, so the test prepares and resets the fake host itself.
TEST(OperationsWithoutServer, ClosedPortAndEmptyUrl) {
  tt::resetFakeHost();
  tt::setFakeClientSecret(kSecret);
  std::string base;
  {
    tt::TestServer gone;
    base = gone.url("/");
  }
  ApiService service(base, base);
  JNIEnv* env = tt::fakeJniEnv();
  // One and the same failed connection gives errorCode as the string "0" here, the number 0 from
  // verifyOtp and an empty string from guestLogin, so callers cannot parse the three alike.
  EXPECT_EQ(service.login("u", "p", "i", nullptr, "kzrn4"),
            R"({"statusCode":0,"success":false,"data":"","error":")" + kTimeout +
                R"(","errorCode":"0"})");
  EXPECT_EQ(
      service.verifyOtp("p", "1", env),
      R"({"statusCode":0,"success":false,"data":"","error":")" + kTimeout + R"(","errorCode":0})");
  EXPECT_EQ(
      service.guestLogin("d", "s", "i", env),
      R"({"statusCode":0,"success":false,"data":"","error":")" + kTimeout + R"(","errorCode":""})");
  // Logout reports the failure without any text, unlike the operations above.
  EXPECT_EQ(service.logout("c", "r", env),
            R"({"statusCode":0,"success":false,"data":"","error":""})");
  EXPECT_EQ(
      service.checkMaintenance("ip", base + "m"),
      R"({"statusCode":0,"success":false,"data":"","error":"Failed to fetch maintenance status","errorCode":0})");
  // An empty URL gives -1 in both statusCode and errorCode, which sets it apart from a transfer
  // that was tried and failed with 0.
  EXPECT_EQ(
      service.checkMaintenance("ip", ""),
      R"({"statusCode":-1,"success":false,"data":"","error":"Failed to fetch maintenance status","errorCode":-1})");
  // Failed connections, too, must hand their handles back.
  EXPECT_EQ(service.client().busyHandleCount(), 0u);
  tt::resetFakeHost();
}

}  // namespace
}  // namespace TalvixId
