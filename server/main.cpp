// talvixid-local-server: the identity service on loopback, for the demo and for offline work
// against libtalvixid-sdk-local.so. Run with --help for the flags.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server/BoundedServer.h"
#include "server/LocalServer.h"
#include "testing/DevCerts.h"

namespace {

using TalvixId::local::AddressSlots;
using TalvixId::local::BoundedServer;
using TalvixId::local::ConnectionLimits;
using TalvixId::local::LocalServer;
using TalvixId::local::MaintenanceEntry;
using TalvixId::local::ServerSettings;

constexpr const char* kUsage = R"(usage: talvixid-local-server [flags]

  --host ADDR[,ADDR...]     addresses to listen on (default 127.0.0.1)
  --all-environments        listen on the production, staging and dev addresses of the local
                            flavour (TALVIXID_LOCAL_ADDRESSES, default 127.0.0.1,127.0.0.2,
                            127.0.0.3), so that an app configured for any of them finds it
  --port N                  port (default TALVIXID_LOCAL_PORT, else the build's local port;
                            0 picks a free one)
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
  --guest-ttl S             a guest account unused this long is removed (default 86400)
  --max-accounts N          registered accounts held (default 10000); guests likewise
  --connections-per-address N
                            connections open at once per client address (default 16)
  --max-connections N       connections open at once per listening address, all clients
                            together (default 2048); when reached, the one idle longest is closed
  --lockout-after A,B       failed passwords (and client secrets) per account, A, and per
                            client address, B, before lockouts start (default 5,20)

Limits: request bodies up to 64 KiB; the TLS handshake has 3 s, each keep-alive wait 5 s and
each request 10 s; after 5 failed passwords for one account (20 from one address) each further one
locks it out for twice as long as the last, from 1 s; the same for client secrets.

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
  std::vector<std::string> hosts{"127.0.0.1"};
  int port = TALVIXID_LOCAL_PORT;
  std::string certDir = TALVIXID_LOCAL_CERT_DIR;
  ServerSettings server;
  ConnectionLimits limits;
};

// The local flavour's addresses for production, staging and dev, as the library reads them.
std::vector<std::string> environmentAddresses() {
  const char* fromEnv = std::getenv("TALVIXID_LOCAL_ADDRESSES");
  std::vector<std::string> addresses =
      splitCommas(fromEnv && *fromEnv ? fromEnv : "127.0.0.1,127.0.0.2,127.0.0.3");
  if (addresses.empty()) fail("TALVIXID_LOCAL_ADDRESSES holds no address");
  // One listener per distinct address: they may all be the same.
  std::vector<std::string> distinct;
  for (const std::string& a : addresses) {
    if (std::find(distinct.begin(), distinct.end(), a) == distinct.end()) distinct.push_back(a);
  }
  return distinct;
}

Options parse(int argc, char** argv) {
  Options options;
  if (const char* port = std::getenv("TALVIXID_LOCAL_PORT"); port && *port) {
    options.port = static_cast<int>(number("TALVIXID_LOCAL_PORT", port, 0, 65535));
  }
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (flag == "--all-environments") {
      options.hosts = environmentAddresses();
      continue;
    }
    if (i + 1 >= argc) fail("unknown flag or missing value: " + flag + " (see --help)");
    const std::string value = argv[++i];
    ServerSettings& s = options.server;
    if (flag == "--host") {
      options.hosts = splitCommas(value);
      if (options.hosts.empty()) fail("--host needs an address");
    } else if (flag == "--guest-ttl")
      s.store.guestTtl = std::chrono::seconds(number(flag, value, 1, 31536000));
    else if (flag == "--max-accounts") {
      s.store.maxAccounts = s.store.maxGuests =
          static_cast<size_t>(number(flag, value, 1, 10000000));
    } else if (flag == "--lockout-after") {
      const std::vector<std::string> counts = splitCommas(value);
      if (counts.size() != 2) fail("--lockout-after needs two numbers: A,B");
      s.perAccount.freeFailures = static_cast<int>(number(flag, counts[0], 1, 1000000));
      s.perAddress.freeFailures = static_cast<int>(number(flag, counts[1], 1, 1000000));
    } else if (flag == "--connections-per-address")
      options.limits.perAddress = static_cast<int>(number(flag, value, 1, 1000));
    else if (flag == "--max-connections")
      options.limits.maxConnections = static_cast<int>(number(flag, value, 1, 1000000));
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

// Every connection is a descriptor: the soft limit (often 1024) is raised to the hard one, and
// the connection budget kept within it, with room for the listeners, the store and the
// console, so that accepting never fails for want of descriptors.
void fitDescriptorLimit(ConnectionLimits& limits, size_t listeners) {
  constexpr rlim_t kSpare = 64;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur == RLIM_INFINITY) return;
  const rlim_t perListener = files.rlim_cur > kSpare ? (files.rlim_cur - kSpare) / listeners : 1;
  if (static_cast<rlim_t>(limits.maxConnections) > perListener) {
    limits.maxConnections = static_cast<int>(std::max<rlim_t>(1, perListener));
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  fitDescriptorLimit(options.limits, options.hosts.size());
  // A client gone while its answer is written is an error on that connection, not the end of
  // the server.
  signal(SIGPIPE, SIG_IGN);

  try {
    TalvixId::testing::ensureDevCertificates(options.certDir);
  } catch (const std::exception& e) {
    fail(std::string("certificates in ") + options.certDir + ": " + e.what());
  }
  const std::string certFile = options.certDir + "/server.pem";
  const std::string keyFile = options.certDir + "/server.key";

  std::mutex consoleMutex;
  auto console = [&consoleMutex](const std::string& line) {
    std::lock_guard<std::mutex> lock(consoleMutex);
    std::cout << line << std::endl;  // flushed: scripts and developers read it live
  };
  LocalServer server(options.server, console);
  // One server per listening address, all on one store; a client's connections are counted
  // across all of them.
  auto slots = std::make_shared<AddressSlots>(options.limits.perAddress);
  auto notes = std::make_shared<TalvixId::local::Notes>(console, std::chrono::seconds(10));
  std::vector<std::unique_ptr<BoundedServer>> listeners;
  for (size_t i = 0; i < options.hosts.size(); ++i) {
    listeners.push_back(
        std::make_unique<BoundedServer>(certFile, keyFile, options.limits, slots, notes));
    if (!listeners.back()->is_valid()) fail("cannot load " + certFile + " and " + keyFile);
    server.install(*listeners.back());
    // SO_REUSEADDR: the tests' servers leave connections to this port in TIME_WAIT, which
    // would otherwise keep a fixed port from binding for a minute after they end.
    listeners.back()->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
  }

  // SIGINT and SIGTERM are taken by one thread, which stops the servers; blocked before any
  // other thread starts so that they all inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // Port 0 lets the first address pick a free port; the others then take the same one.
  int port = options.port;
  for (size_t i = 0; i < listeners.size(); ++i) {
    const std::string& host = options.hosts[i];
    const int bound = listeners[i]->bindTo(host, port);
    if (bound < 0) fail("cannot listen on " + host + (port ? ":" + std::to_string(port) : ""));
    port = bound;
  }
  std::thread stopper([&listeners, &stopSignals, &console] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    console("stopping");
    for (auto& listener : listeners) listener->stop();
  });
  stopper.detach();

  auto url = [port](const std::string& host) {
    return "https://" + host + ":" + std::to_string(port);
  };
  std::string urls;
  for (size_t i = 0; i < options.hosts.size(); ++i) {
    urls += (i == 0 ? "" : i + 1 == options.hosts.size() ? " and " : ", ") + url(options.hosts[i]);
  }
  console("talvixid-local-server listening on " + urls + " (client id " + options.server.clientId +
          ", game code " + options.server.gameCode + "; CA " + options.certDir + "/ca.pem)");
  console("maintenance list: " + url(options.hosts.front()) + TalvixId::local::kMaintenancePath);

  std::vector<std::thread> others;
  for (size_t i = 1; i < listeners.size(); ++i) {
    others.emplace_back([&listener = *listeners[i]] { listener.listen_after_bind(); });
  }
  bool clean = listeners.front()->listen_after_bind();
  for (std::thread& other : others) other.join();
  return clean ? 0 : 1;
}
