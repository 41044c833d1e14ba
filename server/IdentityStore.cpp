/*
 * Keeps accounts, sessions and one-time passwords in maps behind one mutex, and mirrors them to a
 * StoreFile when a data file is set. A call that changes something takes the lock, opens a Writes
 * transaction, does its checks, changes memory and file, and commits before it reports success.
 * Password hashing runs between two locked sections, so what the first one checked is checked
 * again in the second. Tokens and one-time passwords are held as digests; openSession returns the
 * token text once. The private helpers take no lock of their own and, the constructor's load
 * aside, rely on their caller's.
 */
#include "server/IdentityStore.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace TalvixId::local {
namespace {

// T appears in no parameter, so the caller has to name it, as in refuse<Tokens>(...). The result's
// value stays default-constructed and must not be read.
template <typename T>
Result<T> refuse(int status, std::string code, std::string message) {
  Result<T> result;
  result.refusal = Refusal{status, std::move(code), std::move(message)};
  return result;
}

// Carries a refusal from one result type to another, say from Result<Done> to Result<Profile>. The
// whole Refusal is copied, so a retryAfter set by CreationPlace::take reaches the client's answer.
template <typename T>
Result<T> refuse(const Refusal& refusal) {
  Result<T> result;
  result.refusal = refusal;
  return result;
}

template <typename T>
Result<T> accept(T value) {
  Result<T> result;
  result.value = std::move(value);
  return result;
}

// Throws when the generator fails; returning the buffer then would hand out salts, tokens and
// codes made of zero bytes.
std::string randomBytes(size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return bytes;
}

// Two lower-case digits per byte, high half first: 0x3f becomes "3f", and the 32 bytes of a token
// become 64 characters. The loop variable is unsigned because a negative char would index before
// kDigits.
std::string toHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  return hex;
}

// 256 bits from the CSPRNG: not guessable, and opaque to clients.
std::string newToken() { return toHex(randomBytes(32)); }

// Six decimal digits, uniform: draws above the largest multiple of 10^6 are thrown away.
std::string newOtpCode() {
  constexpr uint32_t kRange = 1000000;
  // UINT32_MAX is 4294967295, so kLimit is 4294000000 and the accepted draws 0 to 4293999999 hold
  // each six-digit code exactly 4294 times. Without the limit the codes up to 967295 would come up
  // slightly more often.
  constexpr uint32_t kLimit = UINT32_MAX - UINT32_MAX % kRange;
  uint32_t draw = 0;
  do {
    std::string bytes = randomBytes(sizeof draw);
    draw = 0;
    for (unsigned char byte : bytes) draw = (draw << 8) | byte;
  } while (draw >= kLimit);
  // The remainder loses its leading zeros and gets them back here: a draw of 1000042 leaves 42,
  // which becomes "000042".
  std::string code = std::to_string(draw % kRange);
  return std::string(6 - code.size(), '0') + code;
}

// A shape check only: exactly one '@' with something on each side, and no blank, tab or line
// break. "a@b" passes, "a@" and "a@b@c" do not.
bool isEmail(const std::string& text) {
  size_t at = text.find('@');
  return at != std::string::npos && at > 0 && at + 1 < text.size() &&
         text.find('@', at + 1) == std::string::npos &&
         text.find_first_of(" \t\r\n") == std::string::npos;
}

// An optional leading '+', then 8 to 15 digits and nothing else, so "+12345678" passes while
// spaces or dashes are refused. The '+' is not counted, but it stays part of the stored number.
bool isPhone(const std::string& text) {
  size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
  size_t digits = text.size() - start;
  return digits >= 8 && digits <= 15 &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Empty, or a whole number in [low, high].
bool inRangeOrEmpty(const std::string& text, int low, int high) {
  if (text.empty()) return true;
  // The length is tested first, so that std::stoi sees at most four digits and can neither
  // overflow nor throw. Leading zeros are accepted: "07" is read as 7.
  if (text.size() > 4 || !std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; })) {
    return false;
  }
  int value = std::stoi(text);
  return value >= low && value <= high;
}

constexpr size_t kMinPasswordLength = 6;

// Takes a place among the events of the last `window` in `times`, unless `limit` of them are
// there already; then `wait` is how long until the oldest leaves the window.
bool takePlace(std::deque<Clock::time_point>& times, Clock::time_point at, Seconds window,
               size_t limit, Seconds* wait) {
  while (!times.empty() && at - times.front() >= window) times.pop_front();
  // With a limit of 3 and a 60 s window, events at 0, 10 and 20 s refuse a fourth at 25 s with a
  // wait of 35 s. A refused try is not recorded, so trying again does not push the wait further
  // out.
  if (times.size() >= limit) {
    *wait = std::max(Seconds(1), std::chrono::ceil<Seconds>(times.front() + window - at));
    return false;
  }
  times.push_back(at);
  return true;
}

// Drops the times that have left the window, and the keys left with none.
template <typename Key>
void forgetOutside(std::map<Key, std::deque<Clock::time_point>>& byKey, Clock::time_point at,
                   Seconds window) {
  for (auto it = byKey.begin(); it != byKey.end();) {
    std::deque<Clock::time_point>& times = it->second;
    while (!times.empty() && at - times.front() >= window) times.pop_front();
    // Erasing the empty keys keeps the map from growing by one entry for each address ever seen.
    // Map erase returns the next iterator, so the walk goes on without touching the erased node.
    it = times.empty() ? byKey.erase(it) : std::next(it);
  }
}

}  // namespace

// One transaction per locked section when there is a data file. The section's writes are
// committed when it ends, or rolled back when it ends with an exception; a section about to
// acknowledge a change commits first, so that a change the file did not take fails the request.
class IdentityStore::Writes {
 public:
  // A null file means the store lives in memory only, and then each operation here does nothing.
  // The number of exceptions in flight is noted so that the destructor can recognise one thrown
  // after this point.
  explicit Writes(StoreFile* file) : file(file), exceptions(std::uncaught_exceptions()) {
    if (file) file->begin();
  }
  ~Writes() {
    if (!file) return;
    // Counts are compared, not just tested for being above zero, so that a section opened while
    // another exception is already unwinding still commits when it ends normally.
    if (std::uncaught_exceptions() > exceptions) {
      file->rollback();
      return;
    }
    try {
      // Reached when a section returns without calling commit(), as the refusals do. That is how
      // the lower attempt count after a wrong one-time password gets to the file. A failure is
      // swallowed, since a destructor must not throw.
      file->commit();
    } catch (const std::exception&) {
      file->rollback();  // a refusal's writes (purges, spent attempts) may be lost
    }
  }
  Writes(const Writes&) = delete;
  Writes& operator=(const Writes&) = delete;

  // For sections that are about to report success. The file pointer is cleared first, so the
  // destructor neither commits nor rolls back a second time, and file writes made after this call
  // would fall outside the transaction. Finish all of them before calling it.
  void commit() {
    StoreFile* open = std::exchange(file, nullptr);
    if (!open) return;
    try {
      open->commit();
    } catch (const std::exception&) {
      // Rolled back here because the destructor no longer has the file; the exception goes on so
      // that the caller can put memory back too.
      open->rollback();
      throw;
    }
  }

 private:
  StoreFile* file;
  const int exceptions;
};

// A place in an address's creation window, taken before the password is hashed and given
// back unless an account was made: a registration refused for any reason (a taken address, a
// wrong one-time password, a full store, a write that failed) must not use up the address's
// allowance. Declared before the caller's lock, so that it is given back after that lock is
// released, on every way out.
class IdentityStore::CreationPlace {
 public:
  CreationPlace(IdentityStore& store, Kind kind, const std::string& client)
      : store(store), kind(kind), client(client) {}
  ~CreationPlace() {
    if (!taken) return;
    // Takes the store's mutex itself, so this must not run while the same thread still holds it.
    // Locals are destroyed in reverse order, which is why a caller declares its CreationPlace
    // before its lock_guard.
    std::lock_guard<std::mutex> lock(store.mutex);
    auto times = store.createdBy[kind].find(client);
    if (times == store.createdBy[kind].end()) return;  // its window has passed already
    // Searches from the newest end, where a place just taken is most likely to be. Requests with
    // an equal time are interchangeable, so removing any one of them gives back one place.
    auto mine = std::find(times->second.rbegin(), times->second.rend(), at);
    // A reverse iterator's base() points one element past the one it refers to, so it is advanced
    // once before the conversion to land on the matching element.
    if (mine != times->second.rend()) times->second.erase(std::next(mine).base());
  }
  CreationPlace(const CreationPlace&) = delete;
  CreationPlace& operator=(const CreationPlace&) = delete;

  // Expects the store's mutex to be held.
  Result<Done> take(Clock::time_point now) {
    Seconds wait{0};
    // Guests and registered accounts have separate windows, so using up one allowance leaves the
    // other untouched.
    if (takePlace(store.createdBy[kind][client], now, store.settings.creationWindow,
                  static_cast<size_t>(store.settings.creationsPerAddress), &wait)) {
      taken = true;
      at = now;
      return accept(Done{});
    }
    Result<Done> refused = refuse<Done>(
        429, "too_many_requests",
        std::string("Too many ") + (kind == kGuest ? "guest accounts" : "accounts") +
            " created from this address; try again in " + std::to_string(wait.count()) + " s");
    refused.refusal.retryAfter = wait;
    return refused;
  }
  // The account was made: the place stays taken.
  void keep() { taken = false; }

 private:
  IdentityStore& store;
  const Kind kind;
  const std::string client;
  // True only while the destructor has a place to give back: set by a successful take(), cleared
  // by keep(). A refused take() leaves it false, so nothing is removed for a place never granted.
  bool taken = false;
  Clock::time_point at;
};

// The time taken does not depend on where the first difference lies, so it gives no hint of how
// much of a guess was right. The length test does return early, which tells nothing here because
// the values compared are hashes and digests of fixed length.
bool sameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string normaliseAddress(const std::string& phoneOrEmail) {
  std::string address = phoneOrEmail;
  if (address.find('@') != std::string::npos) {
    std::transform(address.begin(), address.end(), address.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return address;
}

template <typename T>
Result<T> storeFull(const char* what, size_t limit) {
  return refuse<T>(503, "store_full",
                   std::string("The local server holds its limit of ") + std::to_string(limit) +
                       " " + what +
                       " and removes none to make room; restart it with a higher limit");
}

// hashPassword reads the settings member and gets dummySalt, so both must be initialised before
// dummyHash. C++ takes that order from the declarations in the class, not from this list, so
// moving the members there can break it.
IdentityStore::IdentityStore(StoreSettings settings, Now now, OtpSink otpSink)
    : settings(settings),
      now(std::move(now)),
      otpSink(std::move(otpSink)),
      dummySalt(randomBytes(16)),
      dummyHash(hashPassword(randomBytes(16), dummySalt)) {
  if (settings.dataFile.empty()) return;
  // The parameter `now` hides the member and has been moved from by this point, hence this->now().
  file = std::make_unique<StoreFile>(settings.dataFile, this->now());
  load();
}

// Rebuilds the in-memory indexes without writing to the file. Accounts go first because each
// session is attached to its account; a session whose account is not there is skipped, which keeps
// the rule that a session in memory has an account.
void IdentityStore::load() {
  StoreContents contents = file->load();
  nextAccountNumber = contents.nextAccountNumber;
  for (Account& account : contents.accounts) indexAccount(std::move(account));
  for (auto& [access, session] : contents.sessions) {
    auto account = accounts.find(session.accountId);
    if (account == accounts.end()) continue;
    // Sessions are queued in the order the file returns them, and openSession takes the front of
    // this queue as the oldest when an account has too many.
    account->second.sessions.push_back(access);
    // The session is moved into the map on the next line, so its refresh digest has to be read
    // before that.
    accessByRefresh[session.refreshDigest] = access;
    sessions.emplace(access, std::move(session));
  }
  for (OtpRecord& otp : contents.otps) {
    otps[{static_cast<OtpPurpose>(otp.purpose), otp.address}] =
        PendingOtp{std::move(otp.code), otp.expiry, otp.attemptsLeft};
  }
  // What expired while the server was down goes at the first request.
}

// Checks the address, then under the lock whether it suits the purpose, whether there is room, and
// how often it has asked lately. Only a request that passes all of these replaces the pending
// password.
Result<Done> IdentityStore::issueOtp(OtpPurpose purpose, const std::string& phoneOrEmail,
                                     const std::string& client) {
  const std::string address = normaliseAddress(phoneOrEmail);
  if (!isEmail(address) && !isPhone(address)) {
    return refuse<Done>(400, "invalid_address", "Expected a phone number or an e-mail address");
  }
  std::string code = newOtpCode();
  {
    std::lock_guard<std::mutex> lock(mutex);
    Writes writes(file.get());
    const Clock::time_point at = now();
    purgeExpired(at);
    const bool known = findByAddress(address) != nullptr;
    if (purpose == OtpPurpose::Register && known) {
      return refuse<Done>(409, "account_exists", "An account already uses this address");
    }
    if (purpose == OtpPurpose::SignIn && !known) {
      return refuse<Done>(404, "account_not_found", "No account uses this address");
    }
    const OtpKey key{purpose, address};
    // A key that is already pending is overwritten and takes no further room, so a full table
    // still lets a client renew its own password.
    if (otps.count(key) == 0) {
      Result<Done> fits =
          reserveRoom(otps.size(), settings.maxPendingOtps, "pending one-time passwords", client);
      if (!fits.ok()) return fits;
    }
    Seconds wait{0};
    if (!takePlace(otpIssueTimes[key], at, settings.otpIssueWindow,
                   static_cast<size_t>(settings.otpIssues), &wait)) {
      return refuse<Done>(429, "too_many_requests",
                          "Too many one-time passwords for this address; try again later");
    }
    // A new request replaces the pending password and its attempt count.
    // Kept as a digest, like tokens: the console shows the code, the store (and its file) not.
    otps[key] = PendingOtp{tokenDigest(code), at + settings.otpTtl, settings.otpAttempts};
    saveOtp(key);
    writes.commit();
  }
  // Called after the commit, so a code the file did not take is never shown, and after the lock is
  // released, so a slow sink does not hold up other requests.
  otpSink(phoneOrEmail, code, settings.otpTtl);
  return accept(Done{});
}

Result<Tokens> IdentityStore::verifyOtp(const std::string& phoneOrEmail, const std::string& code,
                                        const std::string& client) {
  const std::string address = normaliseAddress(phoneOrEmail);
  std::lock_guard<std::mutex> lock(mutex);
  Writes writes(file.get());
  const Clock::time_point at = now();
  purgeExpired(at);
  // Spending the password and opening the session share one transaction, which openSession
  // commits, so the file never holds one without the other.
  Result<Done> spent = spendOtp(OtpPurpose::SignIn, address, code);
  if (!spent.ok()) return refuse<Tokens>(spent.refusal);
  Account* account = findByAddress(address);
  if (!account) return refuse<Tokens>(404, "account_not_found", "No account uses this address");
  return accept(openSession(*account, at, client, writes));
}

// Checks the form without the lock, then takes a creation place in a short locked section, hashes
// the password unlocked, and repeats the store checks in a second locked section before it adds
// the account.
Result<Profile> IdentityStore::registerAccount(const Registration& form,
                                               const std::string& client) {
  const std::string email = normaliseAddress(form.email);
  const std::string& type = form.verificationType;
  if (type != kVerifyNone && type != kVerifyPhone && type != kVerifyEmail) {
    return refuse<Profile>(
        400, "invalid_verification_type",
        "verificationType must be \"0\" (none), \"1\" (phone) or \"2\" (e-mail)");
  }
  if (form.fullName.empty()) return refuse<Profile>(400, "invalid_request", "fullName is required");
  if (email.empty() && form.phone.empty()) {
    return refuse<Profile>(400, "invalid_request",
                           "A phone number or an e-mail address is required");
  }
  if (!email.empty() && !isEmail(email)) {
    return refuse<Profile>(400, "invalid_email", "The e-mail address is not valid");
  }
  if (!form.phone.empty() && !isPhone(form.phone)) {
    return refuse<Profile>(400, "invalid_phone", "The phone number is not valid");
  }
  if (!inRangeOrEmpty(form.birthDay, 1, 31) || !inRangeOrEmpty(form.birthMonth, 1, 12) ||
      !inRangeOrEmpty(form.birthYear, 1900, 2100)) {
    return refuse<Profile>(400, "invalid_birth_date", "The date of birth is not valid");
  }
  if (form.password.size() < kMinPasswordLength) {
    return refuse<Profile>(400, "weak_password", "The password needs at least 6 characters");
  }
  if (form.password != form.rePassword) {
    return refuse<Profile>(400, "password_mismatch", "The two passwords differ");
  }
  // The one-time password is checked against an address from this same form, so a password issued
  // for one address cannot vouch for an account that names only another.
  const std::string verified = type == kVerifyPhone   ? form.phone
                               : type == kVerifyEmail ? email
                                                      : "";
  if (type != kVerifyNone && verified.empty()) {
    return refuse<Profile>(400, "invalid_request",
                           type == kVerifyPhone ? "Phone verification needs a phone number"
                                                : "E-mail verification needs an e-mail address");
  }
  if (type != kVerifyNone && form.otp.empty()) {
    return refuse<Profile>(400, "otp_required", "This verificationType needs an otp");
  }

  CreationPlace place(*this, kRegistered, client);
  {
    // Counted, and a full store refused, before the password is hashed: the hash is what a
    // flood would make us pay for.
    std::lock_guard<std::mutex> lock(mutex);
    // This check refuses early and cheaply but reserves no room in the store. Only the creation
    // place is held while the lock is released.
    Result<Done> admitted = room(kRegistered, client);
    if (admitted.ok()) admitted = place.take(now());
    if (!admitted.ok()) return refuse<Profile>(admitted.refusal);
  }
  Account account;
  account.salt = randomBytes(16);
  account.passwordHash = hashPassword(form.password, account.salt);

  std::lock_guard<std::mutex> lock(mutex);
  Writes writes(file.get());
  const Clock::time_point at = now();
  purgeExpired(at);
  if ((!email.empty() && findByAddress(email)) ||
      (!form.phone.empty() && findByAddress(form.phone))) {
    return refuse<Profile>(409, "account_exists", "An account already uses this phone or e-mail");
  }
  // Asked again because other registrations may have filled the store while the password was being
  // hashed.
  Result<Done> fits = room(kRegistered, client);
  if (!fits.ok()) return refuse<Profile>(fits.refusal);
  // A copy of the profile outlives the move of the account into the store. Its id also tells the
  // handler below what to remove; if no id was given out yet it is empty, the lookup finds
  // nothing, and unindexAccount returns at once.
  Profile created;
  std::optional<std::pair<OtpKey, PendingOtp>> spentOtp;
  try {
    if (type != kVerifyNone) {
      auto pending = otps.find({OtpPurpose::Register, normaliseAddress(verified)});
      // Copied before spendOtp, which erases the entry on success, so that the handler can put it
      // back if the commit fails.
      if (pending != otps.end()) spentOtp = *pending;
      Result<Done> spent = spendOtp(OtpPurpose::Register, verified, form.otp);
      if (!spent.ok()) return refuse<Profile>(spent.refusal);
    }
    account.lastUsed = at;
    account.owner = account.usualAddress = client;
    account.profile = Profile{newAccountId(), form.fullName,   email,          form.phone,
                              form.birthDay,  form.birthMonth, form.birthYear, false};
    created = account.profile;
    addAccount(std::move(account));
    writes.commit();
  } catch (const StoreFileError&) {
    // Nothing was acknowledged: memory goes back to what the file holds, so that the client
    // trying again meets neither its own account (409) nor a spent one-time password.
    unindexAccount(accounts.find(created.id));
    if (spentOtp) otps[spentOtp->first] = spentOtp->second;
    throw;
  }
  // Only now is the place used up. On each earlier way out, refusal or exception, the destructor
  // returns it.
  place.keep();
  return accept(std::move(created));
}

// Copies the salt and hash under the lock, computes without it, then locks again to open the
// session, so a slow hash does not hold up the rest of the store.
Result<Tokens> IdentityStore::passwordLogin(const std::string& username,
                                            const std::string& password,
                                            const std::string& client) {
  // What the password is checked against, copied out so that the hash runs without the lock.
  // An unknown username is checked against the dummy record: the same work, the same answer,
  // so that neither the answer nor its time tells whether an account exists.
  std::string id;
  std::string salt = dummySalt;
  std::string expected = dummyHash;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const Account* account = findByAddress(normaliseAddress(username));
    if (account && !account->passwordHash.empty()) {
      id = account->profile.id;
      salt = account->salt;
      expected = account->passwordHash;
    }
  }
  const bool matches = sameSecret(expected, hashPassword(password, salt));
  auto wrong = [] {
    return refuse<Tokens>(400, "invalid_credentials", "Wrong username or password");
  };
  // The id is empty when the dummy record was used, so a match against that record still cannot
  // log anyone in.
  if (!matches || id.empty()) return wrong();

  std::lock_guard<std::mutex> lock(mutex);
  Writes writes(file.get());
  const Clock::time_point at = now();
  purgeExpired(at);
  // The password may have changed while it was hashed; the check holds only for the one read.
  auto account = accounts.find(id);
  if (account == accounts.end() || account->second.passwordHash != expected) return wrong();
  return accept(openSession(account->second, at, client, writes));
}

// The device id alone selects the account: a known device gets its guest account back, and only a
// new one needs room and a creation place. The new account and its first session go into one
// transaction.
Result<Tokens> IdentityStore::guestLogin(const std::string& deviceId, const std::string& client) {
  CreationPlace place(*this, kGuest, client);
  std::lock_guard<std::mutex> lock(mutex);
  Writes writes(file.get());
  const Clock::time_point at = now();
  purgeExpired(at);
  auto known = guestByDevice.find(deviceId);
  const bool made = known == guestByDevice.end();
  std::string id = made ? "" : known->second;
  Tokens tokens;
  try {
    if (made) {
      Result<Done> admitted = room(kGuest, client);
      if (admitted.ok()) admitted = place.take(at);
      if (!admitted.ok()) return refuse<Tokens>(admitted.refusal);
      Account account;
      account.profile.id = id = newAccountId();
      account.profile.fullName = "Guest " + id;
      account.profile.guest = true;
      account.deviceId = deviceId;
      account.owner = account.usualAddress = client;
      // lastUsed is not set here. openSession stamps it before the commit, and the lock is held
      // throughout, so no purge can take the fresh account for an idle one.
      addAccount(std::move(account));
    }
    tokens = openSession(accounts.at(id), at, client, writes);
  } catch (const StoreFileError&) {
    // As for a registration: a guest the file did not take is not kept in memory either.
    if (made) unindexAccount(accounts.find(id));
    // Thrown on while `writes` is still alive: its destructor sees the exception and rolls back
    // whatever had not reached commit().
    throw;
  }
  place.keep();
  return accept(std::move(tokens));
}

std::string IdentityStore::checkpoint() {
  std::lock_guard<std::mutex> lock(mutex);
  return file ? file->checkpoint() : "";
}

std::string IdentityStore::usualAddress(const std::string& username) {
  std::lock_guard<std::mutex> lock(mutex);
  const Account* account = findByAddress(normaliseAddress(username));
  return account ? account->usualAddress : "";
}

// Neither purges nor opens a transaction, as it changes nothing. An expired token is still
// refused, because accountForAccessToken checks the time itself.
Result<Profile> IdentityStore::profile(const std::string& accessToken) {
  std::lock_guard<std::mutex> lock(mutex);
  const Account* account = accountForAccessToken(accessToken, nullptr);
  if (!account) return refuse<Profile>(401, "invalid_token", "The access token is not valid");
  return accept(account->profile);
}

Result<Done> IdentityStore::changePassword(const std::string& accessToken,
                                           const std::string& newPassword,
                                           const std::string& rePassword) {
  {
    // The caller first, so that a bad token is refused whatever the passwords are.
    std::lock_guard<std::mutex> lock(mutex);
    // Only the verdict is used. The account pointer must not be carried past this block, since the
    // account may be erased once the lock is released.
    Result<Account*> caller = passwordAccount(accessToken, nullptr);
    if (!caller.ok()) return refuse<Done>(caller.refusal);
  }
  if (newPassword.size() < kMinPasswordLength) {
    return refuse<Done>(400, "weak_password", "The password needs at least 6 characters");
  }
  if (newPassword != rePassword) {
    return refuse<Done>(400, "password_mismatch", "The two passwords differ");
  }
  std::string salt = randomBytes(16);
  std::string hash = hashPassword(newPassword, salt);

  // Looked up again: the session may have ended while the password was hashed.
  std::lock_guard<std::mutex> lock(mutex);
  Writes writes(file.get());
  const std::string* current = nullptr;
  Result<Account*> caller = passwordAccount(accessToken, &current);
  if (!caller.ok()) return refuse<Done>(caller.refusal);
  Account* account = caller.value;
  // Sessions opened with the old password end; the one that changed it stays.
  std::deque<std::string> ending;
  for (const std::string& token : account->sessions) {
    // The digests are collected first because dropSession edits account->sessions, the very list
    // being walked.
    if (token != *current) ending.push_back(token);
  }
  // Memory changes only once the file has taken the change: a 503 leaves the old password.
  if (file) {
    // The file is given a changed copy, so that if one of these writes or the commit throws, the
    // live account still has its old salt and hash.
    Account changed = *account;
    changed.salt = salt;
    changed.passwordHash = hash;
    for (const std::string& token : ending) file->deleteSession(token);
    file->putAccount(changed);
  }
  writes.commit();
  account->salt = std::move(salt);
  account->passwordHash = std::move(hash);
  for (const std::string& token : ending) dropSession(sessions.find(token));
  return accept(Done{});
}

// Removes the session whether or not its refresh token has expired, but reports success only for a
// live one. An expired session's removal is then committed by the destructor of `writes`.
Result<Done> IdentityStore::logout(const std::string& refreshToken) {
  std::lock_guard<std::mutex> lock(mutex);
  Writes writes(file.get());
  auto byRefresh = accessByRefresh.find(tokenDigest(refreshToken));
  if (byRefresh == accessByRefresh.end()) {
    return refuse<Done>(400, "invalid_grant", "The refresh token is not valid");
  }
  auto session = sessions.find(byRefresh->second);
  // Worked out before endSession, which erases the session and the accessByRefresh entry and so
  // leaves both iterators unusable.
  const bool live = session != sessions.end() && now() < session->second.refreshExpiry;
  if (session != sessions.end()) {
    endSession(session);
  } else {
    accessByRefresh.erase(byRefresh);
  }
  if (!live) return refuse<Done>(400, "invalid_grant", "The refresh token has expired");
  writes.commit();
  return accept(Done{});
}

StoreCounts IdentityStore::counts() {
  std::lock_guard<std::mutex> lock(mutex);
  Writes writes(file.get());
  // Expired entries are cleared before counting, though the once-a-second limit can leave some in.
  // Expired one-time passwords are still counted during the extra lifetime they are kept.
  purgeExpired(now());
  return StoreCounts{held[kRegistered], held[kGuest], sessions.size(), otps.size(),
                     otpIssueTimes.size()};
}

// Runs at most once a second of the store's clock: each run walks everything once.
void IdentityStore::purgeExpired(Clock::time_point at) {
  // A default time point means no purge has run yet, so the first call always goes ahead.
  if (lastPurge != Clock::time_point() && at - lastPurge < Seconds(1)) return;
  lastPurge = at;
  for (auto it = sessions.begin(); it != sessions.end();) {
    // Taken before endSession erases the current node; erasing from a map leaves iterators to its
    // other elements valid.
    auto next = std::next(it);
    if (at >= it->second.refreshExpiry) endSession(it);
    it = next;
  }
  // Kept for one more lifetime past expiry, so that a late caller hears "expired" rather than
  // "none pending".
  for (auto it = otps.begin(); it != otps.end();) {
    // With a lifetime of 300 s, a password issued at 0 stops working at 300 and is removed here
    // from 600 on.
    if (at < it->second.expiry + settings.otpTtl) {
      ++it;
      continue;
    }
    if (file) file->deleteOtp(static_cast<int>(it->first.first), it->first.second);
    it = otps.erase(it);
  }
  forgetOutside(otpIssueTimes, at, settings.otpIssueWindow);
  forgetOutside(createdBy[kRegistered], at, settings.creationWindow);
  forgetOutside(createdBy[kGuest], at, settings.creationWindow);
  // A guest account unused for the guest lifetime goes, with its device's claim on it.
  for (auto it = accounts.begin(); it != accounts.end();) {
    const Account& account = it->second;
    const bool idleGuest = account.profile.guest && at - account.lastUsed >= settings.guestTtl;
    if (idleGuest) {
      // The post-increment moves the loop on before removeAccount erases the node that was passed
      // to it.
      removeAccount(it++);
    } else {
      ++it;
    }
  }
}

// Ends a session in file and memory, whereas dropSession works on memory alone. Use dropSession
// where the file has already been dealt with or is being rolled back. The file goes first because
// the digest it needs is the key that dropSession erases.
void IdentityStore::endSession(std::map<std::string, Session>::iterator session) {
  if (session == sessions.end()) return;
  if (file) file->deleteSession(session->first);
  dropSession(session);
}

// Takes the session out of the three places that know it: its account's list, the refresh index
// and the session map. The map comes last, as the other two steps read the session's fields. An
// end iterator is accepted and ignored.
void IdentityStore::dropSession(std::map<std::string, Session>::iterator session) {
  if (session == sessions.end()) return;
  auto account = accounts.find(session->second.accountId);
  if (account != accounts.end()) {
    std::deque<std::string>& open = account->second.sessions;
    open.erase(std::remove(open.begin(), open.end(), session->first), open.end());
  }
  accessByRefresh.erase(session->second.refreshDigest);
  sessions.erase(session);
}

void IdentityStore::addAccount(Account account) {
  if (file) file->putAccount(account);
  indexAccount(std::move(account));
}

// Memory only, so load can use it for accounts the file already holds; addAccount writes to the
// file first. An address or device already indexed would be redirected to this account, so callers
// adding a new one check for duplicates beforehand.
void IdentityStore::indexAccount(Account account) {
  const Profile& profile = account.profile;
  const Kind kind = profile.guest ? kGuest : kRegistered;
  if (!profile.email.empty()) idByAddress[profile.email] = profile.id;
  if (!profile.phone.empty()) idByAddress[profile.phone] = profile.id;
  if (profile.guest) guestByDevice[account.deviceId] = profile.id;
  ++held[kind];
  // A copy, because `profile` refers into the account that the next line moves from.
  const std::string id = profile.id;
  accounts.emplace(id, std::move(account));
}

void IdentityStore::removeAccount(std::map<std::string, Account>::iterator it) {
  if (file) file->deleteAccount(it->first);  // its sessions too
  unindexAccount(it);
}

// Undoes indexAccount without touching the file, for accounts whose creation was not committed
// and, through removeAccount, for those deleted there already. Sessions go first, since
// dropSession looks up the account to update its list.
void IdentityStore::unindexAccount(std::map<std::string, Account>::iterator it) {
  if (it == accounts.end()) return;
  Account& account = it->second;
  // A copy, because each dropSession removes an entry from the original list.
  const std::deque<std::string> open = account.sessions;
  for (const std::string& digest : open) dropSession(sessions.find(digest));
  for (const std::string* address : {&account.profile.email, &account.profile.phone}) {
    auto entry = idByAddress.find(*address);
    // An address is released only if it still points to this account, so an entry that belongs to
    // another one is left alone.
    if (entry != idByAddress.end() && entry->second == it->first) idByAddress.erase(entry);
  }
  if (account.profile.guest) guestByDevice.erase(account.deviceId);
  const Kind kind = account.profile.guest ? kGuest : kRegistered;
  --held[kind];
  accounts.erase(it);
}

Result<Done> IdentityStore::room(Kind kind, const std::string& client) const {
  return kind == kGuest
             ? reserveRoom(held[kGuest], settings.maxGuests, "guest accounts", client)
             : reserveRoom(held[kRegistered], settings.maxAccounts, "registered accounts", client);
}

// With a limit of 100, ten places are kept back: a client is admitted while fewer than 90 are
// taken, from 90 to 99 only a developer address is, and at 100 nobody is. A limit below 10 keeps
// none, as the division rounds down. Nothing is recorded, so the caller must add its entry under
// the same lock.
Result<Done> IdentityStore::reserveRoom(size_t taken, size_t limit, const char* what,
                                        const std::string& client) const {
  if (taken >= limit) return storeFull<Done>(what, limit);
  const size_t kept = limit / 10;
  if (taken < limit - kept || isDeveloper(client)) return accept(Done{});
  return refuse<Done>(503, "store_full",
                      "The local server holds " + std::to_string(taken) + " of its " +
                          std::to_string(limit) + " " + what + "; the last " +
                          std::to_string(kept) +
                          " are kept for the developer's own addresses (127.0.0.1, ::1 and "
                          "--developer)");
}

bool IdentityStore::isDeveloper(const std::string& client) const {
  // A client on this machine connects from 127.0.0.1 (or ::1) whatever loopback address it
  // dials; so does an emulator's traffic, forwarded by the emulator or adb.
  if (client == "127.0.0.1" || client == "::1" || client == "::ffff:127.0.0.1") return true;
  // Compared as plain text, so a configured address has to be spelled exactly as the client's
  // address is reported.
  const std::vector<std::string>& more = settings.developerAddresses;
  return std::find(more.begin(), more.end(), client) != more.end();
}

// Expects an address already normalised. The pointer stays good until that account is erased, so
// it must not be used after the lock is released.
IdentityStore::Account* IdentityStore::findByAddress(const std::string& address) {
  auto id = idByAddress.find(address);
  return id == idByAddress.end() ? nullptr : &accounts.at(id->second);
}

// Erases the password when the code is right, so it works once. With three attempts, two wrong
// codes get 400 with 2 and then 1 left, the third gets 429, and from then on even the right code
// is refused until a new password is requested or this one expires.
Result<Done> IdentityStore::spendOtp(OtpPurpose purpose, const std::string& phoneOrEmail,
                                     const std::string& code) {
  auto pending = otps.find({purpose, normaliseAddress(phoneOrEmail)});
  if (pending == otps.end()) {
    return refuse<Done>(400, "otp_not_found",
                        "No one-time password is pending for this address; request one");
  }
  PendingOtp& otp = pending->second;
  if (now() >= otp.expiry) {
    // The file is told first, as the address passed to it lives in the entry erased next.
    if (file) file->deleteOtp(static_cast<int>(purpose), pending->first.second);
    otps.erase(pending);
    return refuse<Done>(400, "otp_expired", "The one-time password has expired; request a new one");
  }
  if (otp.attemptsLeft <= 0) {
    return refuse<Done>(429, "too_many_attempts",
                        "Too many wrong one-time passwords; request a new one");
  }
  // The stored value is a digest, so the client's code is put through the same digest before the
  // comparison.
  if (!sameSecret(otp.code, tokenDigest(code))) {
    --otp.attemptsLeft;
    saveOtp(pending->first);
    if (otp.attemptsLeft == 0) {
      return refuse<Done>(429, "too_many_attempts",
                          "Too many wrong one-time passwords; request a new one");
    }
    return refuse<Done>(
        400, "invalid_otp",
        "Wrong one-time password, " + std::to_string(otp.attemptsLeft) + " attempts left");
  }
  if (file) file->deleteOtp(static_cast<int>(purpose), pending->first.second);
  otps.erase(pending);
  return accept(Done{});
}

// Expects the entry to exist, as at() throws otherwise. Call it after each change to a pending
// password, or a restart would bring back the old attempt count.
void IdentityStore::saveOtp(const OtpKey& key) {
  if (!file) return;
  const PendingOtp& otp = otps.at(key);
  file->putOtp(
      OtpRecord{static_cast<int>(key.first), key.second, otp.code, otp.expiry, otp.attemptsLeft});
}

// Commits the caller's transaction, so it has to be the caller's last change. `account` must be
// the stored element, not a copy, because its session list, last use and usual address are updated
// in place.
Tokens IdentityStore::openSession(Account& account, Clock::time_point at, const std::string& client,
                                  Writes& writes) {
  // The oldest sessions give way, so that one account signing in again and again cannot fill
  // the store.
  while (!account.sessions.empty() && account.sessions.size() >= settings.sessionsPerAccount) {
    auto oldest = sessions.find(account.sessions.front());
    if (oldest == sessions.end()) {
      // A digest without a session is dropped by hand. endSession does nothing for an end
      // iterator, so the loop would otherwise never finish.
      account.sessions.pop_front();
    } else {
      endSession(oldest);
    }
  }
  Tokens tokens{
      account.profile.id, account.profile.guest,           newToken(),
      newToken(),         settings.accessTokenTtl.count(), settings.refreshTokenTtl.count()};
  const std::string access = tokenDigest(tokens.accessToken);
  const Session session{account.profile.id, tokenDigest(tokens.refreshToken),
                        at + settings.accessTokenTtl, at + settings.refreshTokenTtl};
  // The old values are kept for the handler below, which restores them if the file does not take
  // the session.
  const Clock::time_point lastUsed = account.lastUsed;
  const std::string usualAddress = account.usualAddress;
  sessions[access] = session;
  accessByRefresh[session.refreshDigest] = access;
  account.sessions.push_back(access);
  account.lastUsed = at;
  account.usualAddress = client;
  try {
    if (file) {
      file->putSession(access, session);
      file->putAccount(account);
    }
    writes.commit();
  } catch (const StoreFileError&) {
    // Its tokens are never handed out: memory forgets the session, as the file does.
    dropSession(sessions.find(access));
    account.lastUsed = lastUsed;
    account.usualAddress = usualAddress;
    throw;
  }
  return tokens;
}

// A session outlives its access token until the refresh token expires, so being found is not
// enough and the access expiry is tested as well. `digest`, when given, points at the map's own
// key and is valid only while that session exists and the lock is held.
IdentityStore::Account* IdentityStore::accountForAccessToken(const std::string& accessToken,
                                                             const std::string** digest) {
  auto session = sessions.find(tokenDigest(accessToken));
  if (session == sessions.end() || now() >= session->second.accessExpiry) return nullptr;
  if (digest) *digest = &session->first;
  return &accounts.at(session->second.accountId);
}

// Tells a bad token (401) from a guest's valid one (403), since a guest account has no password to
// change.
Result<IdentityStore::Account*> IdentityStore::passwordAccount(const std::string& accessToken,
                                                               const std::string** digest) {
  Account* account = accountForAccessToken(accessToken, digest);
  if (!account) return refuse<Account*>(401, "invalid_token", "The access token is not valid");
  if (account->profile.guest) {
    return refuse<Account*>(403, "guest_account", "Guest accounts have no password");
  }
  return accept(account);
}

// PBKDF2 with HMAC-SHA-256, giving 32 bytes. It reads only its arguments and the settings, so it
// can run without the lock. The iteration count is part of the result: a stored hash can be
// matched only under the count it was made with.
std::string IdentityStore::hashPassword(const std::string& password,
                                        const std::string& salt) const {
  std::string hash(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), settings.passwordIterations, EVP_sha256(),
                        static_cast<int>(hash.size()),
                        reinterpret_cast<unsigned char*>(hash.data())) != 1) {
    throw std::runtime_error("password hashing failed");
  }
  return hash;
}

// With the counter at 7 this returns "u7" and stores 8, in the same transaction as the account
// that uses it. A rollback does not turn the counter in memory back, so a failed creation leaves a
// gap and no id is given out twice in one run.
std::string IdentityStore::newAccountId() {
  const std::string id = "u" + std::to_string(nextAccountNumber++);
  if (file) file->setNextAccountNumber(nextAccountNumber);
  return id;
}

}  // namespace TalvixId::local
