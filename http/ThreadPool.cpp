// Fixed set of workers for the asynchronous verbs, started by the first task: the service's
// operations never queue one, so a library that only serves them starts no thread at all.
// Shutting down drains the queue: a worker ends only once `stop` is set and no task is left, so
// every queued request still runs.
#include <chrono>
#include <stdexcept>

#include "http/HttpClient.h"

namespace TalvixId {

HttpClient::ThreadPool::ThreadPool(uint32_t count) : count(count) { workers.reserve(count); }

HttpClient::ThreadPool::~ThreadPool() { shutdown(); }

void HttpClient::ThreadPool::enqueue(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (stop) throw std::runtime_error("ThreadPool is stopped");
    // Started under the lock, so two first callers cannot both start them; the new workers
    // wait for it before they look at the queue. If the system refuses a thread, the error
    // reaches this caller, the task is not queued, and the next task tries again; workers
    // started so far stay and are joined at shutdown.
    while (workers.size() < count) workers.emplace_back([this] { workerLoop(); });
    tasks.push_back(std::move(task));
    queued.store(tasks.size(), std::memory_order_relaxed);
    // Only a sleeping worker needs waking, and only when none is watching the queue (that one
    // takes the task; one that stops watching looks at the queue under this lock before it
    // sleeps). A busy worker takes it when it is done. One wake-up per task at most.
    if (waiting == 0 || watching.load() > 0) return;
  }
  taskAvailable.notify_one();
}

size_t HttpClient::ThreadPool::started() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return workers.size();
}

void HttpClient::ThreadPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stop = true;
  }
  taskAvailable.notify_all();
  // No enqueue can add a worker once `stop` is set, so the list is stable here.
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

namespace {

// A processor's own "spinning" hint: lets the other hardware thread of a core run meanwhile.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

// How long a worker that ran out of tasks watches the queue before it sleeps: a caller that
// queues its next request as soon as one completes (a few microseconds later) finds it awake, so
// the hand-off costs no sleep and no wake-up on either side. Far below a request's own time.
constexpr std::chrono::microseconds kSpinBeforeSleep{50};

}  // namespace

void HttpClient::ThreadPool::workerLoop() {
  for (;;) {
    if (queued.load(std::memory_order_relaxed) == 0 && !stop) {
      ++watching;
      const auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
      while (queued.load(std::memory_order_relaxed) == 0 && !stop &&
             std::chrono::steady_clock::now() < until) {
        spinPause();
      }
      --watching;
    }
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      while (!stop && tasks.empty()) {
        ++waiting;
        taskAvailable.wait(lock);
        --waiting;
      }
      if (stop && tasks.empty()) return;
      task = std::move(tasks.front());
      tasks.pop_front();
      queued.store(tasks.size(), std::memory_order_relaxed);
    }
    // Outside the lock, so up to size() requests run at once. Tasks are packaged: whatever the
    // request throws lands in its future, not here.
    task();
  }
}

}  // namespace TalvixId
