// talvixid-local-server: the identity service on loopback, for the demo and for offline work
// against libtalvixid-sdk-local.so. Run with --help for the flags.
#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/BoundedServer.h"
#include "server/LocalServer.h"
#include "testing/DevCerts.h"
#include "testing/FixtureTls.h"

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
  --max-accounts N          registered accounts held (default 10000); guests likewise. None
                            is removed to make room: the last tenth of either (and of the 10000
                            pending one-time passwords) is kept for the developer's addresses
                            (127.0.0.1, ::1 and each --developer), whatever other addresses do,
                            and a full store refuses new ones (503 store_full, noted on the
                            console)
  --developer ADDR          a client address that may take the last tenth of the store too,
                            besides 127.0.0.1 and ::1 (repeatable); for clients that reach the
                            server from another address than loopback
  --registrations-per-address N
                            accounts registered, and guests created, per client address in
                            10 minutes (default 1000 each); only those made count, not the
                            ones refused
  --data FILE               keep accounts, sessions, one-time passwords and guests in the
                            SQLite database FILE (created when absent, readable by its owner
                            only), written before each answer; without it they live in memory
                            and go with the server. While it runs FILE and FILE-wal belong
                            together; after SIGTERM or SIGINT FILE alone holds everything (exit
                            status 0), or, when that cannot be written (a full disk, a file
                            size limit), FILE-wal stays beside it (exit status 1, the console
                            says why) and the next start reads both. A change that cannot be
                            written is answered 503 store_unavailable
  --connections-per-address N
                            connections open at once per client address (default 16)
  --max-connections N       connections open at once per listening address, all clients
                            together (default 2048); when reached, the one idle longest is closed
  --lockout-after A,B       failed passwords (and client secrets) per account, A, and per
                            client address, B, before lockouts start (default 5,20)

Limits: request bodies up to 64 KiB, names and device ids up to 256 bytes, e-mail addresses
254, other fields 1024; the TLS handshake has 3 s, each keep-alive wait 5 s and each request
10 s. After 5 failed passwords for one account each further one locks it out for twice as long
as the last, from 1 s. An account's usual address (where it last signed in, or was registered
from) is counted apart from all others, so guesses from elsewhere never lock its owner out.
20 failed passwords from one address lock that address out, but only of accounts for which it
is not the usual address: a developer's typos on 127.0.0.1 never lock every account. Client
secrets are throttled the same way per address.

Registration "verificationType": "0" no one-time password, "1" one sent to the phone,
"2" one sent to the e-mail address (request it with auth/request-otp-register first).
One-time passwords are printed on this console. The maintenance list is GET /maintenance.json.
)";

// Ends the process with status 2, which sets a failed start apart from the 0 or 1 that main
// returns after serving. Being noreturn, it lets functions such as number and parse end on it
// without returning a value.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "talvixid-local-server: " << message << "\n";
  std::exit(2);
}

// Parses a whole decimal number within `low` and `high`, both included, or ends the process with a
// message naming `flag`. Callers may narrow the result to int because the bounds they pass fit in
// one.
long number(const std::string& flag, const std::string& text, long low, long high) {
  try {
    size_t used = 0;
    long value = std::stol(text, &used);
    // stol stops at the first character it cannot use, so the length it consumed is compared with
    // the whole text: "10x" gives 10 with 2 of 3 characters used and is refused. Text without
    // digits and values too large for a long throw instead, and reach the same message through the
    // empty catch.
    if (used == text.size() && value >= low && value <= high) return value;
  } catch (const std::exception&) {
  }
  fail(flag + " needs a number from " + std::to_string(low) + " to " + std::to_string(high));
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // An empty file fails here as an unreadable one does, since there is no line to get. A file
  // whose first line is blank passes and returns an empty string.
  if (!in || !std::getline(in, line)) fail("cannot read " + path);
  // getline removes the newline but not the carriage return of a file with Windows line endings,
  // which would otherwise become part of the secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Empty parts are dropped, so "a,,b," gives a and b, and "," gives an empty list that callers must
// check for. Order, duplicates and spaces are kept.
std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, ',');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// `address` as /proc/net/tcp and tcp6 write it: each 32-bit word of it in hexadecimal, as the
// machine holds it.
std::string procAddress(const sockaddr* address) {
  const uint32_t* words = nullptr;
  size_t count = 0;
  if (address->sa_family == AF_INET) {
    words = reinterpret_cast<const uint32_t*>(
        &reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    count = 1;
  } else if (address->sa_family == AF_INET6) {
    words = reinterpret_cast<const uint32_t*>(
        reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
    count = 4;
  }
  std::string text;
  // Eight hexadecimal digits and the terminator.
  char word[9];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(word, sizeof(word), "%08X", static_cast<unsigned>(words[i]));
    text += word;
  }
  return text;
}

// The socket inode of a listener that holds `address`:`port` (on that address or on all of
// them), from /proc/net/tcp or tcp6; "" when there is none.
std::string listenerInode(const sockaddr* address, int port) {
  // An IPv4 address gives 8 digits and an IPv6 one 32, so an exact match can only come from the
  // table of its own family. Both tables are read all the same, because a listener on all IPv6
  // addresses may hold the IPv4 port as well.
  const std::string wanted = procAddress(address);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The columns are separated by blanks, and the inode is the tenth. The ones between are read
      // just to step over them.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      const std::string host = local.substr(0, colon);
      // A host made of zeros alone is the wildcard address, which takes the port on every address
      // and so blocks `wanted` too.
      const bool anyAddress = host.find_first_not_of('0') == std::string::npos;
      // The port follows the colon in hexadecimal: in 0100007F:20FB it is 20FB, which is 8443.
      if ((host == wanted || anyAddress) &&
          std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) {
        return inode;
      }
    }
  }
  return "";
}

// "pid N, NAME" of a process holding the socket `inode`, or "" when none of those this user may
// look into holds it.
std::string holderOf(const std::string& inode) {
  if (inode.empty()) return "";
  // The form in which /proc shows a socket as the target of a descriptor's link.
  const std::string wanted = "socket:[" + inode + "]";
  std::unique_ptr<DIR, int (*)(DIR*)> processes(opendir("/proc"), closedir);
  if (!processes) return "";
  while (const dirent* process = readdir(processes.get())) {
    const std::string pid = process->d_name;
    // /proc also holds entries that are not processes; a name made of digits alone is a process
    // id.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fdDir.c_str()), closedir);
    // The descriptors of another user's process cannot normally be listed, and a process may end
    // during the walk. Either way it is skipped, so an empty result does not prove that nobody
    // holds the socket.
    if (!fds) continue;
    while (const dirent* fd = readdir(fds.get())) {
      char target[64];
      const std::string link = fdDir + "/" + fd->d_name;
      const ssize_t size = readlink(link.c_str(), target, sizeof(target));
      // readlink writes no terminator, so the comparison uses the length it returned. The entries
      // "." and ".." are not links and fail with -1. A target longer than the buffer is cut at 64
      // characters, still too long to equal `wanted`.
      if (size <= 0 || std::string_view(target, static_cast<size_t>(size)) != wanted) continue;
      // The program's name from its command line: "comm" is cut at 15 characters.
      std::string program;
      // The arguments in cmdline are separated by NUL characters, so reading up to the first one
      // gives the program's path alone.
      std::getline(std::ifstream("/proc/" + pid + "/cmdline"), program, '\0');
      // Keeps what follows the last slash: /usr/bin/python3 becomes python3. Without a slash,
      // rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
      return "pid " + pid + ", " + program.substr(program.rfind('/') + 1);
    }
  }
  return "";
}

// Why `host`:`port` cannot be bound, found by binding it once more as the listeners do: the
// system's reason and, when another process listens there, which one.
std::string bindFailure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (lookup != 0) return gai_strerror(lookup);
  // Owns the list until the function returns. `failed` points into it and is still used after the
  // loop.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  int error = 0;
  const sockaddr* failed = nullptr;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int sock = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (sock < 0) {
      error = errno;
      continue;
    }
    int yes = 1;
    // The listeners set the same option. Without it this attempt could fail on connections in
    // TIME_WAIT that did not trouble them, and report the wrong reason.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    const bool bound = ::bind(sock, a->ai_addr, a->ai_addrlen) == 0;
    // errno is saved before close, which may overwrite it.
    error = bound ? 0 : errno;
    failed = a->ai_addr;
    ::close(sock);
    // One address that binds is enough, and its success clears the error of those tried before it.
    // If none binds, the error of the last one is reported.
    if (bound) break;
  }
  // The second attempt worked, so whatever stopped the first is gone or lies elsewhere, and there
  // is no system reason to give.
  if (error == 0) return "the port could not be taken";
  std::string reason = std::strerror(error);
  // This error comes from bind and not from socket, so `failed` is set here and names the address
  // that was in use.
  if (error == EADDRINUSE) {
    const std::string holder = holderOf(listenerInode(failed, port));
    reason += holder.empty() ? " (by a process of another user, or outside this view of /proc)"
                             : " (by " + holder + ")";
  }
  return reason;
}

// `text` as the server prints client addresses (::0001 as ::1), or "" when it is no address.
std::string canonicalAddress(const std::string& text) {
  unsigned char bytes[sizeof(in6_addr)];
  char out[INET6_ADDRSTRLEN];
  for (int family : {AF_INET, AF_INET6}) {
    if (inet_pton(family, text.c_str(), bytes) == 1 &&
        inet_ntop(family, bytes, out, sizeof out) != nullptr) {
      return out;
    }
  }
  return "";
}

// What the command line decides. The values here are the defaults that parse overwrites; the port
// and the certificate directory come from macros set by the build.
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
    else if (flag == "--data")
      s.store.dataFile = value;
    else if (flag == "--developer") {
      const std::string address = canonicalAddress(value);
      if (address.empty()) fail("--developer needs an IPv4 or IPv6 address, not " + value);
      s.store.developerAddresses.push_back(address);
    } else if (flag == "--registrations-per-address")
      s.store.creationsPerAddress = static_cast<int>(number(flag, value, 1, 10000000));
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
    // Read again because setrlimit may have been refused; the sum below must use the limit really
    // in force.
    getrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur == RLIM_INFINITY) return;
  // maxConnections applies to each listener, so the descriptors are shared out among them. With a
  // limit of 4096 and 3 listeners each gets (4096 - 64) / 3 = 1344, and a setting of 2048 comes
  // down to that. The comparison with kSpare keeps the unsigned subtraction from wrapping below
  // zero.
  const rlim_t perListener = files.rlim_cur > kSpare ? (files.rlim_cur - kSpare) / listeners : 1;
  if (static_cast<rlim_t>(limits.maxConnections) > perListener) {
    // At least one connection is kept, even when the division gives 0.
    limits.maxConnections = static_cast<int>(std::max<rlim_t>(1, perListener));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // No openssl.cnf (the host's, or one OPENSSL_CONF names) is read, where this comes first;
  // a library that initialises libssl when it loads comes before main, so the servers' TLS is
  // set whole as well (BoundedServer's TlsSetup).
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  // SIGINT and SIGTERM are taken by one thread, which stops the servers so that the data file
  // is completed; blocked before any thread starts (the listeners start theirs), so that every
  // thread inherits the mask and none of them is ended by the signal.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  Options options = parse(argc, argv);
  fitDescriptorLimit(options.limits, options.hosts.size());
  // A client gone while its answer is written is an error on that connection, not the end of
  // the server.
  signal(SIGPIPE, SIG_IGN);
  // Nor is a write past the file size limit (ulimit -f): it fails with EFBIG, as one to a full
  // disk fails with ENOSPC, and the request is answered 503 store_unavailable.
  signal(SIGXFSZ, SIG_IGN);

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
  const std::string& dataFile = options.server.store.dataFile;
  std::unique_ptr<LocalServer> made;
  try {
    if (!dataFile.empty()) {
      const std::string tightened = TalvixId::local::secureDataFile(dataFile);
      if (!tightened.empty()) console(tightened);
    }
    made = std::make_unique<LocalServer>(options.server, console);
  } catch (const std::exception& e) {
    fail(std::string("cannot open the data file: ") + e.what());
  }
  LocalServer& server = *made;
  // One server per listening address, all on one store; a client's connections are counted
  // across all of them.
  auto slots = std::make_shared<AddressSlots>(options.limits.perAddress);
  auto notes = std::make_shared<TalvixId::local::Notes>(console, std::chrono::seconds(10));
  std::vector<std::unique_ptr<BoundedServer>> listeners;
  for (size_t i = 0; i < options.hosts.size(); ++i) {
    listeners.push_back(std::make_unique<BoundedServer>(
        certFile, keyFile, TalvixId::testing::pinServerTls, options.limits, slots, notes));
    if (!listeners.back()->is_valid()) fail("cannot load " + certFile + " and " + keyFile);
    server.install(*listeners.back());
    // SO_REUSEADDR: the tests' servers leave connections to this port in TIME_WAIT, which
    // would otherwise keep a fixed port from binding for a minute after they end.
    listeners.back()->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
  }

  // Port 0 lets the first address pick a free port; the others then take the same one.
  int port = options.port;
  for (size_t i = 0; i < listeners.size(); ++i) {
    const std::string& host = options.hosts[i];
    const int bound = listeners[i]->bindTo(host, port);
    if (bound < 0) {
      fail("cannot listen on " + host +
           (port ? ":" + std::to_string(port) + ": " + bindFailure(host, port) : ""));
    }
    port = bound;
  }
  // The servers by address: main destroys them as soon as they have stopped listening.
  std::vector<BoundedServer*> toStop;
  for (auto& listener : listeners) toStop.push_back(listener.get());
  std::thread stopper([toStop, &stopSignals, &console] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    console("stopping");
    for (BoundedServer* listener : toStop) listener->stop();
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
  listeners.clear();  // no request is served any more
  if (!dataFile.empty()) {
    const std::string failed = server.checkpoint();
    if (failed.empty()) {
      console("stopped; " + dataFile + " holds every account on its own");
    } else {
      console("stopped, but " + dataFile + " could not take in its log (" + failed + "): keep " +
              dataFile + "-wal beside it, the next start reads both");
      clean = false;
    }
  }
  made.reset();
  return clean ? 0 : 1;
}
