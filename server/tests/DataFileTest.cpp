// The store kept in a data file: what it holds comes back after a restart, tokens are not in
// the file in the clear, and a server killed in the middle of its work loses nothing it had
// acknowledged (the real talvixid-local-server, killed with SIGKILL and started again).
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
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

extern char** environ;

namespace TalvixId::local {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/talvixid-data-test-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    if (!path.empty()) fs::remove_all(path);
  }
  std::string path;
};

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

class DataFileTest : public ::testing::Test {
 protected:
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

  TempDir dir;
  std::atomic<int64_t> clockSeconds{1000};
  std::string lastCode;  // the newest one-time password issued
  std::unique_ptr<IdentityStore> opened;
};

TEST_F(DataFileTest, KeepsAccountsSessionsOneTimePasswordsAndGuestsAcrossRestarts) {
  open();
  Registration form;
  form.fullName = "Trần Thị Demo";
  form.email = "demo@example.com";
  form.phone = "+84901234567";
  form.password = form.rePassword = "first-pw";
  form.verificationType = kVerifyNone;
  Result<Profile> created = store().registerAccount(form, "127.0.0.1");
  ASSERT_TRUE(created.ok());
  Result<Tokens> session = store().passwordLogin("demo@example.com", "first-pw", "127.0.0.2");
  ASSERT_TRUE(session.ok());
  Result<Tokens> ended = store().passwordLogin("+84901234567", "first-pw", "127.0.0.2");
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(store().logout(ended.value.refreshToken).ok());
  Result<Tokens> guest = store().guestLogin("device-a", "127.0.0.1");
  ASSERT_TRUE(guest.ok());
  ASSERT_TRUE(store().issueOtp(OtpPurpose::SignIn, "+84901234567").ok());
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
  Registration form;
  form.fullName = "Far";
  form.email = "far@example.com";
  form.password = form.rePassword = "first-pw";
  form.verificationType = kVerifyNone;
  ASSERT_TRUE(store().registerAccount(form, "127.0.0.1").ok());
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

struct Acknowledged {
  std::mutex mutex;
  std::condition_variable grew;
  std::vector<std::string> accounts;  // e-mail addresses answered 201
  std::vector<std::string> tokens;    // access tokens answered 200
};

void trustTheServer(httplib::SSLClient& client, const std::string& certDir) {
  client.set_ca_cert_path((certDir + "/ca.pem").c_str());
  client.enable_server_certificate_verification(true);
  tls::pinClientProfile(client.ssl_context());
}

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
        for (int i = 0;; ++i) {
          const std::string email = "k" + std::to_string(t) + "-" + std::to_string(i) + "@x.org";
          auto created = client.Post((std::string(kGatewayBase) + "user/register-otp").c_str(),
                                     kGame, registration(email), "application/json");
          if (!created) return;  // the server is gone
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
      acked.grew.wait_for(lock, std::chrono::seconds(60),
                          [&] { return acked.tokens.size() >= 40; });
    }
    server.stop(SIGKILL);  // in the middle of the stream: the clients are still sending
    for (std::thread& c : clients) c.join();
  }
  ASSERT_GE(acked.tokens.size(), 40u);

  {
    sqlite3* raw = nullptr;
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
  // The status of a registration sent to `port`, and its "error_code" in `code`.
  int registerEmail(int port, const std::string& email, std::string* code = nullptr) const {
    httplib::SSLClient client("127.0.0.1", port);
    trustTheServer(client, dir.path + "/certs");
    auto r = client.Post((std::string(kGatewayBase) + "user/register-otp").c_str(), kGame,
                         registration(email), "application/json");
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

TEST(DataFileStop, AFullDiskAnswers503AndSaysWhy) {
  signal(SIGPIPE, SIG_IGN);
  DataDir d;
  // A file size limit stands in for a full disk: writes past it fail as writes to a full disk
  // do, and the signal that would come with them is ignored.
  ServerProcess server(d.args(), "trap '' XFSZ; ulimit -f 256");
  const int port = server.waitListening();
  ASSERT_GT(port, 0);
  std::string code;
  int status = 201;
  for (int i = 0; i < 2000 && status == 201; ++i) {
    status = d.registerEmail(port, "full" + std::to_string(i) + "@x.org", &code);
  }
  EXPECT_EQ(status, 503);
  EXPECT_EQ(code, "store_unavailable");
  const std::string line = server.awaitLine("cannot write the data file, answered 503");
  // Where the system's reason is lost, the room left on the disk stands in for it.
  EXPECT_NE(line.find(d.data + ": disk I/O error (a write failed"), std::string::npos) << line;
  EXPECT_NE(line.find("free on its disk)"), std::string::npos) << line;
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
