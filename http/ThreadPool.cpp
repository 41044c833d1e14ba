// Fixed set of workers for the asynchronous verbs, started by the first task: the service's
// operations never queue one, so a library that only serves them starts no thread at all.
// Shutting down drains the queue: a worker ends only once `stop` is set and no task is left, so
// every queued request still runs.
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
    // Only a waiting worker needs waking; a busy one takes the task when it is done. One wake-up
    // per task at most, and none at all while every worker is busy.
    if (waiting == 0) return;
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

void HttpClient::ThreadPool::workerLoop() {
  for (;;) {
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
    }
    // Outside the lock, so up to size() requests run at once. Tasks are packaged: whatever the
    // request throws lands in its future, not here.
    task();
  }
}

}  // namespace TalvixId
