// Common ground of the HTTP tests: a log capture that outlives the client, a loopback server,
// and the leak check every test ends with (no handle may stay lent out).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "http/HttpClient.h"
#include "testing/LogCapture.h"
#include "testing/ReservedPort.h"
#include "testing/TestServer.h"

namespace TalvixId::testing {

constexpr int kDebug = 3;
constexpr int kWarn = 5;
constexpr int kError = 6;

// A fixture server that speaks TLS, with a CA of its own.
inline ServerOptions tlsServer() {
  ServerOptions options;
  options.tls = true;
  return options;
}

class HttpTest : public ::testing::Test {
 protected:
  explicit HttpTest(ServerOptions options = {}) : server(std::move(options)) { resetClient(4, 2); }

  void TearDown() override {
    if (client) {
      EXPECT_EQ(client->busyHandleCount(), 0u);
    }
    for (const LogLine& line : log.lines()) EXPECT_EQ(line.tag, "Talvix-HttpClient");
  }

  // A fresh client; the log then holds nothing of the old one or of the set-up.
  void resetClient(uint32_t maxConnections, uint32_t threads) {
    client.reset();
    client = std::make_unique<HttpClient>(maxConnections, threads);
    log.clear();
  }

  // Transfer times vary from run to run; everything else in a line is compared exactly.
  std::vector<std::string> messages(int priority) const {
    static const std::regex time(R"(\(\d+\.\d\ds\)$)");
    std::vector<std::string> out;
    for (std::string& m : log.messages(priority)) out.push_back(std::regex_replace(m, time, "(T)"));
    return out;
  }

  LogCapture log;  // first in, last out: it sees the client's construction and destruction
  TestServer server;
  std::unique_ptr<HttpClient> client;
};

// Holds answers at the server until the test lets them go, so that a test knows what is in
// flight instead of hoping that a delay outlasts the client's work. Server handlers call
// `hold`; each wait gives up after 20 s, a guard against a hang, never a bound on how fast
// the client is. The destructor lets every answer go and waits until no handler is inside.
class HeldAnswers {
 public:
  HeldAnswers() = default;
  HeldAnswers(const HeldAnswers&) = delete;
  HeldAnswers& operator=(const HeldAnswers&) = delete;
  ~HeldAnswers() {
    std::unique_lock<std::mutex> lock(mutex);
    all = true;
    changed.notify_all();
    changed.wait_for(lock, kGuard, [this] { return inside == 0; });
  }

  // Notes that `name` arrived, then waits until it is released.
  void hold(const std::string& name) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.push_back(name);
    ++inside;
    changed.notify_all();
    changed.wait_for(lock, kGuard, [&] { return all || isReleased(name); });
    --inside;
    changed.notify_all();
  }
  void release(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    released.push_back(name);
    changed.notify_all();
  }
  // The arrivals in their order, once there are at least `count`.
  std::vector<std::string> arrivals(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, kGuard, [&] { return arrived.size() >= count; });
    return arrived;
  }
  // Whether more than `count` have arrived after `window`: a window to catch a request that
  // should not have been sent, so a correct client passes however slow the machine.
  bool moreThan(size_t count, std::chrono::milliseconds window) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, window, [&] { return arrived.size() > count; });
  }

 private:
  static constexpr std::chrono::seconds kGuard{20};
  bool isReleased(const std::string& name) const {
    return std::find(released.begin(), released.end(), name) != released.end();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> arrived, released;
  bool all = false;
  int inside = 0;
};

}  // namespace TalvixId::testing
