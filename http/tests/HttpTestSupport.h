// Common ground of the HTTP tests: a log capture that outlives the client, a loopback server,
// and the leak check every test ends with (no handle may stay lent out).
#pragma once

#include <gtest/gtest.h>

#include <memory>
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

}  // namespace TalvixId::testing
