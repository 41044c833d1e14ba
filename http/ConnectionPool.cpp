// Easy handles keep their open connections between transfers, so parking them here is what
// makes keep-alive work. Handles are created lazily, never more than the capacity, and handed
// out first in, first out.
#include <algorithm>

#include "http/HttpClient.h"

namespace TalvixId {

HttpClient::ConnectionPool::ConnectionPool(size_t maxConnections)
    // With no slot at all the first borrower would wait for ever.
    : maxConnections(std::max<size_t>(maxConnections, 1)) {}

HttpClient::ConnectionPool::~ConnectionPool() {
  std::lock_guard<std::mutex> lock(mutex);
  for (CURL* handle : idleHandles) {
    // Without it, cleanup swaps the process's SIGPIPE handler in and out, which races with
    // every other thread of the app.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_cleanup(handle);
  }
  idleHandles.clear();
}

CURL* HttpClient::ConnectionPool::acquire() {
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Wake for a returned handle, or for a slot that a failed creation gave back.
    handleAvailable.wait(lock,
                         [this] { return !idleHandles.empty() || createdCount < maxConnections; });
    if (!idleHandles.empty()) {
      CURL* handle = idleHandles.front();
      idleHandles.pop_front();
      return handle;
    }
    ++createdCount;
  }
  // Created outside the lock: other borrowers need not wait for it.
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --createdCount;
    }
    handleAvailable.notify_one();
  }
  return handle;
}

void HttpClient::ConnectionPool::release(CURL* handle) {
  if (handle == nullptr) return;
  // Drops every option (and so every pointer into the finished request and response) but keeps
  // the handle's connections for the next borrower. Done outside the lock.
  curl_easy_reset(handle);
  {
    std::lock_guard<std::mutex> lock(mutex);
    idleHandles.push_back(handle);
  }
  handleAvailable.notify_one();
}

size_t HttpClient::ConnectionPool::created() const { return createdCount.load(); }

size_t HttpClient::ConnectionPool::idle() const {
  std::lock_guard<std::mutex> lock(mutex);
  return idleHandles.size();
}

size_t HttpClient::ConnectionPool::capacity() const { return maxConnections; }

}  // namespace TalvixId
