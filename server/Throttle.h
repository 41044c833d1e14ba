// Failed attempts at a secret (a password, the client secret), counted per key: an account
// name or a client address. The first `freeFailures` cost nothing; each one after that locks
// the key out for twice as long as the one before, up to `maxLockout`. A key with no failure
// for `forgetAfter` starts afresh. Time is passed in, so that tests move it instead of sleeping.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace TalvixId::local {

struct ThrottleSettings {
  int freeFailures = 5;
  std::chrono::seconds firstLockout{1};
  std::chrono::seconds maxLockout{900};
  std::chrono::seconds forgetAfter{900};
  size_t maxKeys = 100000;  // keys tracked at once; beyond it new keys go uncounted
};

class Throttle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Throttle(ThrottleSettings settings) : settings(settings) {}

  // How long `key` must still wait before its next attempt; zero when it may try now.
  std::chrono::seconds wait(const std::string& key, TimePoint now);

  // Counts a failure for `key`. The lockout it starts (zero while the failures are free), and
  // in `failures` how many there have been.
  std::chrono::seconds fail(const std::string& key, TimePoint now, int* failures);

  // A success: `key` starts afresh.
  void forget(const std::string& key);

 private:
  struct Record {
    int failures = 0;
    TimePoint lastFailure;
    TimePoint lockedUntil;
  };
  void purge(TimePoint now);

  const ThrottleSettings settings;
  std::mutex mutex;
  TimePoint lastPurge;
  std::map<std::string, Record> records;
};

}  // namespace TalvixId::local
