// talvixid_with_local_port <command> [args...]
//
// Runs the command with TALVIXID_LOCAL_PORT set to a port that is free on every address of the
// local flavour (TALVIXID_LOCAL_ADDRESSES, default 127.0.0.1,127.0.0.2,127.0.0.3), so that
// tests never collide with each other or with a local identity server on the default port.
//
// The port stays reserved while the command runs: one socket per address is bound to it, with
// SO_REUSEADDR, but never listens, and the command inherits them. Neither another bind to port
// 0 nor an outgoing connection is handed a port held that way, while the command's own servers
// (which set SO_REUSEADDR too) can still bind and listen on it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> localAddresses() {
  const char* text = std::getenv("TALVIXID_LOCAL_ADDRESSES");
  std::string list = text != nullptr && *text != '\0' ? text : "127.0.0.1,127.0.0.2,127.0.0.3";
  std::vector<std::string> addresses;
  size_t start = 0;
  for (size_t comma; (comma = list.find(',', start)) != std::string::npos; start = comma + 1) {
    addresses.push_back(list.substr(start, comma - start));
  }
  addresses.push_back(list.substr(start));
  return addresses;
}

// A socket bound to address:port (port 0: any free one), or -1.
int boundSocket(const std::string& address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in where{};
  socklen_t length = sizeof where;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) return 0;
  return ntohs(where.sin_port);
}

// The held sockets (left open on purpose) and their port, or 0 when no port was free on all.
uint16_t reservePort(const std::vector<std::string>& addresses) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::vector<int> held;
    const int first = boundSocket(addresses.front(), 0);
    if (first < 0) return 0;
    held.push_back(first);
    const uint16_t port = boundPort(first);
    bool all = port != 0;
    for (size_t i = 1; all && i < addresses.size(); ++i) {
      const int fd = boundSocket(addresses[i], port);
      all = fd >= 0;
      if (all) held.push_back(fd);
    }
    if (all) return port;
    for (int fd : held) ::close(fd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: talvixid_with_local_port <command> [args...]\n");
    return 2;
  }
  const uint16_t port = reservePort(localAddresses());
  if (port == 0) {
    std::fprintf(stderr, "talvixid_with_local_port: no port is free on every local address\n");
    return 1;
  }
  ::setenv("TALVIXID_LOCAL_PORT", std::to_string(port).c_str(), 1);
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "talvixid_with_local_port: cannot run %s: %s\n", argv[1],
               std::strerror(errno));
  return 127;
}
