// The store kept in a data file: what it holds comes back after a restart, tokens are not in
// the file in the clear, and a server killed in the middle of its work loses nothing it had
// acknowledged (the real talvixid-local-server, killed with SIGKILL and started again).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/TlsProfile.h"
#include "server/IdentityStore.h"
#include "server/Json.h"
#include "server/LocalServer.h"

// The first tests drive an IdentityStore inside the test process, with a clock the test sets and a
// callback that catches issued codes; opening the store again on the same path stands for a
// restart. The last test runs the server as a child process instead, learns its port from its
// console output, and lets four clients register and log in over TLS until it is killed. What the
// clients recorded as answered is then checked against a second process started with the same
// arguments. Each test works in its own temporary directory, which has to outlive the store or
// server using it.
extern char** environ;

namespace TalvixId::local {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory and deletes it with its contents at the end. An empty path means that it
// could not be created, and the destructor then removes nothing.
class TempDir {
 public:
  TempDir() {
    // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's in place.
    char pattern[] = "/tmp/talvixid-data-test-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    if (!path.empty()) fs::remove_all(path);
  }
  std::string path;
};

// A file that cannot be opened gives an empty string, not an error.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A registration with no one-time password, for `email` with the password "first-pw".
Registration plainRegistration(const std::string& fullName, const std::string& email) {
  Registration form;
  form.fullName = fullName;
  form.email = email;
  form.password = form.rePassword = "first-pw";
  form.verificationType = kVerifyNone;
  return form;
}

class DataFileTest : public ::testing::Test {
 protected:
  // Each call builds a new store on the same path. The clock and the last code belong to the
  // fixture, so they carry on unchanged across such a restart.
  void open() {
    StoreSettings settings;
    settings.dataFile = dir.path + "/store.db";
    settings.passwordIterations = 1000;
    opened.reset();  // the file's lock goes with the last store
    opened = std::make_unique<IdentityStore>(
        settings, [this] { return Clock::time_point() + Seconds(clockSeconds.load()); },
        [this](const std::string&, const std::string& code, Seconds) { lastCode = code; });
  }
  IdentityStore& store() { return *opened; }

  // Declared before the store, so destroyed after it: the store closes its file before the
  // directory is removed. The clock and lastCode, which the store's callbacks use, outlive it for
  // the same reason.
  TempDir dir;
  std::atomic<int64_t> clockSeconds{1000};
  std::string lastCode;  // the newest one-time password issued
  std::unique_ptr<IdentityStore> opened;
};

TEST_F(DataFileTest, KeepsAccountsSessionsOneTimePasswordsAndGuestsAcrossRestarts) {
  open();
  Registration form = plainRegistration("Trần Thị Demo", "demo@example.com");
  form.phone = "+84901234567";
  Result<Profile> created = store().registerAccount(form, "127.0.0.1");
  ASSERT_TRUE(created.ok());
  Result<Tokens> session = store().passwordLogin("demo@example.com", "first-pw", "127.0.0.2");
  ASSERT_TRUE(session.ok());
  Result<Tokens> ended = store().passwordLogin("+84901234567", "first-pw", "127.0.0.2");
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(store().logout(ended.value.refreshToken).ok());
  Result<Tokens> guest = store().guestLogin("device-a", "127.0.0.1");
  ASSERT_TRUE(guest.ok());
  ASSERT_TRUE(store().issueOtp(OtpPurpose::SignIn, "+84901234567", "127.0.0.1").ok());
  const std::string code = lastCode;
  // The file holds no pending code as it was issued, only its digest.
  opened.reset();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(
        sqlite3_open_v2((dir.path + "/store.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_stmt* rows = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT code FROM otps", -1, &rows, nullptr), SQLITE_OK);
    int pending = 0;
    while (sqlite3_step(rows) == SQLITE_ROW) {
      ++pending;
      EXPECT_NE(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)), code);
    }
    sqlite3_finalize(rows);
    EXPECT_EQ(pending, 1);
  }

  open();
  Result<Profile> profile = store().profile(session.value.accessToken);
  ASSERT_TRUE(profile.ok()) << profile.refusal.message;
  EXPECT_EQ(profile.value.fullName, "Trần Thị Demo");
  EXPECT_EQ(profile.value.id, created.value.id);
  EXPECT_FALSE(store().profile(ended.value.accessToken).ok());       // signed out before
  EXPECT_EQ(store().usualAddress("demo@example.com"), "127.0.0.2");  // where it last signed in
  EXPECT_TRUE(store().passwordLogin("demo@example.com", "first-pw", "127.0.0.2").ok());
  EXPECT_EQ(store().guestLogin("device-a", "127.0.0.1").value.accountId, guest.value.accountId);
  EXPECT_TRUE(store().verifyOtp("+84901234567", code, "127.0.0.1").ok());
  // Numbers are not handed out twice.
  EXPECT_NE(store().guestLogin("device-b", "127.0.0.1").value.accountId, guest.value.accountId);
  EXPECT_EQ(store().counts().accounts, 1u);
  EXPECT_EQ(store().counts().guests, 2u);

  // Lifetimes go on from where they were: the access token still ends an hour after login.
  clockSeconds += 3600;
  EXPECT_FALSE(store().profile(session.value.accessToken).ok());
  EXPECT_TRUE(store().logout(session.value.refreshToken).ok());

  // A copy of the file opens no session: tokens are kept as digests only.
  const std::string bytes =
      fileBytes(dir.path + "/store.db") + fileBytes(dir.path + "/store.db-wal");
  for (const Tokens& t : {session.value, guest.value}) {
    EXPECT_EQ(bytes.find(t.accessToken), std::string::npos);
    EXPECT_EQ(bytes.find(t.refreshToken), std::string::npos);
  }
  EXPECT_EQ(bytes.find("first-pw"), std::string::npos);
  for (const char* name : {"/store.db", "/store.db-wal"}) {
    EXPECT_EQ(fs::status(dir.path + name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

TEST_F(DataFileTest, RefusesAFileItCannotKeep) {
  // A data file whose second page (where the accounts begin) is overwritten.
  open();
  opened.reset();
  fs::copy_file(dir.path + "/store.db", dir.path + "/damaged.db");
  {
    std::fstream damaged(dir.path + "/damaged.db", std::ios::in | std::ios::out | std::ios::binary);
    damaged.seekp(4096);
    damaged << std::string(4096, 'U');
  }
  open();
  StoreSettings settings;
  settings.dataFile = dir.path + "/store.db";
  auto openAnother = [&settings] {
    IdentityStore(settings, Clock::now, [](const std::string&, const std::string&, Seconds) {});
  };
  struct Case {
    const char* name;
    std::string file;
    const char* reason;
  };
  {
    std::ofstream(dir.path + "/notes.txt") << "not a database, but long enough to look like a page";
  }
  const Case cases[] = {
      {"in use by a running store", dir.path + "/store.db", "in use by another process"},
      {"not a database", dir.path + "/notes.txt", "not a database"},
      {"damaged", dir.path + "/damaged.db", "damaged"},
      {"in a missing directory", dir.path + "/missing/store.db", "unable to open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings.dataFile = c.file;
    try {
      openAnother();
      ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

// Times no server wrote (a file from elsewhere, or damaged in a way SQLite does not notice)
// load without overflowing the clock: the account is there, and its guest-like idleness or
// session lifetime is simply very long or long over.
TEST_F(DataFileTest, LoadsTimesFarOutsideTheClock) {
  open();
  ASSERT_TRUE(
      store().registerAccount(plainRegistration("Far", "far@example.com"), "127.0.0.1").ok());
  ASSERT_TRUE(store().passwordLogin("far@example.com", "first-pw", "127.0.0.1").ok());
  opened.reset();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path + "/store.db").c_str(), &raw), SQLITE_OK);
    Database db(raw);
    ASSERT_EQ(sqlite3_exec(raw,
                           "UPDATE accounts SET last_used = 9223372036854775807;"
                           "UPDATE sessions SET access_expiry = -9223372036854775807, "
                           "refresh_expiry = 9223372036854775807",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  open();
  EXPECT_EQ(store().counts().accounts, 1u);
  EXPECT_TRUE(store().passwordLogin("far@example.com", "first-pw", "127.0.0.1").ok());
}

// The last tenth of each store (accounts, guests, pending one-time passwords) is the
// developer's: 127.0.0.1, ::1 and the configured addresses take it whatever other addresses
// have done (their accounts signed in, too), in memory and across restarts on a data file.
TEST_F(DataFileTest, TheLastTenthStaysTheDevelopersAcrossRestarts) {
  using Make = std::function<Refusal(IdentityStore&, int n, const std::string& client)>;
  struct Kind {
    const char* name;
    Make make;
  };
  const Kind kinds[] = {
      {"registered accounts",
       [](IdentityStore& store, int n, const std::string& client) {
         const Registration form =
             plainRegistration("Flood", "r" + std::to_string(n) + "@example.com");
         Refusal refused = store.registerAccount(form, client).refusal;
         if (refused.status == 0) {
           refused = store.passwordLogin(form.email, "first-pw", client).refusal;
         }
         return refused;
       }},
      {"guest accounts",
       [](IdentityStore& store, int n, const std::string& client) {
         return store.guestLogin("device-" + std::to_string(n), client).refusal;
       }},
      {"pending one-time passwords",
       [](IdentityStore& store, int n, const std::string& client) {
         return store.issueOtp(OtpPurpose::Register, "+849000" + std::to_string(10000 + n), client)
             .refusal;
       }},
  };
  for (bool withFile : {false, true}) {
    for (const Kind& kind : kinds) {
      SCOPED_TRACE(std::string(kind.name) + (withFile ? ", data file" : ", memory"));
      StoreSettings settings;
      settings.maxAccounts = settings.maxGuests = settings.maxPendingOtps = 20;  // 2 kept
      settings.passwordIterations = 1;
      settings.developerAddresses = {"10.0.2.15"};
      if (withFile) settings.dataFile = dir.path + "/reserve-" + std::to_string(clockSeconds++);
      auto make = [&settings] {
        return std::make_unique<IdentityStore>(
            settings, [] { return Clock::time_point() + Seconds(1000); },
            [](const std::string&, const std::string&, Seconds) {});
      };
      std::unique_ptr<IdentityStore> store = make();
      int n = 0;
      for (; n < 18; ++n) {
        ASSERT_EQ(kind.make(*store, n, "198.51.100." + std::to_string(n)).status, 0) << n;
      }
      for (int restart = 0; restart < (withFile ? 2 : 1); ++restart) {
        if (restart == 1) {
          store.reset();  // the file's lock goes with it
          store = make();
        }
        // An address that has created (and signed in to) an account before.
        const Refusal other = kind.make(*store, n++, "198.51.100.0");
        EXPECT_EQ(other.status, 503);
        EXPECT_EQ(other.code, "store_full");
        EXPECT_NE(other.message.find("the last 2 are kept for the developer's own addresses"),
                  std::string::npos)
            << other.message;
      }
      EXPECT_EQ(kind.make(*store, n++, "127.0.0.1").status, 0);
      EXPECT_EQ(kind.make(*store, n++, "10.0.2.15").status, 0);
      // All 20 taken: refused to everyone, the developer included.
      const Refusal full = kind.make(*store, n++, "::1");
      EXPECT_EQ(full.code, "store_full");
      EXPECT_NE(full.message.find("holds its limit of 20"), std::string::npos) << full.message;
    }
  }
}

// A change the file does not take (every write past the file size limit fails, as on a full
// disk) is not made in memory either: the client trying again meets no account of its own
// (409), the old password still holds and a guest is made afresh, before and after a restart.
TEST_F(DataFileTest, WhatTheFileDidNotTakeIsNotInMemory) {
  open();
  const Registration form = plainRegistration("Owner", "owner@example.com");
  ASSERT_TRUE(store().registerAccount(form, "127.0.0.1").ok());
  const Result<Tokens> session = store().passwordLogin(form.email, "first-pw", "127.0.0.1");
  ASSERT_TRUE(session.ok());
  Registration late = form;
  late.email = "late@example.com";
  {
    // Writes that would make the log longer than it is now fail with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(fs::file_size(dir.path + "/store.db-wal"));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    struct Restore {
      rlimit limit;
      ~Restore() { setrlimit(RLIMIT_FSIZE, &limit); }
    } restore{before};
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_THROW(store().registerAccount(late, "127.0.0.1"), StoreFileError) << attempt;
      EXPECT_THROW(store().guestLogin("device-a", "127.0.0.1"), StoreFileError) << attempt;
    }
    EXPECT_THROW(store().changePassword(session.value.accessToken, "second-pw", "second-pw"),
                 StoreFileError);
    EXPECT_THROW(store().passwordLogin(form.email, "first-pw", "127.0.0.1"), StoreFileError);
  }
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart == 0 ? "same run" : "after a restart");
    if (restart == 1) open();
    EXPECT_EQ(store().counts().accounts, restart == 0 ? 1u : 2u);
    EXPECT_EQ(store().counts().guests, restart == 0 ? 0u : 1u);
    EXPECT_EQ(store().counts().sessions, restart == 0 ? 1u : 3u);
    EXPECT_EQ(store().passwordLogin(form.email, "second-pw", "127.0.0.1").refusal.code,
              "invalid_credentials");
    EXPECT_TRUE(store().passwordLogin(form.email, "first-pw", "127.0.0.1").ok());
    if (restart == 0) {
      EXPECT_TRUE(store().registerAccount(late, "127.0.0.1").ok());
      EXPECT_TRUE(store().guestLogin("device-a", "127.0.0.1").ok());
    }
  }
}

// talvixid-local-server as a child process with its console (and its errors) read line by
// line. `shell`, when given, runs first in /bin/sh, which then becomes the server: a limit
// set there (ulimit) holds for the server alone.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& args, const std::string& shell = "") {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = shell + "; exec \"$0\" \"$@\"";
    std::vector<char*> argv;
    if (!shell.empty()) {
      for (const char* a : {"/bin/sh", "-c", script.c_str()}) argv.push_back(const_cast<char*>(a));
    }
    argv.push_back(const_cast<char*>(TALVIXID_LOCAL_SERVER));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    // Read to the end, so that the server never blocks on a full pipe.
    reader = std::thread([this, fd = out[0]] {
      const std::regex listening(R"(listening on https://127\.0\.0\.1:(\d+))");
      std::string line;
      char c;
      while (read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::smatch m;
        std::lock_guard<std::mutex> lock(mutex);
        if (std::regex_search(line, m, listening)) {
          port = std::stoi(m[1]);
        }
        console.push_back(std::move(line));
        changed.notify_all();
        line.clear();
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      changed.notify_all();
    });
  }
  ~ServerProcess() {
    stop(SIGKILL);
    if (reader.joinable()) reader.join();
  }

  // The port it listens on; 0 when it ended first.
  int waitListening() {
    std::unique_lock<std::mutex> lock(mutex);
    // Also gives up after 30 seconds, and the port is then still 0, so callers need to test only
    // for that.
    changed.wait_for(lock, std::chrono::seconds(30), [this] { return port != 0 || ended; });
    return port;
  }

  // Its wait status.
  int stop(int signal) {
    if (pid <= 0) return -1;
    kill(pid, signal);
    return reap();
  }
  int reap() {
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }

  // The first console line holding `part`; "" when the server ended first or after 30 s, a
  // hang guard.
  std::string awaitLine(const std::string& part) {
    std::unique_lock<std::mutex> lock(mutex);
    std::string found;
    changed.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const std::string& line : console) {
        if (line.find(part) != std::string::npos) found = line;
      }
      return !found.empty() || ended;
    });
    return found;
  }

 private:
  pid_t pid = -1;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable changed;
  int port = 0;
  bool ended = false;
  std::vector<std::string> console;
};

// Filled by the client threads under the mutex. The checks after the restart read it without
// locking, which is sound only because the threads have been joined by then.
struct Acknowledged {
  std::mutex mutex;
  std::condition_variable grew;
  std::vector<std::string> accounts;  // e-mail addresses answered 201
  std::vector<std::string> tokens;    // access tokens answered 200
};

// Trusts the server's CA, and sends from `source`, a loopback address standing for a client.
void trustTheServer(httplib::SSLClient& client, const std::string& certDir,
                    const std::string& source = "127.0.0.1") {
  client.set_ca_cert_path((certDir + "/ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  tls::pinClientProfile(client.ssl_context());
  client.set_socket_options([source](socket_t sock) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    EXPECT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
  });
}

// The address is inserted without JSON escaping, so it must hold no quotes or backslashes. The
// password has to match the one in loginBody.
std::string registration(const std::string& email) {
  return R"({"fullName":"Stream","birthDay":"","birthMonth":"","birthYear":"","email":")" + email +
         R"(","phone":"","password":"pw-123456","RePassword":"pw-123456","verificationType":"0"})";
}

std::string loginBody(const std::string& email) {
  return R"({"username":")" + email + R"(","password":"pw-123456","ip":""})";
}

const httplib::Headers kGame{{"Game-Code", "kzrn4"}, {"Platform", "android"}};

TEST(DataFileKill, NothingAcknowledgedIsLostWhenTheServerIsKilled) {
  signal(SIGPIPE, SIG_IGN);  // a client writing to the killed server gets EPIPE instead
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string certDir = dir.path + "/certs";
  const std::string data = dir.path + "/store.db";
  std::ofstream(dir.path + "/secret") << "kill-test-secret\n";
  // The same list starts both processes, so the second finds the same data and certificates. The
  // registration limit is raised because all clients share one address and would soon be refused.
  const std::vector<std::string> args{"--port",
                                      "0",
                                      "--cert-dir",
                                      certDir,
                                      "--client-secret-file",
                                      dir.path + "/secret",
                                      "--registrations-per-address",
                                      "1000000",
                                      "--data",
                                      data};

  Acknowledged acked;
  {
    ServerProcess server(args);
    const int port = server.waitListening();
    ASSERT_GT(port, 0);
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        httplib::SSLClient client("127.0.0.1", port);
        trustTheServer(client, certDir);
        // No end condition: a client stops only when a request gets no answer, so the server must
        // be stopped before the threads are joined.
        for (int i = 0;; ++i) {
          const std::string email = "k" + std::to_string(t) + "-" + std::to_string(i) + "@x.org";
          auto created = client.Post((std::string(kGatewayBase) + "user/register-otp").c_str(),
                                     kGame, registration(email), "application/json");
          if (!created) return;  // the server is gone
          // Not held during the login, so the clients really overlap. The account is recorded
          // before that login, so it is checked later even if the kill cuts the login off.
          std::unique_lock<std::mutex> lock(acked.mutex);
          if (created->status == 201) acked.accounts.push_back(email);
          lock.unlock();
          auto session = client.Post((std::string(kGatewayBase) + "Auth/login").c_str(), kGame,
                                     loginBody(email), "application/json");
          if (!session) return;
          JsonRef body = parseObject(session->body);
          lock.lock();
          if (session->status == 200 && body) {
            acked.tokens.push_back(stringMember(body.get(), "access_token").value_or(""));
          }
          acked.grew.notify_all();
        }
      });
    }
    {
      std::unique_lock<std::mutex> lock(acked.mutex);
      // A time-out is not asserted here: returning with threads still running would terminate the
      // test program. The count is checked after the join instead.
      acked.grew.wait_for(lock, std::chrono::seconds(60),
                          [&] { return acked.tokens.size() >= 40; });
    }
    server.stop(SIGKILL);  // in the middle of the stream: the clients are still sending
    for (std::thread& c : clients) c.join();
  }
  ASSERT_GE(acked.tokens.size(), 40u);

  {
    sqlite3* raw = nullptr;
    // Opened for writing so that SQLite can replay the log the killed server left behind. The
    // scope ends before the restart, which needs the file for itself.
    ASSERT_EQ(sqlite3_open_v2(data.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    Database db(raw);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    Statement statement(check);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
  }

  ServerProcess restarted(args);
  const int port = restarted.waitListening();
  ASSERT_GT(port, 0);
  httplib::SSLClient client("127.0.0.1", port);
  trustTheServer(client, certDir);
  for (const std::string& token : acked.tokens) {
    auto profile = client.Get((std::string(kSsoBase) + "userinfo").c_str(),
                              {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->status, 200) << "a session answered 200 is gone";
  }
  // May include accounts without a recorded token, those whose login was under way at the kill.
  for (const std::string& email : acked.accounts) {
    auto session = client.Post((std::string(kGatewayBase) + "Auth/login").c_str(), kGame,
                               loginBody(email), "application/json");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 200) << email << " was registered and is gone";
  }
  restarted.stop(SIGTERM);
}

// A data file in a directory of its own, with the flags that start a server on it.
struct DataDir {
  DataDir() { std::ofstream(dir.path + "/secret") << "data-test-secret\n"; }
  std::vector<std::string> args() const {
    return {"--port",
            "0",
            "--cert-dir",
            dir.path + "/certs",
            "--client-secret-file",
            dir.path + "/secret",
            "--data",
            data};
  }
  // The status of a registration sent to `port` from `source`, and its "error_code" in `code`;
  // 0 when no answer came.
  int registerEmail(int port, const std::string& email, std::string* code = nullptr,
                    const std::string& source = "127.0.0.1") const {
    return send(port, "user/register-otp", registration(email), code, source);
  }
  int login(int port, const std::string& email, const std::string& source = "127.0.0.1") const {
    return send(port, "Auth/login", loginBody(email), nullptr, source);
  }
  int send(int port, const std::string& path, const std::string& body, std::string* code,
           const std::string& source) const {
    httplib::SSLClient client("127.0.0.1", port);
    trustTheServer(client, dir.path + "/certs", source);
    auto r =
        client.Post((std::string(kGatewayBase) + path).c_str(), kGame, body, "application/json");
    if (r && code) {
      JsonRef body = parseObject(r->body);
      *code = body ? stringMember(body.get(), "error_code").value_or("") : "";
    }
    return r ? r->status : 0;
  }
  TempDir dir;
  const std::string data = dir.path + "/store.db";
};

bool exitedWith(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

size_t accountsIn(const std::string& file) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(raw);
    return 0;
  }
  Database db(raw);
  size_t rows = 0;
  sqlite3_exec(
      raw, "SELECT id FROM accounts",
      [](void* count, int, char**, char**) { return ++*static_cast<size_t*>(count), 0; }, &rows,
      nullptr);
  return rows;
}

TEST(DataFileStop, TheFileIsWholeAfterSigtermOrSigintAndItsModeTightened) {
  signal(SIGPIPE, SIG_IGN);
  DataDir d;
  std::ofstream(d.data).flush();  // an empty file is an empty database
  fs::permissions(d.data, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::others_read);
  struct Case {
    int signal;
    const char* email;
  };
  size_t accounts = 0;
  for (const Case& c : {Case{SIGTERM, "a@x.org"}, Case{SIGINT, "b@x.org"}}) {
    SCOPED_TRACE(c.signal);
    ServerProcess server(d.args());
    const int port = server.waitListening();
    ASSERT_GT(port, 0);
    if (c.signal == SIGTERM) {
      EXPECT_NE(server.awaitLine("mode 0644 made 0600"), "");
    }
    EXPECT_EQ(fs::status(d.data).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(d.registerEmail(port, c.email), 201);
    ++accounts;
    EXPECT_TRUE(exitedWith(server.stop(c.signal), 0));
    // The file alone, copied where no log lies beside it, holds every account.
    EXPECT_FALSE(fs::exists(d.data + "-wal"));
    const std::string copy = d.dir.path + "/copy.db";
    fs::copy_file(d.data, copy, fs::copy_options::overwrite_existing);
    EXPECT_EQ(accountsIn(copy), accounts);
  }
}

// A file size limit (ulimit -f, set for the server alone) is met like a full disk: four
// clients writing at once each get an answer, 201 or 503 store_unavailable, never a reset;
// the server goes on, refusals do not use up the address's registrations, and after SIGTERM
// and a restart every account answered 201 is there.
TEST(DataFileStop, AFileSizeLimitAnswers503AndLosesNothing) {
  signal(SIGPIPE, SIG_IGN);
  DataDir d;
  std::vector<std::string> args = d.args();
  args.insert(args.end(), {"--registrations-per-address", "30"});
  std::vector<std::string> acked;
  std::vector<std::string> refused;
  std::atomic<int> unanswered{0}, others{0};
  {
    ServerProcess server(args, "ulimit -f 256");
    const int port = server.waitListening();
    ASSERT_GT(port, 0);
    std::mutex mutex;
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&, t] {
        int mine = 0;
        for (int i = 0; i < 200 && mine < 12; ++i) {
          const std::string email = "full" + std::to_string(t) + "-" + std::to_string(i) + "@x.org";
          std::string code;
          const int status = d.registerEmail(port, email, &code);
          std::lock_guard<std::mutex> lock(mutex);
          if (status == 201) {
            acked.push_back(email);
          } else if (status == 503 && code == "store_unavailable") {
            refused.push_back(email);
            ++mine;
          } else if (status == 0) {
            ++unanswered;
          } else {
            ++others;
            ADD_FAILURE() << email << ": " << status << " " << code;
          }
        }
      });
    }
    for (std::thread& c : clients) c.join();
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(others.load(), 0);  // 429 among them: a refusal counted as an account made
    ASSERT_GE(refused.size(), 48u);
    ASSERT_LT(acked.size(), 30u);
    // What the file did not take is not in memory either: trying again is no 409.
    std::string code;
    const int again = d.registerEmail(port, refused.front(), &code);
    EXPECT_TRUE(again == 201 || (again == 503 && code == "store_unavailable")) << again << code;
    if (again == 201) acked.push_back(refused.front());

    const std::string line = server.awaitLine("cannot write the data file, answered 503");
    EXPECT_NE(line.find(d.data + ": "), std::string::npos) << line;
    // 128 KiB where sh counts 512-byte blocks, 256 where it counts KiB.
    EXPECT_TRUE(
        std::regex_search(line, std::regex("a file size limit of (128|256) KiB \\(ulimit -f\\)")))
        << line;
    // Stopped: FILE alone holds everything (0), or it could not take in its log, which then
    // stays beside it (1); the console says which.
    const int status = server.stop(SIGTERM);
    ASSERT_TRUE(exitedWith(status, 0) || exitedWith(status, 1)) << status;
    EXPECT_NE(server.awaitLine(exitedWith(status, 0) ? "holds every account on its own"
                                                     : "could not take in its log"),
              "");
  }
  ServerProcess restarted(d.args());
  const int port = restarted.waitListening();
  ASSERT_GT(port, 0);
  for (const std::string& email : acked) {
    EXPECT_EQ(d.login(port, email), 200) << email << " was answered 201 and is gone";
  }
}

// Addresses other than the developer's fill the store to its last tenth, each signing in to
// the account it made; the developer (127.0.0.1, and an address given with --developer)
// still registers, before and after a restart on the same data file.
TEST(DataFileStop, TheDevelopersRoomHoldsAcrossRestarts) {
  signal(SIGPIPE, SIG_IGN);
  DataDir d;
  std::vector<std::string> args = d.args();
  args.insert(args.end(), {"--max-accounts", "40", "--developer", "127.0.0.5"});  // 4 kept
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
    ServerProcess server(args);
    const int port = server.waitListening();
    ASSERT_GT(port, 0);
    for (int i = 0; run == 0 && i < 36; ++i) {
      const std::string source = "127.2.0." + std::to_string(i + 1);
      const std::string email = "flood" + std::to_string(i) + "@x.org";
      ASSERT_EQ(d.registerEmail(port, email, nullptr, source), 201) << i;
      ASSERT_EQ(d.login(port, email, source), 200) << i;
    }
    std::string code;
    EXPECT_EQ(d.registerEmail(port, "more" + std::to_string(run) + "@x.org", &code, "127.2.0.1"),
              503);
    EXPECT_EQ(code, "store_full");
    EXPECT_NE(server.awaitLine("store full: refused a new account from 127.2.0.1"), "");
    for (const char* developer : {"127.0.0.1", "127.0.0.5"}) {
      EXPECT_EQ(d.registerEmail(
                    port, std::string("dev") + std::to_string(run) + "-" + developer + "@x.org",
                    nullptr, developer),
                201)
          << developer;
    }
    EXPECT_TRUE(exitedWith(server.stop(SIGTERM), 0));
  }
}

TEST(DataFileStart, RefusesWithTheCause) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> prepare;
    const char* reason;
  };
  const Case cases[] = {
      {"a directory in place of the file",
       [](const std::string&, const std::string& file) { fs::create_directory(file); },
       "is not a regular file"},
      {"a missing directory",
       [](const std::string& dir, const std::string&) { fs::remove_all(dir); }, "does not exist"},
      {"a read-only directory",
       [](const std::string& dir, const std::string& file) {
         std::ofstream(file).flush();
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "is not writable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (geteuid() == 0 && std::string(c.name) == "a read-only directory") continue;  // root writes
    TempDir dir;
    const std::string data = dir.path + "/files/store.db";
    fs::create_directory(dir.path + "/files");
    c.prepare(dir.path + "/files", data);
    std::ofstream(dir.path + "/secret") << "data-test-secret\n";
    ServerProcess process({"--port", "0", "--cert-dir", dir.path + "/certs", "--client-secret-file",
                           dir.path + "/secret", "--data", data});
    const std::string line = process.awaitLine("cannot open the data file");
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_TRUE(exitedWith(process.reap(), 2));
    std::error_code ignored;
    fs::permissions(dir.path + "/files", fs::perms::owner_all, ignored);
  }
}

}  // namespace
}  // namespace TalvixId::local
