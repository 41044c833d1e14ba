// The local identity server over real TLS on loopback: the flows the library drives, the
// refusals a buggy client meets, and the time rules (with a clock the test moves).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <jansson.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/TlsProfile.h"
#include "server/BoundedServer.h"
#include "server/Json.h"
#include "server/LocalServer.h"
#include "testing/DevCerts.h"
#include "testing/FixtureTls.h"

namespace TalvixId::local {
namespace {

const char* const kSecret = "test-client-secret+/=";  // only this test's own server knows it
const std::string kApi = kGatewayBase;
const std::string kSso = kSsoBase;

// The logout form, encoded as the library encodes it.
std::string logoutForm(const std::string& clientId, const std::string& secret,
                       const std::string& refreshToken) {
  httplib::Params form{{"client_id", clientId}, {"client_secret", secret}};
  if (!refreshToken.empty()) form.emplace("refresh_token", refreshToken);
  return httplib::detail::params_to_query_str(form);
}

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A client made by hand, from any loopback source address, for what httplib's client cannot
// do: drip bytes, stop in the middle of a body, never start TLS. Its socket does not block, so
// that it can watch for an answer while it sends.
class RawClient {
 public:
  RawClient(int port, const std::string& source = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected = bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    close(fd);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return connected; }

  bool handshake() {
    ctx = SSL_CTX_new(TLS_client_method());
    tls::pinClientProfile(ctx);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    for (;;) {
      const int n = SSL_connect(ssl);
      if (n == 1) return true;
      if (!await(n)) return false;
    }
  }

  // False once the server has ended the connection or stopped reading for two seconds.
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int n = ssl ? SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done))
                        : static_cast<int>(
                              ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (!await(n)) {
        return false;
      }
    }
    return true;
  }

  // Sends `piece` again and again until the server answers, ends the connection or stops
  // taking bytes, or `limit` bytes have gone; the bytes sent.
  size_t sendUntilAnswered(const std::string& piece, size_t limit) {
    size_t sent = 0;
    while (sent < limit && readSome() == 0) {
      pollfd p{fd, POLLIN | POLLOUT, 0};
      if (poll(&p, 1, 2000) <= 0) break;     // neither reading nor answering
      if (!(p.revents & POLLOUT)) continue;  // something to read
      if (!send(piece)) break;
      sent += piece.size();
    }
    return sent;
  }

  // The next whole answer (its headers and a Content-Length body) on a connection kept open;
  // "" when none comes within `wait` or the server ends the connection first.
  std::string readAnswer(milliseconds wait) {
    const SteadyClock::time_point deadline = SteadyClock::now() + wait;
    for (;;) {
      const size_t head = received.find("\r\n\r\n");
      if (head != std::string::npos) {
        std::smatch length;
        const std::string headers = received.substr(0, head + 2);
        const size_t size =
            std::regex_search(headers, length, std::regex("\r\nContent-Length: (\\d+)\r\n"))
                ? std::stoul(length[1])
                : 0;
        if (received.size() >= head + 4 + size) {
          const std::string answer = received.substr(0, head + 4 + size);
          received.erase(0, answer.size());
          return answer;
        }
      }
      const int got = readSome();
      if (got < 0 || SteadyClock::now() >= deadline) return "";
      if (got == 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
      }
    }
  }

  // What the server sends until it ends the connection or `wait` passes; `closed` tells which.
  std::string readUntilClosed(milliseconds wait, bool* closed) {
    const SteadyClock::time_point deadline = SteadyClock::now() + wait;
    int got = 0;
    while ((got = readSome()) >= 0 && SteadyClock::now() < deadline) {
      if (got == 0) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 50);
      }
    }
    *closed = got < 0;
    return received;
  }

 private:
  // Reads what has arrived: 1 when something did, 0 when nothing, -1 at the end.
  int readSome() {
    char buffer[4096];
    const int n = ssl ? SSL_read(ssl, buffer, sizeof buffer)
                      : static_cast<int>(recv(fd, buffer, sizeof buffer, 0));
    if (n > 0) {
      received.append(buffer, static_cast<size_t>(n));
      return 1;
    }
    if (ssl) {
      // Session tickets arrive as bytes to read but yield nothing.
      const int error = SSL_get_error(ssl, n);
      return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }

  // Waits for what the last call needs; false on failure or after two seconds.
  bool await(int result) {
    short events = POLLOUT;
    if (ssl) {
      const int error = SSL_get_error(ssl, result);
      if (error == SSL_ERROR_WANT_READ) {
        events = POLLIN;
      } else if (error != SSL_ERROR_WANT_WRITE) {
        return false;
      }
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return false;
    }
    pollfd p{fd, events, 0};
    return poll(&p, 1, 2000) > 0;
  }

  int fd = -1;
  bool connected = false;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string received;
};

// This process's resident memory, in KiB.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

struct Answer {
  int status = 0;
  std::string body;
  std::string retryAfter;
  std::string member(const char* key) const {
    JsonRef object = parseObject(body);
    return object ? stringMember(object.get(), key).value_or("") : "";
  }
};

class LocalServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A raw client writing to a connection the server has cut off gets EPIPE, not a signal.
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/talvixid-local-server-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    certDir = new std::string(dir);
    TalvixId::testing::ensureDevCertificates(*certDir);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*certDir);
    delete certDir;
  }

  void start(ServerSettings settings = ServerSettings(), ConnectionLimits limits = {}) {
    settings.clientSecret = kSecret;
    server = std::make_unique<LocalServer>(
        settings,
        [this](const std::string& line) {
          std::lock_guard<std::mutex> lock(logMutex);
          logLines.push_back(line);
        },
        [this] { return Clock::time_point() + Seconds(clockSeconds.load()); });
    http = std::make_unique<BoundedServer>(*certDir + "/server.pem", *certDir + "/server.key",
                                           TalvixId::testing::pinServerTls, limits,
                                           std::make_shared<AddressSlots>(limits.perAddress),
                                           std::make_shared<Notes>(
                                               [this](const std::string& line) {
                                                 std::lock_guard<std::mutex> lock(logMutex);
                                                 logLines.push_back(line);
                                               },
                                               Seconds(10)));
    ASSERT_TRUE(http->is_valid());
    server->install(*http);
    port = http->bindTo("127.0.0.1", 0);
    ASSERT_GT(port, 0);
    listener = std::thread([this] { http->listen_after_bind(); });
    while (!http->is_running()) std::this_thread::yield();
  }

  void TearDown() override { stop(); }

  // Stops the server and closes its store (and the store's data file).
  void stop() {
    if (http) http->stop();
    if (listener.joinable()) listener.join();
    http.reset();
    server.reset();
  }

  void floodBesideTheDeveloper(const ServerSettings& settings);
  static std::string floodAddress(int i) {
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
  }

  // From `source`, another loopback address when the server must tell clients apart.
  Answer send(const std::string& method, const std::string& path, httplib::Headers headers,
              const std::string& body = "", const char* type = "application/json",
              const std::string& source = "127.0.0.1") {
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path((*certDir + "/ca.pem").c_str());
    client.enable_server_certificate_verification(true);
    tls::pinClientProfile(client.ssl_context());
    client.set_socket_options([source](socket_t sock) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source.c_str(), &from.sin_addr);
      EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    });
    httplib::Result r = method == "GET" ? client.Get(path.c_str(), headers)
                                        : client.Post(path.c_str(), headers, body, type);
    EXPECT_TRUE(r) << method << " " << path << ": " << httplib::to_string(r.error());
    return r ? Answer{r->status, r->body, r->get_header_value("Retry-After")} : Answer{};
  }

  Answer post(const std::string& path, const std::string& body, httplib::Headers headers = {},
              const std::string& source = "127.0.0.1") {
    return send("POST", path, std::move(headers), body, "application/json", source);
  }

  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(logMutex);
    return logLines;
  }

  // Waits until the server's connections are as `expected` says; false after ten seconds, a
  // guard against hanging, not a bound on how fast the server is.
  bool awaitConnections(const std::function<bool(const ConnectionCounts&)>& expected) {
    const SteadyClock::time_point guard = SteadyClock::now() + std::chrono::seconds(10);
    while (!expected(http->connectionCounts())) {
      if (SteadyClock::now() >= guard) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // What the server answers to `request` sent over a new connection, until it ends it or five
  // seconds pass; `closed` tells which.
  std::string sendRaw(const std::string& request, bool* closed) {
    RawClient client(port);
    *closed = false;
    EXPECT_TRUE(client.ok() && client.handshake() && client.send(request));
    return client.readUntilClosed(milliseconds(5000), closed);
  }

  // Waits for a console line that starts with `start`; false after ten seconds (a hang guard).
  // The server notes a closed connection just after it has closed it.
  bool logged(const std::string& start) {
    const SteadyClock::time_point guard = SteadyClock::now() + std::chrono::seconds(10);
    for (;;) {
      const std::vector<std::string> lines = log();
      if (std::any_of(lines.begin(), lines.end(),
                      [&](const std::string& line) { return line.rfind(start, 0) == 0; })) {
        return true;
      }
      if (SteadyClock::now() >= guard) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // The newest one-time password the server printed for `address`.
  std::string lastOtp(const std::string& address) {
    std::string code;
    std::regex line("^OTP for " + std::regex_replace(address, std::regex(R"([+.])"), R"(\$&)") +
                    R"(: (\d{6}) \(expires in \d+ s\)$)");
    for (const std::string& l : log()) {
      std::smatch m;
      if (std::regex_match(l, m, line)) code = m[1];
    }
    return code;
  }

  Answer requestRegisterOtp(const std::string& address) {
    return post(kApi + "auth/request-otp-register", "{\"phoneOrEmail\":\"" + address + "\"}",
                {{"Authorization", std::string("Bearer ") + kSecret}});
  }

  Answer registerAccount(const std::string& fields, const std::string& source = "127.0.0.1") {
    return post(kApi + "user/register-otp",
                "{\"fullName\":\"Trần Thị Demo\",\"birthDay\":\"7\",\"birthMonth\":\"3\","
                "\"birthYear\":\"1994\"," +
                    fields + "}",
                {{"Game-Code", "kzrn4"}, {"Platform", "android"}, {"Google-Captcha-Token", "x"}},
                source);
  }

  // An account with no one-time password: `email` / "pw-123456".
  Answer registerEmail(const std::string& email, const std::string& source = "127.0.0.1") {
    return registerAccount(R"("email":")" + email +
                               R"(","phone":"","password":"pw-123456","RePassword":"pw-123456",)"
                               R"("verificationType":"0")",
                           source);
  }

  Answer login(const std::string& username, const std::string& password,
               const std::string& source = "127.0.0.1") {
    return post(kApi + "Auth/login",
                "{\"username\":\"" + username + "\",\"password\":\"" + password + "\",\"ip\":\"\"}",
                {{"Game-Code", "kzrn4"}}, source);
  }

  Answer guest(const std::string& device, const std::string& source = "127.0.0.1") {
    return post(kApi + "Auth/guest-login", R"({"DeviceId":")" + device + "\"}",
                {{"Authorization", std::string("Bearer ") + kSecret}}, source);
  }

  Answer userinfo(const std::string& token) {
    return send("GET", kSso + "userinfo", {{"Authorization", "Bearer " + token}});
  }

  // A registered account "+84901234567" / "demo@example.com" with password "first-pw".
  void registerDemo() {
    ASSERT_EQ(requestRegisterOtp("+84901234567").status, 200);
    ASSERT_EQ(registerAccount("\"email\":\"Demo@Example.com\",\"phone\":\"+84901234567\","
                              "\"password\":\"first-pw\",\"RePassword\":\"first-pw\","
                              "\"verificationType\":\"1\",\"otp\":\"" +
                              lastOtp("+84901234567") + "\"")
                  .status,
              201);
  }

  static std::string* certDir;
  std::atomic<int64_t> clockSeconds{1000};
  std::mutex logMutex;
  std::vector<std::string> logLines;
  std::unique_ptr<LocalServer> server;
  std::unique_ptr<BoundedServer> http;
  std::thread listener;
  int port = 0;
  std::vector<std::string> developers;  // the accounts floodBesideTheDeveloper registered
};

std::string* LocalServerTest::certDir = nullptr;

TEST_F(LocalServerTest, RegisterSignInChangePasswordAndSignOut) {
  start();
  registerDemo();

  Answer session = login("demo@example.com", "first-pw");  // e-mail matched without case
  ASSERT_EQ(session.status, 200) << session.body;
  const std::string access = session.member("access_token");
  const std::string refresh = session.member("refresh_token");
  EXPECT_EQ(access.size(), 64u);
  EXPECT_NE(access, refresh);
  EXPECT_EQ(session.member("token_type"), "Bearer");

  Answer profile = userinfo(access);
  ASSERT_EQ(profile.status, 200);
  EXPECT_EQ(profile.member("name"), "Trần Thị Demo");
  EXPECT_EQ(profile.member("email"), "demo@example.com");
  EXPECT_EQ(profile.member("birthdate"), "1994-03-07");

  Answer older = login("+84901234567", "first-pw");
  ASSERT_EQ(older.status, 200);
  EXPECT_EQ(post(kApi + "user/reset-password",
                 R"({"NewPassword":"second-pw","ReNewPassword":"second-pw"})",
                 {{"Authorization", "Bearer " + access}})
                .status,
            200);
  EXPECT_EQ(login("+84901234567", "first-pw").status, 400);
  EXPECT_EQ(userinfo(older.member("access_token")).status, 401);  // other sessions ended
  EXPECT_EQ(userinfo(access).status, 200);                        // the changing one stays

  const std::string form = logoutForm("talvixid-sample", kSecret, refresh);
  EXPECT_EQ(send("POST", kSso + "logout", {}, form, "application/x-www-form-urlencoded").status,
            200);
  EXPECT_EQ(userinfo(access).status, 401);
  EXPECT_EQ(send("POST", kSso + "logout", {}, form, "application/x-www-form-urlencoded").status,
            400);

  // The console shows requests and one-time passwords, never tokens, passwords or the secret.
  for (const std::string& line : log()) {
    for (const std::string& secret : {access, refresh, std::string("first-pw"),
                                      std::string("second-pw"), std::string(kSecret)}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST_F(LocalServerTest, OneTimePasswordsSignInAndRecover) {
  start();
  registerDemo();
  const httplib::Headers secret{{"Authorization", std::string("Bearer ") + kSecret}};

  ASSERT_EQ(post(kApi + "request-otp", R"({"PhoneOrEmail":"+84901234567"})", secret).status, 200);
  Answer signedIn = post(kApi + "auth/verify-otp", R"({"PhoneOrEmail":"+84901234567","Otp":")" +
                                                       lastOtp("+84901234567") + "\"}");
  ASSERT_EQ(signedIn.status, 200);
  EXPECT_EQ(userinfo(signedIn.member("access_token")).status, 200);

  // Recovery needs no client secret; the password is spent once.
  ASSERT_EQ(post(kApi + "auth/request-otp", R"({"PhoneOrEmail":"demo@example.com"})").status, 200);
  const std::string verify =
      R"({"PhoneOrEmail":"demo@example.com","Otp":")" + lastOtp("demo@example.com") + "\"}";
  EXPECT_EQ(post(kApi + "auth/verify-otp", verify).status, 200);
  EXPECT_EQ(post(kApi + "auth/verify-otp", verify).member("error_code"), "otp_not_found");

  EXPECT_EQ(post(kApi + "auth/request-otp", R"({"PhoneOrEmail":"nobody@example.com"})").status,
            404);
  EXPECT_EQ(requestRegisterOtp("+84901234567").status, 409);  // already registered
}

TEST_F(LocalServerTest, OneTimePasswordsExpireAndBoundAttempts) {
  ServerSettings settings;
  settings.store.otpTtl = Seconds(300);
  settings.store.otpAttempts = 3;
  start(settings);
  const std::string address = "+84909999999";
  auto registerWith = [&](const std::string& otp) {
    return registerAccount(R"("email":"","phone":")" + address +
                           R"(","password":"pw-123456","RePassword":"pw-123456",)"
                           R"("verificationType":"1","otp":")" +
                           otp + "\"");
  };

  ASSERT_EQ(requestRegisterOtp(address).status, 200);
  clockSeconds += 301;
  EXPECT_EQ(registerWith(lastOtp(address)).member("error_code"), "otp_expired");

  ASSERT_EQ(requestRegisterOtp(address).status, 200);
  const std::string right = lastOtp(address);
  const std::string wrong = right == "000000" ? "000001" : "000000";
  EXPECT_EQ(registerWith(wrong).member("error_code"), "invalid_otp");
  EXPECT_EQ(registerWith(wrong).member("error_code"), "invalid_otp");
  EXPECT_EQ(registerWith(wrong).status, 429);
  EXPECT_EQ(registerWith(right).status, 429);  // exhausted: the right one no longer helps

  ASSERT_EQ(requestRegisterOtp(address).status, 200);  // a new one starts afresh
  EXPECT_EQ(registerWith(lastOtp(address)).status, 201);
}

TEST_F(LocalServerTest, BoundsOneTimePasswordsIssuedPerAddress) {
  ServerSettings settings;
  settings.store.otpIssues = 3;
  settings.store.otpIssueWindow = Seconds(900);
  start(settings);
  const std::string address = "+84908888888";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(requestRegisterOtp(address).status, 200);
    clockSeconds += 100;
  }
  const std::string before = lastOtp(address);
  Answer refused = requestRegisterOtp(address);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.member("error_code"), "too_many_requests");
  EXPECT_FALSE(refused.member("message").empty());
  EXPECT_EQ(lastOtp(address), before);                        // nothing new was printed
  EXPECT_EQ(requestRegisterOtp("+84907777777").status, 200);  // other addresses are not held up

  clockSeconds += 600;  // the first one leaves the 15-minute window, the other two do not
  EXPECT_EQ(requestRegisterOtp(address).status, 200);
  EXPECT_EQ(requestRegisterOtp(address).status, 429);
}

TEST_F(LocalServerTest, TokensExpire) {
  ServerSettings settings;
  settings.store.accessTokenTtl = Seconds(60);
  settings.store.refreshTokenTtl = Seconds(600);
  start(settings);
  Answer guest = post(kApi + "Auth/guest-login", R"({"DeviceId":"d1","signature":"","ip":""})",
                      {{"Authorization", std::string("Bearer ") + kSecret}});
  ASSERT_EQ(guest.status, 200);
  clockSeconds += 60;
  EXPECT_EQ(userinfo(guest.member("access_token")).status, 401);
  clockSeconds += 540;
  EXPECT_EQ(send("POST", kSso + "logout", {},
                 logoutForm("talvixid-sample", kSecret, guest.member("refresh_token")),
                 "application/x-www-form-urlencoded")
                .member("error_code"),
            "invalid_grant");
}

TEST_F(LocalServerTest, GuestAccountsFollowTheDevice) {
  start();
  const httplib::Headers secret{{"Authorization", std::string("Bearer ") + kSecret}};
  auto guest = [&](const char* device) {
    return post(kApi + "Auth/guest-login",
                std::string(R"({"DeviceId":")") + device + R"(","signature":"s","ip":"1.2.3.4"})",
                secret);
  };
  Answer first = guest("device-a");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(guest("device-a").member("user_id"), first.member("user_id"));
  EXPECT_NE(guest("device-b").member("user_id"), first.member("user_id"));
  EXPECT_EQ(
      post(kApi + "user/reset-password", R"({"NewPassword":"abcdefg","ReNewPassword":"abcdefg"})",
           {{"Authorization", "Bearer " + first.member("access_token")}})
          .member("error_code"),
      "guest_account");
}

// What a buggy or hostile client may send: each gets a JSON refusal with a fitting status.
TEST_F(LocalServerTest, RefusesBadRequestsWithJson) {
  start();
  registerDemo();
  const std::string bearer = std::string("Bearer ") + kSecret;
  const std::string form = "application/x-www-form-urlencoded";
  const std::string okRegister =
      R"("email":"new@example.com","phone":"","password":"pw-123456","RePassword":"pw-123456","verificationType":"0")";
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    std::string body;
    std::string type;
    int status;
    const char* code;
  };
  const std::string registerPrefix =
      R"({"fullName":"N","birthDay":"","birthMonth":"","birthYear":"",)";
  const httplib::Headers reg{{"Game-Code", "kzrn4"}, {"Platform", "android"}};
  // One case per row reads better than one member per line.
  // clang-format off
  const Case cases[] = {
      {"unknown path", "GET", "/user.api/nothing", {}, "", "", 404, "not_found"},
      {"wrong method", "GET", kApi + "Auth/login", {}, "", "", 404, "not_found"},
      {"body over 64 KiB", "POST", kApi + "Auth/login", {{"Game-Code", "kzrn4"}},
       std::string(kMaxBodyBytes + 1, 'x'), "application/json", 413, "payload_too_large"},
      {"malformed JSON", "POST", kApi + "Auth/login", {{"Game-Code", "kzrn4"}}, R"({"username":)",
       "application/json", 400, "invalid_json"},
      {"JSON but not an object", "POST", kApi + "auth/verify-otp", {}, "[1,2]", "application/json",
       400, "invalid_json"},
      {"duplicate members", "POST", kApi + "auth/verify-otp", {},
       R"({"PhoneOrEmail":"a","PhoneOrEmail":"b","Otp":"1"})", "application/json", 400, "invalid_json"},
      {"missing member", "POST", kApi + "Auth/login", {{"Game-Code", "kzrn4"}},
       R"({"username":"x"})", "application/json", 400, "invalid_request"},
      {"member of the wrong type", "POST", kApi + "auth/verify-otp", {},
       R"({"PhoneOrEmail":"a","Otp":123456})", "application/json", 400, "invalid_request"},
      {"optional member of the wrong type", "POST", kApi + "Auth/login", {{"Game-Code", "kzrn4"}},
       R"({"username":"x","password":"y","ip":[]})", "application/json", 400, "invalid_request"},
      {"wrong password", "POST", kApi + "Auth/login", {{"Game-Code", "kzrn4"}},
       R"({"username":"+84901234567","password":"nope"})", "application/json", 400,
       "invalid_credentials"},
      {"unknown user", "POST", kApi + "Auth/login", {{"Game-Code", "kzrn4"}},
       R"({"username":"ghost@example.com","password":"first-pw"})", "application/json", 400,
       "invalid_credentials"},
      {"login without Game-Code", "POST", kApi + "Auth/login", {},
       R"({"username":"+84901234567","password":"first-pw"})", "application/json", 403,
       "invalid_game_code"},
      {"register with another Game-Code", "POST", kApi + "user/register-otp",
       {{"Game-Code", "other"}, {"Platform", "android"}}, registerPrefix + okRegister + "}",
       "application/json", 403, "invalid_game_code"},
      {"register from another Platform", "POST", kApi + "user/register-otp",
       {{"Game-Code", "kzrn4"}, {"Platform", "web"}}, registerPrefix + okRegister + "}",
       "application/json", 403, "invalid_platform"},
      {"register with differing passwords", "POST", kApi + "user/register-otp", reg,
       registerPrefix +
           R"("email":"new@example.com","phone":"","password":"pw-123456","RePassword":"pw-654321","verificationType":"0"})",
       "application/json", 400, "password_mismatch"},
      {"register with an unknown verificationType", "POST", kApi + "user/register-otp", reg,
       registerPrefix +
           R"("email":"new@example.com","phone":"","password":"pw-123456","RePassword":"pw-123456","verificationType":"9"})",
       "application/json", 400, "invalid_verification_type"},
      {"register by phone without an otp", "POST", kApi + "user/register-otp", reg,
       registerPrefix +
           R"("email":"","phone":"+84900000001","password":"pw-123456","RePassword":"pw-123456","verificationType":"1"})",
       "application/json", 400, "otp_required"},
      {"register a taken e-mail", "POST", kApi + "user/register-otp", reg,
       registerPrefix +
           R"("email":"DEMO@example.com","phone":"","password":"pw-123456","RePassword":"pw-123456","verificationType":"0"})",
       "application/json", 409, "account_exists"},
      {"request-otp with a wrong secret", "POST", kApi + "request-otp",
       {{"Authorization", "Bearer wrong"}}, R"({"PhoneOrEmail":"+84901234567"})",
       "application/json", 401, "invalid_client"},
      {"request-otp-register without a secret", "POST", kApi + "auth/request-otp-register", {},
       R"({"phoneOrEmail":"+84900000002"})", "application/json", 401, "invalid_client"},
      {"request-otp-register for a non-address", "POST", kApi + "auth/request-otp-register",
       {{"Authorization", bearer}}, R"({"phoneOrEmail":"hello"})", "application/json", 400,
       "invalid_address"},
      {"guest login with a prefix of the secret", "POST", kApi + "Auth/guest-login",
       {{"Authorization", bearer.substr(0, bearer.size() - 1)}}, R"({"DeviceId":"d"})",
       "application/json", 401, "invalid_client"},
      {"guest login without a device", "POST", kApi + "Auth/guest-login", {{"Authorization", bearer}},
       R"({"DeviceId":""})", "application/json", 400, "invalid_request"},
      {"verify with nothing pending", "POST", kApi + "auth/verify-otp", {},
       R"({"PhoneOrEmail":"+84901234567","Otp":"123456"})", "application/json", 400, "otp_not_found"},
      {"userinfo without a token", "GET", kSso + "userinfo", {}, "", "", 401, "invalid_token"},
      {"reset-password without a token", "POST", kApi + "user/reset-password", {},
       R"({"NewPassword":"abcdefg","ReNewPassword":"abcdefg"})", "application/json", 401,
       "invalid_token"},
      {"reset-password with a bad token and a weak password", "POST", kApi + "user/reset-password",
       {{"Authorization", "Bearer nope"}}, R"({"NewPassword":"a","ReNewPassword":"a"})",
       "application/json", 401, "invalid_token"},
      {"reset-password with a bad token and differing passwords", "POST",
       kApi + "user/reset-password", {{"Authorization", "Bearer nope"}},
       R"({"NewPassword":"abcdefg","ReNewPassword":"gfedcba"})", "application/json", 401,
       "invalid_token"},
      {"reset-password without a token and with malformed JSON", "POST",
       kApi + "user/reset-password", {}, R"({"NewPassword":)", "application/json", 401,
       "invalid_token"},
      {"logout with a wrong secret", "POST", kSso + "logout", {},
       logoutForm("talvixid-sample", "wrong", "r"), form, 401, "invalid_client"},
      {"logout with a wrong client id", "POST", kSso + "logout", {},
       logoutForm("other", kSecret, "r"), form, 401, "invalid_client"},
      {"logout without a refresh token", "POST", kSso + "logout", {},
       logoutForm("talvixid-sample", kSecret, ""), form, 400, "invalid_request"},
      {"logout as JSON", "POST", kSso + "logout", {}, "{}", "application/json", 400,
       "invalid_request"},
      {"a name over 256 bytes", "POST", kApi + "user/register-otp", reg,
       R"({"fullName":")" + std::string(257, 'n') + R"(","birthDay":"","birthMonth":"","birthYear":"",)" +
           okRegister + "}", "application/json", 400, "field_too_long"},
      {"an e-mail address over 254 bytes", "POST", kApi + "user/register-otp", reg,
       registerPrefix + R"("email":")" + std::string(243, 'e') + R"(@example.com","phone":"","password":"pw-123456","RePassword":"pw-123456","verificationType":"0"})",
       "application/json", 400, "field_too_long"},
      {"a password over 1024 bytes", "POST", kApi + "user/register-otp", reg,
       registerPrefix + R"("email":"new@example.com","phone":"","password":")" + std::string(1025, 'p') +
           R"(","RePassword":"x","verificationType":"0"})", "application/json", 400, "field_too_long"},
      {"a username over 254 bytes", "POST", kApi + "Auth/login", {{"Game-Code", "kzrn4"}},
       R"({"username":")" + std::string(255, 'u') + R"(","password":"y"})", "application/json", 400,
       "field_too_long"},
      {"a device id over 256 bytes", "POST", kApi + "Auth/guest-login", {{"Authorization", bearer}},
       R"({"DeviceId":")" + std::string(257, 'd') + R"("})", "application/json", 400, "field_too_long"},
      {"a recovery address over 254 bytes", "POST", kApi + "auth/request-otp", {},
       R"({"PhoneOrEmail":")" + std::string(255, 'a') + R"("})", "application/json", 400,
       "field_too_long"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = c.method == "GET" ? send("GET", c.path, c.headers)
                                 : send("POST", c.path, c.headers, c.body, c.type.c_str());
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.member("error_code"), c.code) << a.body;
    EXPECT_FALSE(a.member("message").empty()) << a.body;
  }
}

// Control characters in a caller's address could move the cursor or start a forged line on
// the developer's console; they are masked or the address is refused.
TEST_F(LocalServerTest, ConsoleShowsNoControlCharactersFromAddresses) {
  start();
  const std::string bearer = std::string("Bearer ") + kSecret;
  for (const char* address : {R"(esc\u001b[2K@example.com)", R"(vt\u000bforged@example.com)",
                              R"(del\u007f@example.com)", R"(cr\rOTP for x@example.com)"}) {
    SCOPED_TRACE(address);
    Answer a =
        post(kApi + "auth/request-otp-register",
             std::string(R"({"phoneOrEmail":")") + address + "\"}", {{"Authorization", bearer}});
    EXPECT_TRUE(a.status == 200 || a.member("error_code") == "invalid_address") << a.body;
  }
  const std::vector<std::string> lines = log();
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](unsigned char c) {
      return c < 0x20 || c == 0x7f;
    })) << line;
  }
  for (const char* masked : {"OTP for esc?[2K@example.com: ", "OTP for vt?forged@example.com: "}) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [masked](const std::string& line) {
      return line.rfind(masked, 0) == 0;
    })) << masked;
  }
}

// A "Range" header is ignored: every answer is the whole JSON body, as without it.
TEST_F(LocalServerTest, IgnoresRangeHeaders) {
  ServerSettings settings;
  settings.maintenance = {{"10.0.0.1", "Bảo trì"}};
  start(settings);
  struct Request {
    const char* name;
    std::string method, path;
  };
  const Request requests[] = {
      {"refusal", "POST", kApi + "auth/verify-otp"},
      {"maintenance list", "GET", kMaintenancePath},
      {"unknown path", "GET", "/user.api/nothing"},
  };
  for (const Request& r : requests) {
    const Answer whole = send(r.method, r.path, {}, "{}");
    ASSERT_GT(whole.body.size(), 8u) << r.name;
    for (const char* range : {"bytes=0-3", "bytes=-3", "bytes=1000-2000", "bytes=0-1,3-4"}) {
      SCOPED_TRACE(std::string(r.name) + ", " + range);
      Answer a = send(r.method, r.path, {{"Range", range}}, "{}");
      EXPECT_EQ(a.status, whole.status);
      EXPECT_EQ(a.body, whole.body);
    }
    // A header httplib cannot parse is refused before any route runs, but still whole.
    SCOPED_TRACE(std::string(r.name) + ", unparseable range");
    Answer a = send(r.method, r.path, {{"Range", "bytes=0-3,5-1"}}, "{}");
    EXPECT_EQ(a.status, 416);
    EXPECT_EQ(a.body,
              R"({"error_code":"range_not_satisfiable","message":"The range cannot be served"})");
  }
}

TEST_F(LocalServerTest, ServesTheMaintenanceList) {
  const std::string file = *certDir + "/maintenance.json";
  { std::ofstream(file) << R"([{"ip":"10.0.0.2","bao_tri":false,"thong_bao":"ok"}])"; }
  ServerSettings settings;
  settings.maintenance = {{"10.0.0.1", "Bảo trì"}};
  settings.maintenanceFile = file;
  start(settings);
  Answer list = send("GET", kMaintenancePath, {});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, R"([{"ip":"10.0.0.1","bao_tri":true,"thong_bao":"Bảo trì"},)"
                       R"({"ip":"10.0.0.2","bao_tri":false,"thong_bao":"ok"}])");

  { std::ofstream(file) << "{\"not\":\"a list\"}"; }
  Answer broken = send("GET", kMaintenancePath, {});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.member("error_code"), "maintenance_list_unreadable");

  std::string error;
  EXPECT_FALSE(readMaintenanceFile(file, &error));
  EXPECT_EQ(error, "the root is not a JSON array");
  EXPECT_FALSE(readMaintenanceFile(file + ".missing", &error));
}

// A chunked body is counted as it arrives: refused once past the limit, long before the client
// has sent it all, without the server holding it, and the connection ends.
TEST_F(LocalServerTest, RefusesAChunkedBodyOverTheLimitAsItArrives) {
  start();
  const long before = residentKiB();
  RawClient client(port);
  ASSERT_TRUE(client.ok() && client.handshake());
  ASSERT_TRUE(client.send("POST " + kApi +
                          "Auth/login HTTP/1.1\r\nHost: x\r\nGame-Code: kzrn4\r\n"
                          "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
  const size_t sent = client.sendUntilAnswered(chunk, 256u << 20);
  bool closed = false;
  const std::string answer = client.readUntilClosed(milliseconds(5000), &closed);
  // The socket buffers take a few MiB before the server has even looked.
  EXPECT_LT(sent, 32u << 20) << "the server kept reading";
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(answer.find(R"("error_code":"payload_too_large")"), std::string::npos);
  EXPECT_TRUE(closed);
  // Generous: holding the body would take hundreds of MiB.
  EXPECT_LT(residentKiB() - before, 64 * 1024);
  EXPECT_EQ(send("GET", kMaintenancePath, {}).status, 200);
}

// Every way of sending a body that the routes do not take is refused without reading it, and
// the connection then ends, so that the unread bytes are never parsed as a request.
TEST_F(LocalServerTest, RefusesUnreadBodiesAndEndsTheConnection) {
  start();
  const std::string login =
      "POST " + kApi + "Auth/login HTTP/1.1\r\nHost: x\r\nGame-Code: kzrn4\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status;  // the status line's start
    const char* code;    // "error_code", or "" for a success
  };
  const Case cases[] = {
      {"declared length over the limit", login + "Content-Length: 1000000000\r\n\r\n{",
       "HTTP/1.1 413 ", "payload_too_large"},
      {"100-continue for a body over the limit",
       login + "Expect: 100-continue\r\nContent-Length: 70000\r\n\r\n", "HTTP/1.1 413 ",
       "payload_too_large"},
      {"length that is no number", login + "Content-Length: 12x\r\n\r\n{}", "HTTP/1.1 400 ",
       "bad_request"},
      {"malformed chunk", login + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 ", "bad_request"},
      {"multipart body",
       login + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 4\r\n\r\n--b-",
       "HTTP/1.1 415 ", "unsupported_media_type"},
      {"PUT",
       "PUT " + kApi + "Auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 405 ", "method_not_allowed"},
      {"DELETE", "DELETE /maintenance.json HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 405 ", "method_not_allowed"},
      {"GET with a chunked body",
       std::string("GET ") + kMaintenancePath +
           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 200 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string answer = sendRaw(c.request, &closed);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 300);
    EXPECT_TRUE(closed);
    if (*c.code) {
      EXPECT_NE(answer.find(std::string(R"("error_code":")") + c.code + "\""), std::string::npos)
          << answer;
    }
  }
  // A request that never ends its headers is refused, and the rest of it is never read.
  RawClient endless(port);
  ASSERT_TRUE(endless.ok() && endless.handshake());
  ASSERT_TRUE(endless.send("GET / HTTP/1.1\r\n"));
  const std::string header = "X-Filler: " + std::string(4000, 'a') + "\r\n";
  const size_t sent = endless.sendUntilAnswered(header, 256u << 20);
  bool closed = false;
  endless.readUntilClosed(milliseconds(5000), &closed);

  EXPECT_TRUE(closed);
  EXPECT_LT(sent, 32u << 20);
}

// A client that asked to close and is still writing a body the server refused unread (as
// httplib's client does with a Content-Length over the limit) can finish writing it, so that it
// goes on to read the answer: a close with the body unread would reset the connection and fail
// the client's next write.
TEST_F(LocalServerTest, LingersAfterARefusalUntilTheClientHasSentItsBody) {
  start();
  RawClient client(port);
  ASSERT_TRUE(client.ok() && client.handshake());
  const size_t length = kMaxBodyBytes + 1;
  ASSERT_TRUE(client.send("POST " + kApi +
                          "Auth/login HTTP/1.1\r\nHost: x\r\nGame-Code: kzrn4\r\n"
                          "Connection: close\r\nContent-Type: application/json\r\n"
                          "Content-Length: " +
                          std::to_string(length) + "\r\n\r\n" + std::string(1024, 'x')));
  bool closed = false;
  const std::string answer = client.readUntilClosed(milliseconds(5000), &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"("error_code":"payload_too_large")"), std::string::npos);
  EXPECT_TRUE(closed);
  // The rest of the body, in pieces, as a client busy elsewhere would send it.
  const std::string piece(16 * 1024, 'x');
  for (size_t sent = 1024; sent < length; sent += piece.size()) {
    ASSERT_TRUE(client.send(piece.substr(0, length - sent))) << "reset after " << sent << " bytes";
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// Lingering is bounded: a client that goes on sending after its answer, each byte well within
// the idle time-out, is cut off once the total time-out has passed.
TEST_F(LocalServerTest, LingeringEndsAfterItsTimeOut) {
  ConnectionLimits limits;
  limits.lingerIdleTimeout = milliseconds(1000);
  limits.lingerTimeout = milliseconds(1500);
  start(ServerSettings(), limits);
  RawClient client(port);
  ASSERT_TRUE(client.ok() && client.handshake());
  ASSERT_TRUE(client.send("POST " + kApi +
                          "Auth/login HTTP/1.1\r\nHost: x\r\nGame-Code: kzrn4\r\n"
                          "Content-Length: 1000000000\r\n\r\n{"));
  bool closed = false;
  EXPECT_EQ(client.readUntilClosed(milliseconds(5000), &closed).rfind("HTTP/1.1 413 ", 0), 0u);
  const SteadyClock::time_point start = SteadyClock::now();
  bool cutOff = false;
  while (!cutOff && SteadyClock::now() - start < std::chrono::seconds(10)) {
    cutOff = !client.send("x");
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(cutOff);
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(6));
}

// Clients that hold connections without finishing a request, from one address, beside a normal
// client from another: the normal one keeps its answers, the others are cut off in time.
TEST_F(LocalServerTest, SlowAndIdleClientsDoNotStarveOthers) {
  // No deadline frees the abusers' connections while the normal client asks: an answer that
  // had to wait for one would wait a minute, far past the client's 5 s, whatever the machine.
  ConnectionLimits limits;
  limits.perAddress = 4;
  limits.workers = 8;
  limits.handshakeTimeout = limits.idleTimeout = limits.requestTimeout = milliseconds(60000);
  start(ServerSettings(), limits);

  const std::string abuser = "127.0.0.9";
  std::atomic<bool> abusing{true};
  std::vector<std::thread> abusers;
  for (int i = 0; i < 6; ++i) {
    // Idle: connect, never start TLS, reconnect when dropped.
    abusers.emplace_back([&] {
      while (abusing) {
        RawClient idle(port, abuser);
        bool closed = false;
        while (abusing && !closed) idle.readUntilClosed(milliseconds(100), &closed);
      }
    });
    // Slow: a header byte every 300 ms.
    abusers.emplace_back([&] {
      while (abusing) {
        RawClient slow(port, abuser);
        if (!slow.handshake()) continue;
        for (char c :
             std::string("GET /maintenance.json HTTP/1.1\r\nX-Slow: ") + std::string(100, 'a')) {
          if (!abusing || !slow.send(std::string(1, c))) break;
          std::this_thread::sleep_for(milliseconds(300));
        }
      }
    });
  }
  EXPECT_TRUE(awaitConnections([](const ConnectionCounts& c) { return c.total() >= 4; }));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(send("GET", kMaintenancePath, {}).status, 200) << "request " << i;
    std::this_thread::sleep_for(milliseconds(250));
  }
  abusing = false;
  for (std::thread& t : abusers) t.join();
  const std::vector<std::string> lines = log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind("refused a connection from " + abuser + ": it already has 4 open", 0) == 0;
  }));

  // Cut off in time, on a server whose handshakes may take what a busy machine needs: a
  // connection that never sends a request, and one whose request never ends though it keeps
  // dripping. (One that never starts TLS: DeadlinesCloseWaitingConnections.)
  stop();
  limits.idleTimeout = milliseconds(1000);
  limits.requestTimeout = milliseconds(2000);
  start(ServerSettings(), limits);
  RawClient silent(port, abuser);
  RawClient dripping(port, abuser);
  ASSERT_TRUE(silent.handshake() && dripping.handshake());
  ASSERT_TRUE(dripping.send("GET /maintenance.json HTTP/1.1\r\n"));
  std::thread drip([&dripping] {
    for (int i = 0; i < 40 && dripping.send("X"); ++i)
      std::this_thread::sleep_for(milliseconds(200));
  });
  bool closed = false;
  silent.readUntilClosed(milliseconds(5000), &closed);
  EXPECT_TRUE(closed);
  drip.join();
  closed = false;
  dripping.readUntilClosed(milliseconds(1000), &closed);
  EXPECT_TRUE(closed) << "a request that dripped for 8 s was still read";
}

const std::string kGetMaintenance =
    std::string("GET ") + kMaintenancePath + " HTTP/1.1\r\nHost: x\r\n\r\n";

// A keep-alive connection from `source` that has had one answer and stays open.
std::unique_ptr<RawClient> keptAlive(int port, const std::string& source) {
  auto client = std::make_unique<RawClient>(port, source);
  EXPECT_TRUE(client->ok() && client->handshake());
  EXPECT_TRUE(client->send(kGetMaintenance));
  EXPECT_EQ(client->readAnswer(milliseconds(10000)).rfind("HTTP/1.1 200 ", 0), 0u);
  return client;
}

// Connections that wait (handshakes never started, keep-alive ones between requests, requests
// whose headers or bodies have not all come) hold no worker: with two workers and sixteen such
// connections, other clients are served, and the waiting ones still are when they go on.
TEST_F(LocalServerTest, WaitingConnectionsHoldNoWorker) {
  ConnectionLimits limits;
  limits.workers = 2;
  limits.handshakeTimeout = limits.idleTimeout = limits.requestTimeout = milliseconds(60000);
  start(ServerSettings(), limits);
  std::vector<std::unique_ptr<RawClient>> idle, silent, partial;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(keptAlive(port, "127.0.0.11"));
    silent.push_back(std::make_unique<RawClient>(port, "127.0.0.12"));
  }
  for (int i = 0; i < 2; ++i) {
    partial.push_back(std::make_unique<RawClient>(port, "127.0.0.13"));
    ASSERT_TRUE(partial.back()->handshake());
    ASSERT_TRUE(partial.back()->send("GET /maintenance.json HTTP/1.1\r\nX-Part: "));
  }
  // Whole headers, then part of a body: by its length, and chunked.
  const std::string login =
      "POST " + kApi + "Auth/login HTTP/1.1\r\nHost: x\r\nGame-Code: kzrn4\r\n";
  const std::string body = R"({"username":"nobody@example.com","password":"pw-123456","ip":""})";
  struct Body {
    std::string head, sent, rest;
  };
  std::ostringstream chunks;
  chunks << std::hex << body.size() - 10 << "\r\n" << body.substr(10) << "\r\n0\r\n\r\n";
  const Body bodies[] = {
      {login + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n", body.substr(0, 10),
       body.substr(10)},
      {login + "Expect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n",
       "", body},
      {login + "Transfer-Encoding: chunked\r\n\r\n", "a\r\n" + body.substr(0, 10) + "\r\n",
       chunks.str()},
  };
  std::vector<std::unique_ptr<RawClient>> slowBodies;
  for (int i = 0; i < 2; ++i) {
    for (const Body& b : bodies) {
      slowBodies.push_back(std::make_unique<RawClient>(port, "127.0.0.14"));
      ASSERT_TRUE(slowBodies.back()->handshake());
      ASSERT_TRUE(slowBodies.back()->send(b.head + b.sent));
    }
  }
  ASSERT_TRUE(awaitConnections([](const ConnectionCounts& c) {
    return c.idle == 4 && c.handshaking == 4 && c.reading == 8;
  }));

  for (int i = 0; i < 3; ++i) EXPECT_EQ(send("GET", kMaintenancePath, {}).status, 200);
  for (auto& client : idle) {
    ASSERT_TRUE(client->send(kGetMaintenance));
    EXPECT_EQ(client->readAnswer(milliseconds(10000)).rfind("HTTP/1.1 200 ", 0), 0u);
  }
  for (auto& client : partial) {
    ASSERT_TRUE(client->send("1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client->readAnswer(milliseconds(10000)).rfind("HTTP/1.1 200 ", 0), 0u);
  }
  for (size_t i = 0; i < slowBodies.size(); ++i) {
    ASSERT_TRUE(slowBodies[i]->send(bodies[i % 3].rest));
    std::string answer = slowBodies[i]->readAnswer(milliseconds(10000));
    if (answer.rfind("HTTP/1.1 100 ", 0) == 0)
      answer = slowBodies[i]->readAnswer(milliseconds(10000));
    // The body was read whole: the unknown account's answer.
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 ", 0), 0u) << i << ": " << answer;
    EXPECT_NE(answer.find(R"("error_code":"invalid_credentials")"), std::string::npos) << answer;
  }
  for (auto& client : silent) EXPECT_TRUE(client->handshake());
}

// At the connection budget a new connection closes the keep-alive connection idle longest,
// then the oldest handshake in progress; when every connection is busy it is refused.
TEST_F(LocalServerTest, TheConnectionBudgetClosesIdleConnectionsFirst) {
  ConnectionLimits limits;
  limits.maxConnections = 3;
  limits.handshakeTimeout = limits.idleTimeout = limits.requestTimeout = milliseconds(60000);
  start(ServerSettings(), limits);
  auto settled = [this](size_t handshaking, size_t idle, size_t reading) {
    return awaitConnections([=](const ConnectionCounts& c) {
      return c.handshaking == handshaking && c.idle == idle && c.reading == reading &&
             c.total() == handshaking + idle + reading;
    });
  };
  auto closedSoon = [](RawClient& client) {
    bool closed = false;
    client.readUntilClosed(milliseconds(10000), &closed);
    return closed;
  };
  auto readingHeaders = [this](const char* source) {
    auto client = std::make_unique<RawClient>(port, source);
    EXPECT_TRUE(client->handshake());
    EXPECT_TRUE(client->send("GET /maintenance.json HTTP/1.1\r\n"));
    return client;
  };

  RawClient handshaking(port, "127.0.0.21");
  ASSERT_TRUE(handshaking.ok());
  std::unique_ptr<RawClient> older = keptAlive(port, "127.0.0.22");
  // A worker marks a connection idle just after it has written the answer, which the client
  // may read first: the newer one is opened only once the older one is idle, so that a
  // worker preempted there cannot make the older look the newer.
  ASSERT_TRUE(settled(1, 1, 0));
  std::unique_ptr<RawClient> newer = keptAlive(port, "127.0.0.23");
  ASSERT_TRUE(settled(1, 2, 0));
  EXPECT_EQ(send("GET", kMaintenancePath, {}).status, 200);
  EXPECT_TRUE(closedSoon(*older));
  EXPECT_TRUE(logged("closed an idle keep-alive connection from 127.0.0.22 to make room"));
  ASSERT_TRUE(settled(1, 1, 0));
  ASSERT_TRUE(newer->send(kGetMaintenance));  // the newer one was left alone
  EXPECT_EQ(newer->readAnswer(milliseconds(10000)).rfind("HTTP/1.1 200 ", 0), 0u);

  // No idle one left: the oldest handshake goes.
  ASSERT_TRUE(newer->send("GET /maintenance.json HTTP/1.1\r\n"));
  RawClient youngerHandshake(port, "127.0.0.24");
  ASSERT_TRUE(settled(2, 0, 1));
  EXPECT_EQ(send("GET", kMaintenancePath, {}).status, 200);
  EXPECT_TRUE(closedSoon(handshaking));
  EXPECT_TRUE(logged("closed a connection still in its TLS handshake from 127.0.0.21"));
  ASSERT_TRUE(settled(1, 0, 1));
  ASSERT_TRUE(youngerHandshake.handshake());

  // Three requests still arriving: nothing can give way.
  ASSERT_TRUE(youngerHandshake.send("GET /maintenance.json HTTP/1.1\r\n"));
  std::unique_ptr<RawClient> third = readingHeaders("127.0.0.25");
  ASSERT_TRUE(settled(0, 0, 3));
  RawClient refused(port, "127.0.0.26");
  EXPECT_FALSE(refused.handshake());
  EXPECT_TRUE(logged("refused a connection from 127.0.0.26: 3 connections are open, all of them"));
  ASSERT_TRUE(settled(0, 0, 3));
}

// A connection that waits past its deadline is closed: a handshake never started, a keep-alive
// connection that sends no next request, a request whose headers never end. Each case has a
// server of its own where only its deadline is short, so that a handshake or a request slowed
// by a busy machine never meets a deadline meant for another case.
TEST_F(LocalServerTest, DeadlinesCloseWaitingConnections) {
  struct Case {
    const char* name;
    milliseconds ConnectionLimits::*deadline;
    milliseconds length;
    std::function<std::unique_ptr<RawClient>()> wait;
    std::string note;  // the console line, "" when none is checked
  };
  const Case cases[] = {
      {"no TLS handshake", &ConnectionLimits::handshakeTimeout, milliseconds(200),
       [this] { return std::make_unique<RawClient>(port, "127.0.0.31"); },
       "closed a connection from 127.0.0.31: no TLS handshake within 200 ms"},
      {"no next request", &ConnectionLimits::idleTimeout, milliseconds(200),
       [this] { return keptAlive(port, "127.0.0.32"); }, ""},
      {"headers that never end", &ConnectionLimits::requestTimeout, milliseconds(300),
       [this] {
         auto partial = std::make_unique<RawClient>(port, "127.0.0.33");
         EXPECT_TRUE(partial->handshake());
         EXPECT_TRUE(partial->send("GET /maintenance.json HTTP/1.1\r\nHost: x\r\n"));
         return partial;
       },
       "closed a connection from 127.0.0.33: a request took more than 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits;
    limits.handshakeTimeout = limits.idleTimeout = limits.requestTimeout = milliseconds(60000);
    limits.*c.deadline = c.length;
    start(ServerSettings(), limits);
    std::unique_ptr<RawClient> client = c.wait();
    bool closed = false;
    client->readUntilClosed(milliseconds(10000), &closed);
    EXPECT_TRUE(closed);
    if (!c.note.empty()) {
      EXPECT_TRUE(logged(c.note));
    }
    EXPECT_TRUE(awaitConnections([](const ConnectionCounts& n) { return n.total() == 0; }));
    stop();
  }
}

// A request whose length could be read two ways (and so end in two places) is refused with 400
// before it is read, and the connection ends: what follows is never taken for a request. A
// repeated Content-Length is refused even with equal values, and a header name with white
// space before its colon, which a proxy may read as another header than this server would.
TEST_F(LocalServerTest, RefusesRequestsWithAmbiguousFraming) {
  using namespace std::string_literals;  // for the cases with a NUL
  start();
  const std::string login =
      "POST " + kApi + "Auth/login HTTP/1.1\r\nHost: x\r\nGame-Code: kzrn4\r\n";
  const std::string smuggled = kGetMaintenance;
  struct Case {
    const char* name;
    std::string request;
    size_t answers;  // the 400 the last of them
  };
  const Case cases[] = {
      {"Content-Length beside Transfer-Encoding",
       login + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 1},
      {"Transfer-Encoding first, names in lower case",
       login + "transfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n0\r\n\r\n" + smuggled, 1},
      {"two differing Content-Lengths",
       login + "Content-Length: 0\r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled,
       1},
      {"a list of differing values", login + "Content-Length: 0, 2\r\n\r\n{}" + smuggled, 1},
      {"the same value twice", login + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 1},
      {"the same value listed twice", login + "Content-Length: 2,2\r\n\r\n{}", 1},
      {"a GET with both",
       "GET /maintenance.json HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       1},
      {"after a request answered on the same connection",
       smuggled + login + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 2},
      {"a space before Content-Length's colon",
       login + "Content-Length : " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled, 1},
      {"a tab before Transfer-Encoding's colon",
       login + "Transfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n" + smuggled, 1},
      {"a folded line", login + "Content-Length: 0\r\n 5\r\n\r\n" + smuggled, 1},
      // A proxy that ends a line at a bare CR, or a C string at a NUL, reads other headers.
      {"a bare CR inside a value",
       login + "X-Note: a\rContent-Length: 0\r\nContent-Type: application/json\r\n\r\n", 1},
      {"a bare CR at a value's end", login + "X-Note: a\r\r\nContent-Length: 0\r\n\r\n", 1},
      {"a NUL inside a value", login + "X-Note: a\0b\r\nContent-Length: 2\r\n\r\n{}"s, 1},
      {"an LF inside a value", login + "X-Note: a\nb\r\nContent-Length: 2\r\n\r\n{}", 1},
      {"a bare CR in the request line", "GET /maintenance.json\rX HTTP/1.1\r\nHost: x\r\n\r\n", 1},
      // chunk-size [ BWS ";" chunk-ext ]: nothing else may follow the digits.
      {"a chunk size with junk after it",
       login + "Transfer-Encoding: chunked\r\n\r\n2 {}\r\n{}\r\n0\r\n\r\n" + smuggled, 1},
      {"a chunk size with a space after it",
       login + "Transfer-Encoding: chunked\r\n\r\n2 \r\n{}\r\n0\r\n\r\n" + smuggled, 1},
      {"a chunk size with a bare CR after it",
       login + "Transfer-Encoding: chunked\r\n\r\n2\r\r\n{}\r\n0\r\n\r\n" + smuggled, 1},
      {"a chunk size with a NUL after it",
       login + "Transfer-Encoding: chunked\r\n\r\n2\0\r\n{}\r\n0\r\n\r\n"s + smuggled, 1},
      {"a trailer field with a NUL",
       login + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: \0\r\n\r\n"s, 1},
      {"chunked twice in one header",
       login + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, 1},
      {"chunked in two headers",
       login + "Transfer-Encoding: chunked\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       1},
      {"chunked before another coding",
       login + "Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + smuggled, 1},
      {"an empty Transfer-Encoding", login + "Transfer-Encoding: ,\r\n\r\n0\r\n\r\n", 1},
      {"no Host", "GET /maintenance.json HTTP/1.1\r\nAccept: */*\r\n\r\n", 1},
      {"two Hosts", login + "Host: y\r\nContent-Length: 2\r\n\r\n{}", 1},
      {"no Host after a request answered on the same connection",
       smuggled + "GET /maintenance.json HTTP/1.1\r\n\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool closed = false;
    const std::string answer = sendRaw(c.request, &closed);
    EXPECT_TRUE(closed);
    size_t answers = 0;
    for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos;
         at = answer.find("HTTP/1.1 ", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, c.answers) << answer;
    const size_t last = answer.rfind("HTTP/1.1 ");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(answer.compare(last, 13, "HTTP/1.1 400 "), 0) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n", last), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("error_code":"bad_request")", last), std::string::npos) << answer;
  }
  // HTTP/1.0 had no Host header: such a request is served.
  bool closed = false;
  EXPECT_EQ(sendRaw("GET /maintenance.json HTTP/1.0\r\n\r\n", &closed).rfind("HTTP/1.1 200 ", 0),
            0u);
  EXPECT_TRUE(logged("refused a request from 127.0.0.1: its Content-Length is given twice"));
}

// A chunked body is read whole whatever its chunks carry: extensions, and trailer fields (which
// are dropped); the connection then serves its next request.
TEST_F(LocalServerTest, ReadsChunkedBodiesWithExtensionsAndTrailers) {
  start();
  const std::string body =
      R"({"fullName":"Chunked","birthDay":"","birthMonth":"","birthYear":"","email":"c@x.org",)"
      R"("phone":"","password":"pw-123456","RePassword":"pw-123456","verificationType":"0"})";
  std::ostringstream chunked;
  chunked
      << "POST " << kApi
      << "user/register-otp HTTP/1.1\r\nHost: x\r\nGame-Code: kzrn4\r\nPlatform: android\r\n"
         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
      << std::hex << 20 << ";part=1\r\n"
      << body.substr(0, 20) << "\r\n"
      << body.size() - 20 << " \t;last\r\n"  // white space may come before an extension
      << body.substr(20) << "\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n";
  RawClient client(port);
  ASSERT_TRUE(client.ok() && client.handshake() && client.send(chunked.str() + kGetMaintenance));
  const std::string created = client.readAnswer(milliseconds(10000));
  EXPECT_EQ(created.rfind("HTTP/1.1 201 ", 0), 0u) << created;
  EXPECT_EQ(client.readAnswer(milliseconds(10000)).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(login("c@x.org", "pw-123456").status, 200);
}

// The CPU time this thread has used, in microseconds: the work it did, whatever else ran
// meanwhile. Wall time on a busy machine measures the scheduler instead: preemptions that fall
// in step with the alternating logins below make either kind look several times dearer.
double threadCpuMicros() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Work, not speed: the medians of the CPU time of many logins for an existing account (wrong
// password) and for unknown ones are compared with a wide margin. Hashing only for known
// accounts makes them differ a hundredfold.
TEST(IdentityStoreTiming, LoginsCostTheSameForUnknownAccounts) {
  IdentityStore store(StoreSettings(), Clock::now,
                      [](const std::string&, const std::string&, Seconds) {});
  Registration form;
  form.fullName = "Timing";
  form.email = "timing@example.com";
  form.password = form.rePassword = "right-password";
  form.verificationType = kVerifyNone;
  ASSERT_TRUE(store.registerAccount(form, "127.0.0.1").ok());
  auto timeOf = [&store](const std::string& username) {
    const double start = threadCpuMicros();
    EXPECT_EQ(store.passwordLogin(username, "wrong-password", "127.0.0.1").refusal.code,
              "invalid_credentials");
    return threadCpuMicros() - start;
  };
  std::vector<double> known, unknown;
  for (int i = 0; i < 200; ++i) {
    known.push_back(timeOf("timing@example.com"));
    unknown.push_back(timeOf("nobody" + std::to_string(i) + "@example.com"));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double k = median(known), u = median(unknown);
  EXPECT_GT(u, k / 2) << "existing " << k << " us, unknown " << u << " us";
  EXPECT_LT(u, k * 2) << "existing " << k << " us, unknown " << u << " us";
}

bool anyStartsWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&start](const std::string& line) { return line.rfind(start, 0) == 0; });
}

const std::string kOther = "127.0.0.2";  // not where the demo account was registered
const std::string kThird = "127.0.0.3";

TEST_F(LocalServerTest, ThrottlesFailedPasswordsPerAccountAndAddress) {
  ServerSettings settings;
  settings.perAccount = ThrottleSettings{3, Seconds(10), Seconds(900), Seconds(900)};
  settings.perAddress = ThrottleSettings{6, Seconds(10), Seconds(900), Seconds(900)};
  start(settings);
  registerDemo();
  const std::string user = "demo@example.com";

  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(login(user, "wrong-" + std::to_string(i), kOther).status, 400);
  }
  // Four failures, one beyond the free three: locked for 10 s, the right password included.
  Answer locked = login(user, "first-pw", kOther);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.member("error_code"), "too_many_attempts");
  EXPECT_EQ(locked.member("message"), "Too many failed attempts; try again in 10 s");
  EXPECT_EQ(locked.retryAfter, "10");
  clockSeconds += 9;
  EXPECT_EQ(login(user, "first-pw", kOther).status, 429);
  clockSeconds += 1;
  EXPECT_EQ(login(user, "wrong-again", kOther).status, 400);  // released; this one doubles it
  clockSeconds += 10;
  EXPECT_EQ(login(user, "first-pw", kOther).status, 429);
  clockSeconds += 10;
  EXPECT_EQ(login(user, "first-pw", kOther).status, 200);  // a success starts afresh

  // An address counts across the accounts it does not usually use, existing or not: kThird
  // has six failures free, and then it is locked out of them all.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(login("ghost" + std::to_string(i) + "@example.com", "x", kThird).status, 400);
  }
  EXPECT_EQ(login("ghost@example.com", "x", kThird).status, 400);
  EXPECT_EQ(login("other-ghost@example.com", "x", kThird).status, 429);
  EXPECT_EQ(login(user, "first-pw", kThird).status, 429);
  EXPECT_EQ(login(user, "first-pw", kOther).status, 200);  // its usual address now

  const std::vector<std::string> lines = log();
  EXPECT_TRUE(
      anyStartsWith(lines,
                    "too many failed passwords for demo@example.com: 4 in a row, the last from "
                    "127.0.0.2; locked for 10 s"));
  EXPECT_TRUE(anyStartsWith(
      lines, "too many failed passwords from 127.0.0.3: 7 in a row; locked for 10 s"));
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("wrong-"), std::string::npos) << line;
    EXPECT_EQ(line.find("first-pw"), std::string::npos) << line;
  }
}

// Someone guessing from elsewhere, each guess timed to the end of the last lockout, fills only
// the lockout of the addresses that are not the account's usual one: the owner signs in
// throughout, by password from the usual address or by one-time password from anywhere.
TEST_F(LocalServerTest, TheOwnerSignsInWhileOthersGuess) {
  ServerSettings settings;
  settings.perAccount = ThrottleSettings{3, Seconds(10), Seconds(60), Seconds(900)};
  settings.perAddress = ThrottleSettings{6, Seconds(10), Seconds(60), Seconds(900)};
  start(settings);
  registerDemo();  // from 127.0.0.1, its usual address
  const std::string user = "demo@example.com";

  for (int i = 0; i < 12; ++i, clockSeconds += 60) {  // 60 s: the longest lockout
    ASSERT_EQ(login(user, "guess-" + std::to_string(i), kOther).status, 400) << i;
    EXPECT_EQ(login(user, "first-pw").status, 200) << i;
  }

  // The owner's own typos lock only the usual address's side of the account, and never the
  // address: 127.0.0.1 may still try the accounts it does not usually use.
  for (int i = 0; i < 8; ++i) {
    Answer typo = login(user, "typo", "127.0.0.1");
    if (typo.status == 429) clockSeconds += std::stoi(typo.retryAfter);
  }
  EXPECT_EQ(login(user, "first-pw").status, 429);
  EXPECT_EQ(login("nobody@example.com", "x").status, 400);
  EXPECT_TRUE(anyStartsWith(
      log(), "too many failed passwords for demo@example.com from its usual address"));

  // With a one-time password the owner gets in from kOther while it is locked out, and kOther
  // becomes the usual address, where the password then works too.
  clockSeconds += 60;  // the typos' lockout ends
  EXPECT_EQ(login(user, "guess", kOther).status, 400);
  EXPECT_EQ(login(user, "first-pw", kOther).status, 429);
  ASSERT_EQ(
      post(kApi + "auth/request-otp", R"({"PhoneOrEmail":"+84901234567"})", {}, kOther).status,
      200);
  Answer byOtp = post(kApi + "auth/verify-otp",
                      R"({"PhoneOrEmail":"+84901234567","Otp":")" + lastOtp("+84901234567") + "\"}",
                      {}, kOther);
  EXPECT_EQ(byOtp.status, 200) << byOtp.body;
  EXPECT_EQ(login(user, "first-pw", kOther).status, 200);
}

TEST_F(LocalServerTest, AcceptsFieldsAtTheirLimit) {
  start();
  Answer created = post(kApi + "user/register-otp",
                        R"({"fullName":")" + std::string(256, 'n') +
                            R"(","birthDay":"","birthMonth":"","birthYear":"","email":")" +
                            std::string(242, 'e') + R"(@example.com","phone":"","password":")" +
                            std::string(1024, 'p') + R"(","RePassword":")" +
                            std::string(1024, 'p') + R"(","verificationType":"0"})",
                        {{"Game-Code", "kzrn4"}, {"Platform", "android"}});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(guest(std::string(256, 'd')).status, 200);
}

// Registration and guest creation are bounded per client address and time window, and a full
// store removes no account to make room.
TEST_F(LocalServerTest, BoundsAccountCreationPerAddress) {
  ServerSettings settings;
  settings.store.creationsPerAddress = 3;
  settings.store.creationWindow = Seconds(600);
  settings.store.maxAccounts = 5;
  settings.store.maxGuests = 2;
  start(settings);

  for (int i = 0; i < 3; ++i, ++clockSeconds) {
    ASSERT_EQ(registerEmail("flood" + std::to_string(i) + "@example.com", kOther).status, 201);
  }
  Answer tooMany = registerEmail("flood3@example.com", kOther);
  EXPECT_EQ(tooMany.status, 429);
  EXPECT_EQ(tooMany.member("error_code"), "too_many_requests");
  EXPECT_EQ(tooMany.retryAfter, "597");  // when the first of the three leaves the window
  EXPECT_EQ(registerEmail("dev0@example.com").status, 201);  // other addresses go on

  clockSeconds += 600;
  ASSERT_EQ(registerEmail("flood3@example.com", kOther).status, 201);
  EXPECT_EQ(server->counts().accounts, 5u);  // full
  // A full store removes no account to make room, whoever asks.
  for (const std::string& source : {kOther, std::string("127.0.0.1")}) {
    Answer full = registerEmail("late@example.com", source);
    EXPECT_EQ(full.status, 503) << source;
    EXPECT_EQ(full.member("error_code"), "store_full");
  }
  EXPECT_TRUE(logged("store full: refused a new account from " + kOther));
  for (const char* kept : {"flood0@example.com", "flood1@example.com", "flood2@example.com",
                           "flood3@example.com", "dev0@example.com"}) {
    EXPECT_EQ(login(kept, "pw-123456").status, 200) << kept;
  }

  // Guests follow the same rules; a device already known is never refused.
  ASSERT_EQ(guest("g-a", kOther).status, 200);
  ASSERT_EQ(guest("g-b", kOther).status, 200);
  EXPECT_EQ(guest("g-c", kOther).member("error_code"), "store_full");
  EXPECT_EQ(guest("g-d", kThird).member("error_code"), "store_full");
  EXPECT_EQ(guest("g-b", kOther).status, 200);
  EXPECT_EQ(server->counts().guests, 2u);
}

// Only what is made counts against an address's creations: a thousand registrations refused
// for each reason (a taken address, no one-time password, a full store) and a thousand guests
// refused for a full store leave its allowance of three as it was.
TEST(IdentityStoreCreations, OnlyAccountsMadeCount) {
  StoreSettings settings;
  settings.creationsPerAddress = 3;
  settings.maxAccounts = 3;
  settings.maxGuests = 1;
  settings.passwordIterations = 1;
  IdentityStore store(
      settings, [] { return Clock::time_point() + Seconds(1000); },
      [](const std::string&, const std::string&, Seconds) {});
  const std::string other = "198.51.100.7";
  auto registration = [](const std::string& email, const char* type) {
    Registration form;
    form.fullName = "Counted";
    form.email = email;
    form.password = form.rePassword = "first-pw";
    form.verificationType = type;
    form.otp = "000000";
    return form;
  };
  auto refusedAThousandTimes = [&](const std::function<Refusal()>& attempt, int status,
                                   const char* code) {
    for (int i = 0; i < 1000; ++i) {
      const Refusal refused = attempt();
      ASSERT_EQ(refused.status, status) << i << ": " << refused.message;
      ASSERT_EQ(refused.code, code) << i;
    }
  };
  ASSERT_TRUE(store.registerAccount(registration("a@example.com", kVerifyNone), other).ok());
  refusedAThousandTimes(
      [&] {
        return store.registerAccount(registration("a@example.com", kVerifyNone), other).refusal;
      },
      409, "account_exists");
  refusedAThousandTimes(
      [&] {
        return store.registerAccount(registration("b@example.com", kVerifyEmail), other).refusal;
      },
      400, "otp_not_found");
  Registration second = registration("b@example.com", kVerifyNone);
  ASSERT_TRUE(store.registerAccount(second, other).ok());
  second.email = "dev@example.com";
  ASSERT_TRUE(store.registerAccount(second, "127.0.0.1").ok());  // the store is full now
  second.email = "c@example.com";
  refusedAThousandTimes([&] { return store.registerAccount(second, other).refusal; }, 503,
                        "store_full");
  ASSERT_TRUE(store.guestLogin("device-0", other).ok());
  int device = 1;
  refusedAThousandTimes(
      [&] { return store.guestLogin("device-" + std::to_string(device++), other).refusal; }, 503,
      "store_full");
  EXPECT_EQ(store.counts().accounts, 3u);
  EXPECT_EQ(store.counts().guests, 1u);
}

// A thousand addresses each register an account, sign in to it and create a guest, while a
// developer does the same from 127.0.0.1: whatever the flood does, it fills each store only up
// to its last tenth, which stays the developer's; no account is removed.
ServerSettings floodSettings(const std::string& dataFile = "") {
  ServerSettings settings;
  settings.store.maxAccounts = 400;       // 40 kept for the developer
  settings.store.maxGuests = 400;         // likewise
  settings.store.passwordIterations = 1;  // the flood's cost is its connections, not hashing
  settings.store.dataFile = dataFile;
  return settings;
}

void LocalServerTest::floodBesideTheDeveloper(const ServerSettings& settings) {
  start(settings);
  ASSERT_EQ(registerEmail("dev0@example.com").status, 201);
  ASSERT_EQ(login("dev0@example.com", "pw-123456").status, 200);

  constexpr int kAddresses = 1000;
  std::atomic<int> next{0}, created{0}, full{0}, guests{0}, signedIn{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&] {
      for (int i; (i = next++) < kAddresses;) {
        const std::string source = floodAddress(i);
        const std::string email = "f" + std::to_string(i) + "@example.com";
        const Answer a = registerEmail(email, source);
        if (a.status == 201) ++created;
        if (a.member("error_code") == "store_full") ++full;
        if (a.status == 201 && login(email, "pw-123456", source).status == 200) ++signedIn;
        if (guest("flood-device-" + std::to_string(i), source).status == 200) ++guests;
      }
    });
  }
  // The developer goes on working while the flood runs, and after it has filled its part.
  auto work = [&](int n) {
    const std::string email = "dev" + std::to_string(n) + "@example.com";
    EXPECT_EQ(registerEmail(email).status, 201) << email;
    developers.push_back(email);
    for (const std::string& m : developers) EXPECT_EQ(login(m, "pw-123456").status, 200) << m;
    EXPECT_EQ(guest("dev-device-" + std::to_string(n)).status, 200) << n;
  };
  developers = {"dev0@example.com"};
  for (int n = 1; n <= 5; ++n) work(n);
  for (std::thread& t : flood) t.join();
  for (int n = 6; n <= 10; ++n) work(n);

  // The flood stops where the last tenth begins, with 1 to 6 of the developer's accounts in.
  EXPECT_GE(created.load(), 360 - 6);
  EXPECT_LE(created.load(), 360 - 1);
  EXPECT_EQ(signedIn.load(), created.load());
  EXPECT_EQ(created.load() + full.load(), kAddresses);
  EXPECT_GE(guests.load(), 360 - 5);
  EXPECT_LE(guests.load(), 360);
  EXPECT_EQ(server->counts().accounts, static_cast<size_t>(created.load()) + developers.size());
  EXPECT_EQ(server->counts().guests, static_cast<size_t>(guests.load()) + 10);
  EXPECT_TRUE(logged("store full: refused a new account from 127.1."));
}

TEST_F(LocalServerTest, AFloodFromThousandsOfAddressesLeavesTheDevelopersRoom) {
  floodBesideTheDeveloper(floodSettings());
}

// The same with a data file, and after a restart on it: what the flood's addresses did before
// (their sessions are in the file) gives them no claim on the developer's room.
TEST_F(LocalServerTest, TheDevelopersRoomHoldsAcrossRestartsOfADataFile) {
  const ServerSettings settings = floodSettings(*certDir + "/flood.db");  // the suite's own dir
  floodBesideTheDeveloper(settings);
  stop();
  start(settings);
  EXPECT_EQ(registerEmail("again@example.com", floodAddress(0)).member("error_code"), "store_full");
  EXPECT_EQ(guest("flood-device-again", floodAddress(0)).member("error_code"), "store_full");
  EXPECT_EQ(registerEmail("dev11@example.com").status, 201);
  EXPECT_EQ(guest("dev-device-11").status, 200);
  for (const std::string& m : developers) EXPECT_EQ(login(m, "pw-123456").status, 200) << m;
}

TEST_F(LocalServerTest, ThrottlesFailedClientSecrets) {
  ServerSettings settings;
  settings.perAddress = ThrottleSettings{2, Seconds(5), Seconds(900), Seconds(900)};
  start(settings);
  auto guest = [this](const std::string& secret) {
    return post(kApi + "Auth/guest-login", R"({"DeviceId":"d1"})",
                {{"Authorization", "Bearer " + secret}});
  };
  EXPECT_EQ(guest("wrong-1").status, 401);
  EXPECT_EQ(guest("wrong-2").status, 401);
  EXPECT_EQ(guest("wrong-3").status, 401);
  Answer locked = guest(kSecret);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.member("error_code"), "too_many_attempts");
  EXPECT_EQ(send("POST", kSso + "logout", {}, logoutForm("talvixid-sample", kSecret, "r"),
                 "application/x-www-form-urlencoded")
                .status,
            429);
  clockSeconds += 5;
  EXPECT_EQ(guest(kSecret).status, 200);
  for (const std::string& line : log()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-"), std::string::npos) << line;
  }
}

TEST_F(LocalServerTest, PurgesWhatExpiresAndBoundsTheStore) {
  ServerSettings settings;
  settings.store.accessTokenTtl = Seconds(60);
  settings.store.refreshTokenTtl = Seconds(600);
  settings.store.guestTtl = Seconds(3600);
  settings.store.maxGuests = 3;
  settings.store.sessionsPerAccount = 4;
  start(settings);
  const httplib::Headers secret{{"Authorization", std::string("Bearer ") + kSecret}};
  auto guest = [&](const std::string& device) {
    return post(kApi + "Auth/guest-login", R"({"DeviceId":")" + device + "\"}", secret);
  };

  // One account signing in again and again keeps only its newest sessions.
  std::vector<std::string> tokens;
  for (int i = 0; i < 6; ++i) tokens.push_back(guest("device-a").member("access_token"));
  EXPECT_EQ(server->counts().sessions, 4u);
  EXPECT_EQ(userinfo(tokens[0]).status, 401);
  EXPECT_EQ(userinfo(tokens[5]).status, 200);

  ASSERT_EQ(guest("device-b").status, 200);
  ASSERT_EQ(guest("device-c").status, 200);
  Answer full = guest("device-d");
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.member("error_code"), "store_full");
  EXPECT_NE(full.member("message").find("3 guest accounts"), std::string::npos) << full.body;
  EXPECT_EQ(guest("device-a").status, 200);  // known devices still sign in

  clockSeconds += 600;  // every refresh token has expired
  EXPECT_EQ(server->counts().sessions, 0u);
  EXPECT_EQ(server->counts().guests, 3u);
  clockSeconds += 3000;  // and the guests have gone unused for an hour
  const StoreCounts empty = server->counts();
  EXPECT_EQ(empty.guests, 0u);
  EXPECT_EQ(guest("device-d").status, 200);

  // Pending one-time passwords go a lifetime after they expire.
  ASSERT_EQ(requestRegisterOtp("+84906666666").status, 200);
  EXPECT_EQ(server->counts().pendingOtps, 1u);
  clockSeconds += 600;
  EXPECT_EQ(server->counts().pendingOtps, 0u);
  clockSeconds += 900;
  EXPECT_EQ(server->counts().otpAddresses, 0u);
}

}  // namespace
}  // namespace TalvixId::local
