// Fixed set of workers for the asynchronous verbs. Shutting down drains the queue: a worker
// ends only once `stop` is set and no task is left, so every queued request still runs.
#include <stdexcept>

#include "http/HttpClient.h"

namespace TalvixId {

HttpClient::ThreadPool::ThreadPool(uint32_t count) {
  workers.reserve(count);
  try {
    for (uint32_t i = 0; i < count; ++i) workers.emplace_back([this] { workerLoop(); });
  } catch (...) {
    // A std::thread that is still joinable when destroyed terminates the process.
    shutdown();
    throw;
  }
}

HttpClient::ThreadPool::~ThreadPool() { shutdown(); }

void HttpClient::ThreadPool::enqueue(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (stop) throw std::runtime_error("ThreadPool is stopped");
    tasks.push_back(std::move(task));
  }
  taskAvailable.notify_one();
}

void HttpClient::ThreadPool::shutdown() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stop = true;
  }
  taskAvailable.notify_all();
  for (std::thread& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

void HttpClient::ThreadPool::workerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      taskAvailable.wait(lock, [this] { return stop || !tasks.empty(); });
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
