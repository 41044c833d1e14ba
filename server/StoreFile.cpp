#include "server/StoreFile.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace TalvixId::local {
namespace {

// Binary columns (salts, hashes, digests) go in as blobs, the rest as text.
struct Blob {
  // A reference, not a copy, so a Blob must not outlive the call it is built for. As a type of its
  // own it selects the blob overload of bindOne; a plain std::string would be bound as text.
  const std::string& bytes;
};

// The room left where `file` lies, as a developer reads it.
std::string roomLeft(const char* file) {
  std::string dir = file ? file : ".";
  dir =
      dir.find('/') == std::string::npos ? "." : dir.substr(0, std::max<size_t>(1, dir.rfind('/')));
  struct statvfs disk {};
  if (statvfs(dir.c_str(), &disk) != 0) return "";
  const unsigned long long free = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
  return std::to_string(free / 1024) + " KiB free on its disk";
}

// The file size limit (ulimit -f) as a developer reads it; "" when there is none.
std::string fileSizeLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return "";
  return "a file size limit of " + std::to_string(limit.rlim_cur / 1024) + " KiB (ulimit -f)";
}

// SQLite's own text, with what lies behind an I/O error ("disk I/O error" alone names no
// cause): the system's reason when SQLite kept it, and the room left on the disk, and a word
// on what to do with a damaged file.
std::string reasonOf(sqlite3* db, const char* message) {
  std::string reason = message ? message : sqlite3_errmsg(db);
  const int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_IOERR || code == SQLITE_CANTOPEN || code == SQLITE_FULL) {
    std::vector<std::string> causes;
    if (const int error = sqlite3_system_errno(db); error != 0)
      causes.push_back(std::strerror(error));
    if ((sqlite3_extended_errcode(db) & ~0xff) != 0 && code == SQLITE_IOERR) {
      const int step = sqlite3_extended_errcode(db);
      if (step == SQLITE_IOERR_WRITE) causes.push_back("a write failed");
      if (step == SQLITE_IOERR_FSYNC) causes.push_back("a flush to the disk failed");
    }
    const std::string room = roomLeft(sqlite3_db_filename(db, "main"));
    if (!room.empty() && code != SQLITE_CANTOPEN) causes.push_back(room);
    // A write past the file size limit fails as one to a full disk does (EFBIG for ENOSPC),
    // and SQLite often keeps no reason for it: the limit is named where there is one.
    const std::string limit = fileSizeLimit();
    if (!limit.empty() && code != SQLITE_CANTOPEN) causes.push_back(limit);
    for (size_t i = 0; i < causes.size(); ++i) reason += (i == 0 ? " (" : "; ") + causes[i];
    if (!causes.empty()) reason += ")";
  }
  if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) {
    reason +=
        ": the file is damaged or not a data file of this server; move it aside (or restore "
        "a copy) to start";
  }
  return reason;
}

[[noreturn]] void failWith(sqlite3* db, const std::string& what) {
  throw StoreFileError(what + ": " + reasonOf(db, nullptr));
}

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Makes `path` readable by its owner only when it exists with more; what it did, or "".
std::string tighten(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return "";
    throw StoreFileError(path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw StoreFileError(path + " is not a regular file");
  if (info.st_uid != geteuid()) {
    throw StoreFileError(path + " belongs to another user (uid " + std::to_string(info.st_uid) +
                         "): the data file must be this user's own");
  }
  if ((info.st_mode & 077) == 0) return "";
  if (chmod(path.c_str(), 0600) != 0) {
    throw StoreFileError(path + " may be read by others (mode " + octal(info.st_mode) +
                         ") and cannot be made private: " + std::strerror(errno));
  }
  return path + ": mode " + octal(info.st_mode) + " made 0600 (it holds password hashes)";
}

void bindOne(sqlite3* db, sqlite3_stmt* s, int i, const std::string& text) {
  if (sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    failWith(db, "binding a value");
  }
}
// An empty string still has a non-null data pointer, so it is stored as a zero-length blob and not
// as NULL. The NOT NULL columns depend on this: a guest's empty password_hash would otherwise be
// refused.
void bindOne(sqlite3* db, sqlite3_stmt* s, int i, const Blob& blob) {
  if (sqlite3_bind_blob(s, i, blob.bytes.data(), static_cast<int>(blob.bytes.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    failWith(db, "binding a value");
  }
}
void bindOne(sqlite3* db, sqlite3_stmt* s, int i, int64_t number) {
  if (sqlite3_bind_int64(s, i, number) != SQLITE_OK) failWith(db, "binding a value");
}

template <typename... Values>
void execute(sqlite3* db, sqlite3_stmt* s, const Values&... values) {
  // SQLite numbers parameters from 1, hence the increment before use. The fold runs left to right,
  // so the values must come in the order of the question marks.
  int i = 0;
  (bindOne(db, s, ++i, values), ...);
  const int rc = sqlite3_step(s);
  // Reset before the result is checked, so that a failed write also leaves the cached statement
  // ready for its next use.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  // These statements return no rows, so SQLITE_DONE is the one good result. A DELETE that matches
  // nothing ends this way too and is no error.
  if (rc != SQLITE_DONE) failWith(db, "writing the data file");
}

std::string columnBytes(sqlite3_stmt* s, int column) {
  const void* data = sqlite3_column_blob(s, column);
  // SQLite returns a null pointer for a zero-length blob, which becomes an empty string again, the
  // reverse of what bindOne stored.
  const int size = sqlite3_column_bytes(s, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
              : std::string();
}

// Reads every row of `sql`, handing each to `row`.
template <typename Row>
void eachRow(sqlite3* db, const char* sql, Row row) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) failWith(db, "reading");
  // Owns the statement from here on, so it is finalised even when `row` throws.
  Statement statement(raw);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) row(raw);
  if (rc != SQLITE_DONE) failWith(db, "reading the data file");
}

// Run at every start. IF NOT EXISTS leaves existing tables alone, so a column added here does not
// reach a file created earlier. The column order of accounts, otps and meta matters, because their
// inserts give VALUES without naming columns. `opened` is SQLite's rowid, filled in by itself when
// an insert omits it.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY, full_name TEXT NOT NULL, email TEXT NOT NULL, phone TEXT NOT NULL,
  birth_day TEXT NOT NULL, birth_month TEXT NOT NULL, birth_year TEXT NOT NULL,
  guest INTEGER NOT NULL, salt BLOB NOT NULL, password_hash BLOB NOT NULL,
  device_id TEXT NOT NULL, owner TEXT NOT NULL, usual_address TEXT NOT NULL,
  last_used INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  opened INTEGER PRIMARY KEY, access_digest BLOB NOT NULL UNIQUE,
  refresh_digest BLOB NOT NULL UNIQUE, account_id TEXT NOT NULL,
  access_expiry INTEGER NOT NULL, refresh_expiry INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS sessions_by_account ON sessions(account_id);
CREATE TABLE IF NOT EXISTS otps(
  purpose INTEGER NOT NULL, address TEXT NOT NULL, code TEXT NOT NULL,
  expiry INTEGER NOT NULL, attempts_left INTEGER NOT NULL, PRIMARY KEY(purpose, address));
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
)";

}  // namespace

std::string secureDataFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat info {};
  if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    throw StoreFileError(path + ": the directory " + dir + " does not exist");
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    throw StoreFileError(path + ": the directory " + dir + " is not writable (" +
                         std::strerror(errno) + "); the server keeps " + path +
                         "-wal beside the file while it runs");
  }
  std::string changed = tighten(path);
  if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), R_OK | W_OK) != 0) {
    throw StoreFileError(path + " is not writable: " + std::strerror(errno));
  }
  const std::string wal = tighten(path + "-wal");
  if (!wal.empty()) changed += (changed.empty() ? "" : "; ") + wal;
  return changed;
}

std::string tokenDigest(const std::string& token) {
  // The digest is 32 raw bytes, not hexadecimal, which is why its columns are blobs.
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

StoreFile::StoreFile(const std::string& path, Clock::time_point now) : path(path) {
  // Created readable by its owner only: it holds password hashes and the digests of live secrets.
  // SQLite gives its WAL file the same mode.
  if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db.reset(raw);  // a handle comes back even when opening fails, and must be closed
  if (rc != SQLITE_OK) failWith(db.get(), path);
  wallMinusClock = std::chrono::duration_cast<Clock::duration>(
                       std::chrono::system_clock::now().time_since_epoch()) -
                   now.time_since_epoch();
  try {
    // Exclusive: a second server on the same file would answer from its own copy in memory
    // and overwrite the first one's changes. The lock is taken by the first write below and
    // held until the process ends, SIGKILL included.
    run("PRAGMA locking_mode=EXCLUSIVE");
    // WAL with synchronous=FULL: every commit is on the disk before the store answers, so an
    // acknowledged change survives a power loss as well as a killed process.
    run("PRAGMA journal_mode=WAL");
    run("PRAGMA synchronous=FULL");
    run("BEGIN IMMEDIATE");
    run(kSchema);  // also fails, with the reason, for a file that is not a database
    run("COMMIT");
  } catch (const StoreFileError&) {
    if (sqlite3_errcode(db.get()) != SQLITE_BUSY) throw;
    throw StoreFileError(path + " is in use by another process (another local server?)");
  }
  // A file damaged past its header opens, and fails only when the damaged page is read: found
  // now, with its cause, rather than by a request.
  std::string damage;
  eachRow(db.get(), "PRAGMA quick_check", [&damage](sqlite3_stmt* s) {
    const std::string line = columnBytes(s, 0);
    if (damage.empty() && line != "ok") damage = line;
  });
  if (!damage.empty()) {
    throw StoreFileError(path + " is damaged (" + damage +
                         "); move it aside (or restore a copy) to start");
  }
}

StoreFile::~StoreFile() { checkpoint(); }

std::string StoreFile::checkpoint() noexcept {
  if (sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
      SQLITE_OK) {
    return "";
  }
  return reasonOf(db.get(), nullptr);
}

void StoreFile::run(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string reason = reasonOf(db.get(), error);
    sqlite3_free(error);
    throw StoreFileError(path + ": " + reason);
  }
}

// `sql` counts on the first call for a slot and is ignored afterwards, so each slot must always be
// paired with the same text. A failed prepare leaves the slot empty and the next call tries again.
sqlite3_stmt* StoreFile::prepared(Statement& slot, const char* sql) {
  if (!slot) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
      failWith(db.get(), path);
    }
    slot.reset(raw);
  }
  return slot.get();
}

// With an offset of 1,700,000,000,000 ms, a clock reading of 5,000 ms is written as
// 1,700,000,005,000. If the next process measures 1,700,000,060,000, fromFile gives -55,000 ms:
// before that clock's zero, yet still in the right order against its other times.
int64_t StoreFile::toFile(Clock::time_point at) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch() +
                                                               wallMinusClock)
      .count();
}

Clock::time_point StoreFile::fromFile(int64_t millis) const {
  // A time no server wrote (a damaged or foreign file) must not overflow the clock's
  // nanoseconds: held within 139 years of 1970 either way, it just expires or lasts.
  constexpr int64_t kFar = int64_t{1} << 42;
  millis = std::clamp(millis, -kFar, kFar);
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(millis)) -
      wallMinusClock);
}

StoreContents StoreFile::load() {
  StoreContents contents;
  eachRow(db.get(),
          "SELECT id, full_name, email, phone, birth_day, birth_month, birth_year, guest, salt, "
          "password_hash, device_id, owner, usual_address, last_used FROM accounts",
          [&](sqlite3_stmt* s) {
            AccountRecord a;
            a.profile = Profile{columnBytes(s, 0), columnBytes(s, 1),
                                columnBytes(s, 2), columnBytes(s, 3),
                                columnBytes(s, 4), columnBytes(s, 5),
                                columnBytes(s, 6), sqlite3_column_int(s, 7) != 0};
            a.salt = columnBytes(s, 8);
            a.passwordHash = columnBytes(s, 9);
            a.deviceId = columnBytes(s, 10);
            a.owner = columnBytes(s, 11);
            a.usualAddress = columnBytes(s, 12);
            a.lastUsed = fromFile(sqlite3_column_int64(s, 13));
            contents.accounts.push_back(std::move(a));
          });
  eachRow(db.get(),
          "SELECT access_digest, refresh_digest, account_id, access_expiry, refresh_expiry "
          "FROM sessions ORDER BY opened",
          [&](sqlite3_stmt* s) {
            // The record takes the account id first and the refresh digest second, the reverse of
            // the SELECT, hence column 2 before column 1.
            contents.sessions.emplace_back(columnBytes(s, 0),
                                           SessionRecord{columnBytes(s, 2), columnBytes(s, 1),
                                                         fromFile(sqlite3_column_int64(s, 3)),
                                                         fromFile(sqlite3_column_int64(s, 4))});
          });
  eachRow(db.get(), "SELECT purpose, address, code, expiry, attempts_left FROM otps",
          [&](sqlite3_stmt* s) {
            contents.otps.push_back(
                OtpRecord{sqlite3_column_int(s, 0), columnBytes(s, 1), columnBytes(s, 2),
                          fromFile(sqlite3_column_int64(s, 3)), sqlite3_column_int(s, 4)});
          });
  // A new file has no such row, and the default of 1 in StoreContents then stands.
  eachRow(db.get(), "SELECT value FROM meta WHERE key = 'next_account_number'",
          [&](sqlite3_stmt* s) {
            contents.nextAccountNumber = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
          });
  return contents;
}

void StoreFile::begin() { run("BEGIN"); }
void StoreFile::commit() { run("COMMIT"); }
// The result is ignored because SQLite may already have rolled back by itself after an error, and
// ROLLBACK then fails with nothing left to undo.
void StoreFile::rollback() noexcept {
  sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void StoreFile::putAccount(const AccountRecord& a) {
  const Profile& p = a.profile;
  execute(
      db.get(),
      prepared(putAccountSql,
               "INSERT OR REPLACE INTO accounts VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
      p.id, p.fullName, p.email, p.phone, p.birthDay, p.birthMonth, p.birthYear, int64_t{p.guest},
      Blob{a.salt}, Blob{a.passwordHash}, a.deviceId, a.owner, a.usualAddress, toFile(a.lastUsed));
}

void StoreFile::deleteAccount(const std::string& id) {
  // The tables have no foreign key between them, so the sessions are deleted explicitly. The two
  // deletes are atomic only inside a transaction opened by the caller.
  execute(db.get(), prepared(deleteAccountSessionsSql, "DELETE FROM sessions WHERE account_id = ?"),
          id);
  execute(db.get(), prepared(deleteAccountSql, "DELETE FROM accounts WHERE id = ?"), id);
}

void StoreFile::putSession(const std::string& accessDigest, const SessionRecord& session) {
  // A plain INSERT: a digest already present breaks the UNIQUE rule and throws, where a replace
  // would silently drop the other session.
  execute(db.get(),
          prepared(putSessionSql,
                   "INSERT INTO sessions(access_digest, refresh_digest, account_id, access_expiry, "
                   "refresh_expiry) VALUES(?, ?, ?, ?, ?)"),
          Blob{accessDigest}, Blob{session.refreshDigest}, session.accountId,
          toFile(session.accessExpiry), toFile(session.refreshExpiry));
}

void StoreFile::deleteSession(const std::string& accessDigest) {
  execute(db.get(), prepared(deleteSessionSql, "DELETE FROM sessions WHERE access_digest = ?"),
          Blob{accessDigest});
}

void StoreFile::putOtp(const OtpRecord& otp) {
  // The key is purpose and address, so a new code for the same pair replaces the old one together
  // with its expiry and attempts.
  execute(db.get(), prepared(putOtpSql, "INSERT OR REPLACE INTO otps VALUES(?, ?, ?, ?, ?)"),
          int64_t{otp.purpose}, otp.address, otp.code, toFile(otp.expiry),
          int64_t{otp.attemptsLeft});
}

void StoreFile::deleteOtp(int purpose, const std::string& address) {
  execute(db.get(), prepared(deleteOtpSql, "DELETE FROM otps WHERE purpose = ? AND address = ?"),
          int64_t{purpose}, address);
}

void StoreFile::setNextAccountNumber(uint64_t next) {
  execute(db.get(),
          prepared(setNextSql, "INSERT OR REPLACE INTO meta VALUES('next_account_number', ?)"),
          static_cast<int64_t>(next));
}

}  // namespace TalvixId::local
