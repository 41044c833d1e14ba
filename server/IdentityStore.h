// The local identity server's state: accounts (registered and guest), signed-in sessions with
// opaque random tokens, and pending one-time passwords. It lives in memory, and with a data
// file also in SQLite, where every change is written before the store answers (see
// StoreFile.h). One mutex guards all of it, and nothing slow (password hashing) runs while it
// is held. What expires (sessions, one-time passwords, guest accounts left unused) is purged as
// time passes, and every part is bounded. Accounts and guests are created at a bounded rate per
// client address, counted before any password is hashed; only what is made counts, so that
// refusals never use up an address's allowance. No account is removed to make room: a full
// store refuses new ones (503 "store_full"), and its last tenth (of accounts, guests and
// pending one-time passwords) is kept for the developer's own addresses, 127.0.0.1, ::1 and
// those configured: a reserve keyed on who asks, which nothing another address does (register,
// sign in, create guests) can take. Time comes from an injected clock so that tests can move it
// instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/StoreFile.h"

namespace TalvixId::local {

// Why a request was refused: the HTTP status and the "error_code" / "message" pair.
struct Refusal {
  int status = 0;  // 0: not refused
  std::string code;
  std::string message;
  Seconds retryAfter{0};  // sent as "Retry-After" when set
};

template <typename T>
struct Result {
  Refusal refusal;
  T value{};
  bool ok() const { return refusal.status == 0; }
};

struct Done {};

struct Tokens {
  std::string accountId;
  bool guest = false;
  std::string accessToken;
  std::string refreshToken;
  int64_t expiresIn = 0;         // seconds the access token lives
  int64_t refreshExpiresIn = 0;  // seconds the refresh token lives
};

// What user/register-otp carries, already read from the request.
struct Registration {
  std::string fullName;
  std::string email;
  std::string phone;
  std::string birthDay;
  std::string birthMonth;
  std::string birthYear;
  std::string password;
  std::string rePassword;
  std::string verificationType;
  std::string otp;
};

// Accepted "verificationType" values.
inline constexpr const char* kVerifyNone = "0";   // no one-time password asked
inline constexpr const char* kVerifyPhone = "1";  // one-time password sent to the phone
inline constexpr const char* kVerifyEmail = "2";  // one-time password sent to the e-mail address

enum class OtpPurpose {
  Register,  // auth/request-otp-register; spent by user/register-otp
  SignIn,    // request-otp and auth/request-otp; spent by auth/verify-otp
};

struct StoreSettings {
  Seconds accessTokenTtl{3600};
  Seconds refreshTokenTtl{86400};
  Seconds otpTtl{300};
  int otpAttempts = 5;  // wrong guesses allowed per one-time password
  // One-time passwords issued per address and purpose within any `otpIssueWindow`: each new
  // one restores the attempts, so this bounds the guesses an address can be given.
  int otpIssues = 5;
  Seconds otpIssueWindow{900};
  int passwordIterations = 10000;  // PBKDF2-HMAC-SHA256 rounds for stored password hashes
  Seconds guestTtl{86400};         // a guest account unused for this long is removed
  size_t maxAccounts = 10000;      // registered accounts
  size_t maxGuests = 10000;        // guest accounts
  size_t sessionsPerAccount = 10;  // a new session beyond these ends the account's oldest
  size_t maxPendingOtps = 10000;   // one-time passwords waiting to be used, all addresses
  // Accounts registered, and guests created, per client address within any `creationWindow`;
  // each kind counted apart. Far above what a developer or a test suite registers.
  int creationsPerAddress = 1000;
  Seconds creationWindow{600};
  // Client addresses besides 127.0.0.1 and ::1 for which the last tenth of each store is kept,
  // as the server prints them (canonical text).
  std::vector<std::string> developerAddresses;
  std::string dataFile;  // SQLite file the store is kept in; empty: memory only
};

// How much the store holds, for tests and the console.
struct StoreCounts {
  size_t accounts = 0;  // registered
  size_t guests = 0;
  size_t sessions = 0;
  size_t pendingOtps = 0;
  size_t otpAddresses = 0;  // addresses with one-time passwords issued within the window
};

class IdentityStore {
 public:
  using Now = std::function<Clock::time_point()>;
  // Told every one-time password issued, so that a developer can read it off the console.
  using OtpSink =
      std::function<void(const std::string& address, const std::string& code, Seconds ttl)>;

  IdentityStore(StoreSettings settings, Now now, OtpSink otpSink);

  // `client` is the caller's address, for the reserve of a full store.
  Result<Done> issueOtp(OtpPurpose purpose, const std::string& address, const std::string& client);
  // `client` is the caller's address: it owns what it creates, and a sign-in makes it the
  // account's usual address.
  Result<Tokens> verifyOtp(const std::string& address, const std::string& code,
                           const std::string& client);
  Result<Profile> registerAccount(const Registration& form, const std::string& client);
  Result<Tokens> passwordLogin(const std::string& username, const std::string& password,
                               const std::string& client);
  Result<Tokens> guestLogin(const std::string& deviceId, const std::string& client);
  // Where the account `username` last signed in (or was registered from); empty when unknown.
  std::string usualAddress(const std::string& username);
  Result<Profile> profile(const std::string& accessToken);
  Result<Done> changePassword(const std::string& accessToken, const std::string& newPassword,
                              const std::string& rePassword);
  Result<Done> logout(const std::string& refreshToken);

  StoreCounts counts();
  // With a data file: copies its log into it, so that the file alone holds everything; the
  // reason when that failed, "" otherwise (and without a file).
  std::string checkpoint();

 private:
  using Account = AccountRecord;
  using Session = SessionRecord;  // kept by the access token's digest
  struct PendingOtp {
    std::string code;  // its digest
    Clock::time_point expiry;
    int attemptsLeft = 0;
  };
  using OtpKey = std::pair<OtpPurpose, std::string>;
  enum Kind { kRegistered = 0, kGuest = 1 };
  class Writes;
  class CreationPlace;

  void load();
  // All of these expect `mutex` to be held.
  void purgeExpired(Clock::time_point at);
  void endSession(std::map<std::string, Session>::iterator session);   // and in the file
  void dropSession(std::map<std::string, Session>::iterator session);  // in memory only
  void removeAccount(std::map<std::string, Account>::iterator account);
  void addAccount(Account account);                                       // and to the file
  void indexAccount(Account account);                                     // in memory only
  void unindexAccount(std::map<std::string, Account>::iterator account);  // in memory only
  // Whether one more account of `kind` from `client` fits; no account is ever removed to
  // make room.
  Result<Done> room(Kind kind, const std::string& client) const;
  // Whether `client` may take one of `limit` places of which `held` are taken: the last tenth
  // is the developer's.
  Result<Done> reserveRoom(size_t held, size_t limit, const char* what,
                           const std::string& client) const;
  bool isDeveloper(const std::string& client) const;
  Account* findByAddress(const std::string& address);
  Result<Done> spendOtp(OtpPurpose purpose, const std::string& address, const std::string& code);
  void saveOtp(const OtpKey& key);
  // Opens a session and commits the section's writes; when the file does not take them, memory
  // forgets the session too.
  Tokens openSession(Account& account, Clock::time_point at, const std::string& client,
                     Writes& writes);
  Account* accountForAccessToken(const std::string& accessToken, const std::string** digest);
  Result<Account*> passwordAccount(const std::string& accessToken, const std::string** digest);
  std::string hashPassword(const std::string& password, const std::string& salt) const;
  std::string newAccountId();

  const StoreSettings settings;
  const Now now;
  const OtpSink otpSink;
  // What an unknown username's password is hashed against, so that a login costs the same
  // whether the account exists or not.
  std::string dummySalt;
  std::string dummyHash;

  std::mutex mutex;
  std::unique_ptr<StoreFile> file;  // none: memory only
  Clock::time_point lastPurge;
  uint64_t nextAccountNumber = 1;
  size_t held[2] = {0, 0};                                            // accounts of each kind
  std::map<std::string, std::deque<Clock::time_point>> createdBy[2];  // within the window
  std::map<std::string, Account> accounts;                            // by id
  std::map<std::string, std::string> idByAddress;      // normalised phone or e-mail -> id
  std::map<std::string, std::string> guestByDevice;    // DeviceId -> id
  std::map<std::string, Session> sessions;             // by access token digest
  std::map<std::string, std::string> accessByRefresh;  // refresh digest -> access digest
  std::map<OtpKey, PendingOtp> otps;
  std::map<OtpKey, std::deque<Clock::time_point>> otpIssueTimes;  // within the issue window
};

// Equal texts, compared in time that does not depend on where they differ.
bool sameSecret(const std::string& a, const std::string& b);

// Lower-cases an e-mail address so that one mailbox maps to one account; phone numbers are
// kept as they are.
std::string normaliseAddress(const std::string& phoneOrEmail);

}  // namespace TalvixId::local
