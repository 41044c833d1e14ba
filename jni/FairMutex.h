// A mutex granted in arrival order, still one holder at a time.
//
// The service lock is held for a whole network exchange. With a plain mutex the thread that
// just released it usually wins it straight back, so other callers can starve for many
// exchanges. Here unlock hands the lock to the longest waiter directly.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace TalvixId::jni {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> guard(mutex);
    if (!held && waiters.empty()) {
      held = true;
      return;
    }
    Waiter me;
    waiters.push_back(&me);
    me.granted.wait(guard, [&me] { return me.owner; });
  }

  void unlock() {
    std::lock_guard<std::mutex> guard(mutex);
    if (waiters.empty()) {
      held = false;
      return;
    }
    Waiter* next = waiters.front();
    waiters.pop_front();
    next->owner = true;  // ownership passes without the lock ever being free
    // Signalled under the mutex: the waiter cannot return (and free its record) before.
    next->granted.notify_one();
  }

  // Threads waiting right now (tests use it to line callers up).
  size_t waiting() {
    std::lock_guard<std::mutex> guard(mutex);
    return waiters.size();
  }

 private:
  struct Waiter {
    std::condition_variable granted;
    bool owner = false;
  };
  std::mutex mutex;
  bool held = false;
  std::deque<Waiter*> waiters;
};

}  // namespace TalvixId::jni
