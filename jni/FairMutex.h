// A mutex granted in arrival order, still one holder at a time.
//
// The service lock is held for a whole network exchange. With a plain mutex the thread that
// just released it usually wins it straight back, so other callers can starve for many
// exchanges. Here unlock hands the lock to the longest waiter directly.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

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
    std::shared_ptr<Waiter> me;
    if (spare.empty()) {
      me = std::make_shared<Waiter>();
    } else {
      me = std::move(spare.back());
      spare.pop_back();
    }
    me->owner = false;
    waiters.push_back(me);
    me->granted.wait(guard, [&me] { return me->owner; });
    // The lock is ours from here: keeping the record for the next waiter must not throw.
    try {
      spare.push_back(std::move(me));
    } catch (...) {
    }
  }

  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (waiters.empty()) {
        held = false;
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      next->owner = true;  // ownership passes without the lock ever being free
    }
    // Signalled after the mutex is released, so that the woken waiter does not at once sleep
    // again on it: a second wake-up on every hand-off. `next` keeps the record alive should the
    // waiter have returned already; a record taken by a later waiter meanwhile only wakes it
    // for nothing, and its predicate sends it back to sleep.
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
    bool owner = false;  // guarded by mutex
  };
  std::mutex mutex;
  bool held = false;
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::vector<std::shared_ptr<Waiter>> spare;  // records of earlier waits, for the next ones
};

}  // namespace TalvixId::jni
