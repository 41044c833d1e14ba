// Easy handles keep their open connections between transfers, so parking them here is what
// makes keep-alive work; they keep their options and answer buffers too, so that the next
// request sets only what it changes. Handles are created lazily, never more than the capacity, and
// handed out first in, first out.
#include <algorithm>
#include <new>
#include <string>

#include "http/HttpClient.h"

namespace TalvixId {

HttpClient::ConnectionPool::ConnectionPool(size_t maxConnections)
    // With no slot at all the first borrower would wait for ever.
    : maxConnections(std::max<size_t>(maxConnections, 1)) {}

HttpClient::ConnectionPool::~ConnectionPool() {
  std::lock_guard<std::mutex> lock(mutex);
  idleHandles.clear();
}

HttpClient::PooledHandle* HttpClient::ConnectionPool::acquire() {
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Wake for a returned handle, or for a slot that a failed creation gave back.
    handleAvailable.wait(lock,
                         [this] { return !idleHandles.empty() || createdCount < maxConnections; });
    if (!idleHandles.empty()) {
      PooledHandle* handle = idleHandles.front().release();  // the borrower's until release()
      idleHandles.pop_front();
      return handle;
    }
    ++createdCount;
  }
  // Created outside the lock: other borrowers need not wait for it.
  PooledHandle* handle = nullptr;
  if (EasyHandle curl = makeEasyHandle()) {
    handle = new (std::nothrow) PooledHandle(std::move(curl));
  }
  if (handle == nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --createdCount;
    }
    handleAvailable.notify_one();
  }
  return handle;
}

void HttpClient::ConnectionPool::release(PooledHandle* handle) {
  if (handle == nullptr) return;
  // Drops the pointer into the finished response (its options stay, and its connections, for
  // the next borrower), and an answer buffer above the cap. Outside the lock. The one into the
  // finished request's body is read by no one before the next request sets its own body or
  // drops it (configureCurl), which every transfer of the handle runs first.
  handle->sink.headers = nullptr;
  if (handle->body.capacity() > kKeptBodyBytes) {
    std::string().swap(handle->body);
  } else {
    handle->body.clear();
  }
  std::unique_ptr<PooledHandle> owned(handle);
  try {
    std::lock_guard<std::mutex> lock(mutex);
    idleHandles.push_back(std::move(owned));
  } catch (...) {
    // Called from destructors, so it must not throw: a handle that cannot be parked is
    // cleaned up and its slot given back.
    std::lock_guard<std::mutex> lock(mutex);
    --createdCount;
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
