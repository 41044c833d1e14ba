#include "server/Throttle.h"

#include <algorithm>

namespace TalvixId::local {

using std::chrono::seconds;

seconds Throttle::wait(const std::string& key, TimePoint now) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = records.find(key);
  if (it == records.end() || now >= it->second.lockedUntil) return seconds(0);
  // Rounded up: a client told "0 s" would try again at once and be refused again.
  const auto left = it->second.lockedUntil - now;
  return std::chrono::ceil<seconds>(left);
}

seconds Throttle::fail(const std::string& key, TimePoint now, int* failures) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = records.find(key);
  if (it == records.end()) {
    if (records.size() >= settings.maxKeys) purge(now);
    if (records.size() >= settings.maxKeys) {
      *failures = 1;
      return seconds(0);
    }
    it = records.emplace(key, Record{}).first;
  }
  Record& record = it->second;
  if (record.failures > 0 && now - record.lastFailure >= settings.forgetAfter) record = Record{};
  record.failures++;
  record.lastFailure = now;
  *failures = record.failures;
  const int beyond = record.failures - settings.freeFailures;
  if (beyond <= 0) return seconds(0);
  // 1, 2, 4, ... times the first lockout; the shift is bounded so that it cannot overflow.
  const seconds lockout = std::min(
      settings.maxLockout, settings.firstLockout * (int64_t{1} << std::min(beyond - 1, 30)));
  record.lockedUntil = now + lockout;
  return lockout;
}

void Throttle::forget(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex);
  records.erase(key);
}

// At most once a second: with the table full, every new key would otherwise walk it.
void Throttle::purge(TimePoint now) {
  if (lastPurge != TimePoint() && now - lastPurge < seconds(1)) return;
  lastPurge = now;
  for (auto it = records.begin(); it != records.end();) {
    const bool idle =
        now - it->second.lastFailure >= settings.forgetAfter && now >= it->second.lockedUntil;
    it = idle ? records.erase(it) : std::next(it);
  }
}

}  // namespace TalvixId::local
