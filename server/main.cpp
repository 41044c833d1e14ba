// talvixid-local-server: the identity service on loopback, for the demo and for offline work
// against libtalvixid-sdk-local.so. Run with --help for the flags.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "server/LocalServer.h"
#include "testing/DevCerts.h"

namespace {

using TalvixId::local::LocalServer;
using TalvixId::local::MaintenanceEntry;
using TalvixId::local::ServerSettings;

constexpr const char* kUsage = R"(usage: talvixid-local-server [flags]

  --host ADDR               address to listen on (default 127.0.0.1)
  --port N                  port (default the build's local port; 0 picks a free one)
  --cert-dir DIR            where ca.pem, server.pem and server.key live; created when absent
  --client-id ID            client id that logout must present (default talvixid-sample)
  --client-secret-file F    file holding the client secret (first line)
  --client-secret S         the client secret itself (visible to other local users in ps;
                            prefer the file or the TALVIXID_CLIENT_SECRET environment variable)
  --game-code C             Game-Code that login and registration must send (default kzrn4)
  --platforms P1,P2         Platform values registration accepts (default android)
  --access-token-ttl S      access token lifetime in seconds (default 3600)
  --refresh-token-ttl S     refresh token lifetime in seconds (default 86400)
  --otp-ttl S               one-time password lifetime in seconds (default 300)
  --otp-attempts N          wrong one-time passwords allowed before a new one is needed (default 5)
  --otp-issues N            one-time passwords issued per address in 15 minutes (default 5)
  --maintenance IP=MESSAGE  list IP as under maintenance with MESSAGE (repeatable)
  --maintenance-file F      JSON array of {"ip","bao_tri","thong_bao"} entries, re-read per request

Registration "verificationType": "0" no one-time password, "1" one sent to the phone,
"2" one sent to the e-mail address (request it with auth/request-otp-register first).
One-time passwords are printed on this console. The maintenance list is GET /maintenance.json.
)";

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "talvixid-local-server: " << message << "\n";
  std::exit(2);
}

long number(const std::string& flag, const std::string& text, long low, long high) {
  try {
    size_t used = 0;
    long value = std::stol(text, &used);
    if (used == text.size() && value >= low && value <= high) return value;
  } catch (const std::exception&) {
  }
  fail(flag + " needs a number from " + std::to_string(low) + " to " + std::to_string(high));
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) fail("cannot read " + path);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

struct Options {
  std::string host = "127.0.0.1";
  int port = TALVIXID_LOCAL_PORT;
  std::string certDir = TALVIXID_LOCAL_CERT_DIR;
  ServerSettings server;
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) fail("unknown flag or missing value: " + flag + " (see --help)");
    const std::string value = argv[++i];
    ServerSettings& s = options.server;
    if (flag == "--host")
      options.host = value;
    else if (flag == "--port")
      options.port = static_cast<int>(number(flag, value, 0, 65535));
    else if (flag == "--cert-dir")
      options.certDir = value;
    else if (flag == "--client-id")
      s.clientId = value;
    else if (flag == "--client-secret")
      s.clientSecret = value;
    else if (flag == "--client-secret-file")
      s.clientSecret = firstLine(value);
    else if (flag == "--game-code")
      s.gameCode = value;
    else if (flag == "--platforms")
      s.platforms = splitCommas(value);
    else if (flag == "--access-token-ttl")
      s.store.accessTokenTtl = std::chrono::seconds(number(flag, value, 1, 31536000));
    else if (flag == "--refresh-token-ttl")
      s.store.refreshTokenTtl = std::chrono::seconds(number(flag, value, 1, 31536000));
    else if (flag == "--otp-ttl")
      s.store.otpTtl = std::chrono::seconds(number(flag, value, 1, 86400));
    else if (flag == "--otp-attempts")
      s.store.otpAttempts = static_cast<int>(number(flag, value, 1, 100));
    else if (flag == "--otp-issues")
      s.store.otpIssues = static_cast<int>(number(flag, value, 1, 1000));
    else if (flag == "--maintenance-file")
      s.maintenanceFile = value;
    else if (flag == "--maintenance") {
      size_t eq = value.find('=');
      if (eq == 0 || eq == std::string::npos) fail("--maintenance needs IP=MESSAGE");
      s.maintenance.push_back(MaintenanceEntry{value.substr(0, eq), value.substr(eq + 1)});
    } else {
      fail("unknown flag: " + flag + " (see --help)");
    }
  }
  if (options.server.clientSecret.empty()) {
    const char* fromEnv = std::getenv("TALVIXID_CLIENT_SECRET");
    if (fromEnv) options.server.clientSecret = fromEnv;
  }
  if (options.server.clientSecret.empty()) {
    fail(
        "a client secret is required: --client-secret-file, TALVIXID_CLIENT_SECRET or "
        "--client-secret");
  }
  if (options.server.platforms.empty()) fail("--platforms needs at least one value");
  std::string error;
  if (!options.server.maintenanceFile.empty() &&
      !TalvixId::local::readMaintenanceFile(options.server.maintenanceFile, &error)) {
    fail(options.server.maintenanceFile + ": " + error);
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);

  try {
    TalvixId::testing::ensureDevCertificates(options.certDir);
  } catch (const std::exception& e) {
    fail(std::string("certificates in ") + options.certDir + ": " + e.what());
  }
  const std::string certFile = options.certDir + "/server.pem";
  const std::string keyFile = options.certDir + "/server.key";
  httplib::SSLServer http(certFile.c_str(), keyFile.c_str());
  if (!http.is_valid()) fail("cannot load " + certFile + " and " + keyFile);

  std::mutex consoleMutex;
  auto console = [&consoleMutex](const std::string& line) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    std::cout << line << std::endl;  // flushed: scripts and developers read it live
  };
  LocalServer server(options.server, console);
  server.install(http);

  // SIGINT and SIGTERM are taken by one thread, which stops the server; blocked before any
  // other thread starts so that they all inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // SO_REUSEADDR: the tests' servers leave connections to this port in TIME_WAIT, which would
  // otherwise keep a fixed port from binding for a minute after they end.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  int port = options.port;
  if (port == 0) {
    port = http.bind_to_any_port(options.host);
    if (port < 0) fail("cannot listen on " + options.host);
  } else if (!http.bind_to_port(options.host, port)) {
    fail("cannot listen on " + options.host + ":" + std::to_string(port));
  }
  std::thread stopper([&http, &stopSignals, &console] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    console("stopping");
    http.stop();
  });
  stopper.detach();

  console("talvixid-local-server listening on https://" + options.host + ":" +
          std::to_string(port) + " (client id " + options.server.clientId + ", game code " +
          options.server.gameCode + "; CA " + options.certDir + "/ca.pem)");
  console("maintenance list: https://" + options.host + ":" + std::to_string(port) +
          TalvixId::local::kMaintenancePath);
  bool clean = http.listen_after_bind();
  return clean ? 0 : 1;
}
