// The identity store's records, and the SQLite file that keeps them across restarts when the
// server runs with --data. The store writes each change here, in one transaction per request,
// before it answers; the file is only read back when the server starts.
//
// Tokens are kept as their SHA-256 digests, never in the clear: the store looks sessions up by
// digest, so a copy of the file opens no session. Passwords are kept as salted hashes, as in
// memory. One-time passwords are kept as they are: they live minutes and the console prints
// them anyway.
//
// Times are written as wall-clock milliseconds: the store's own clock is monotonic and starts
// afresh with each process, so it is shifted by the difference measured when the file opens.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace TalvixId::local {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::seconds;

struct Profile {
  std::string id;
  std::string fullName;
  std::string email;
  std::string phone;
  std::string birthDay;
  std::string birthMonth;
  std::string birthYear;
  bool guest = false;
};

struct AccountRecord {
  Profile profile;
  std::string salt;
  std::string passwordHash;  // empty for guests, who cannot sign in with a password
  std::string deviceId;      // guests only
  std::string owner;         // the client address that created it
  std::string usualAddress;  // where it last signed in, else where it was created
  Clock::time_point lastUsed;
  std::deque<std::string> sessions;  // access token digests, oldest first; not a column
};

struct SessionRecord {
  std::string accountId;
  std::string refreshDigest;
  Clock::time_point accessExpiry;
  Clock::time_point refreshExpiry;
};

struct OtpRecord {
  int purpose = 0;
  std::string address;
  std::string code;
  Clock::time_point expiry;
  int attemptsLeft = 0;
};

// What the file holds, as read when it opens. Sessions come in the order they were opened.
struct StoreContents {
  std::vector<AccountRecord> accounts;
  std::vector<std::pair<std::string, SessionRecord>> sessions;  // by access token digest
  std::vector<OtpRecord> otps;
  uint64_t nextAccountNumber = 1;
};

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinaliser {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinaliser>;

// What StoreFile throws when SQLite fails: the file's name and the cause (a full disk, a
// read-only directory, a damaged file), so that a change that did not reach the file is never
// acknowledged and the console can say why.
class StoreFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Before the file opens: refuses, with the cause, a path that is not a regular file of this
// user, or whose file or directory the server cannot write (SQLite keeps FILE-wal beside FILE);
// a file (or FILE-wal) that others may read is made readable by its owner only. What it changed,
// for the console; "" when nothing.
std::string secureDataFile(const std::string& path);

class StoreFile {
 public:
  // Opens or creates `path` and locks it for this process; `now` is the store's clock now.
  StoreFile(const std::string& path, Clock::time_point now);
  // Checkpoints, so that the file alone holds everything once it is closed.
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // Copies what the write-ahead log holds into the file and empties the log; the reason when it
  // could not, "" when it did.
  std::string checkpoint() noexcept;

  StoreContents load();

  void begin();
  void commit();
  void rollback() noexcept;

  void putAccount(const AccountRecord& account);
  void deleteAccount(const std::string& id);
  void putSession(const std::string& accessDigest, const SessionRecord& session);
  void deleteSession(const std::string& accessDigest);
  void putOtp(const OtpRecord& otp);
  void deleteOtp(int purpose, const std::string& address);
  void setNextAccountNumber(uint64_t next);

 private:
  sqlite3_stmt* prepared(Statement& slot, const char* sql);
  void run(const char* sql);
  int64_t toFile(Clock::time_point at) const;
  Clock::time_point fromFile(int64_t millis) const;

  const std::string path;
  Database db;
  Clock::duration wallMinusClock;
  Statement putAccountSql, deleteAccountSql, putSessionSql, deleteSessionSql,
      deleteAccountSessionsSql, putOtpSql, deleteOtpSql, setNextSql;
};

// The SHA-256 digest of a token: what the store keys sessions by.
std::string tokenDigest(const std::string& token);

}  // namespace TalvixId::local
