#include "server/BoundedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

namespace TalvixId::local {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SslDeleter {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslDeleter>;

enum class Wait { Ready, TimedOut, Stopped, Failed };

// Waits for `events` on `fd` until `deadline`, in slices short enough that a stopping server
// does not wait for a slow client.
Wait waitFor(int fd, short events, Clock::time_point deadline,
             const std::function<bool()>& stopping) {
  constexpr milliseconds kSlice{100};
  for (;;) {
    if (stopping()) return Wait::Stopped;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return Wait::TimedOut;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) ? Wait::Ready : Wait::Failed;
    if (n < 0 && errno != EINTR) return Wait::Failed;
  }
}

// What one SSL call asks for before it can go on; false when the connection cannot go on.
bool waitForSsl(SSL* ssl, int result, int fd, Clock::time_point deadline,
                const std::function<bool()>& stopping, Wait* why) {
  const int error = SSL_get_error(ssl, result);
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
    *why = Wait::Failed;
    return false;
  }
  *why = waitFor(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, stopping);
  return *why == Wait::Ready;
}

bool saysClose(const char* data, size_t size) {
  // Only a header block is looked at: httplib writes the status line and headers of an answer
  // (and of a "100 Continue") in one piece, and the body in others.
  if (size < 8 || std::memcmp(data, "HTTP/1.", 7) != 0) return false;
  std::string head(data, size);
  head.resize(std::min(head.size(), head.find("\r\n\r\n")));
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return (head + "\r\n").find("\r\nconnection: close\r\n") != std::string::npos;
}

// One TLS connection as httplib reads and writes it: buffered, with the deadline and byte
// budget of the request in progress.
class TlsStream : public httplib::Stream {
 public:
  TlsStream(SSL* ssl, int fd, std::string address, int port, const ConnectionLimits& limits,
            std::function<bool()> stopping)
      : ssl(ssl),
        fd(fd),
        address(std::move(address)),
        port(port),
        limits(limits),
        stopping(std::move(stopping)) {}

  // Waits up to the idle time-out for the next request; false when none comes.
  bool awaitRequest() {
    if (buffered()) return true;
    lastWait = waitFor(fd, POLLIN, Clock::now() + limits.idleTimeout, stopping);
    return lastWait == Wait::Ready;
  }

  void beginRequest() {
    deadline = Clock::now() + limits.requestTimeout;
    budget = limits.maxRequestBytes;
    answerSaysClose = false;
    answerWritten = false;
  }

  bool failed() const { return broken; }
  bool overBudget() const { return budgetSpent; }
  bool timedOut() const { return lastWait == Wait::TimedOut; }
  bool closeAnswered() const { return answerSaysClose; }
  // Whether the request in progress got an answer, and whether the client has closed its side.
  bool answered() const { return answerWritten; }
  bool clientEnded() const { return ended; }

  bool is_readable() const override {
    return buffered() || waitFor(fd, POLLIN, deadline, stopping) == Wait::Ready;
  }

  bool is_writable() const override {
    return waitFor(fd, POLLOUT, Clock::now() + limits.writeTimeout, stopping) == Wait::Ready;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (broken) return -1;
    if (begin == end) {
      const ssize_t filled = fill();
      if (filled <= 0) return filled;
    }
    if (budget == 0) {
      budgetSpent = broken = true;
      return -1;
    }
    const size_t n = std::min({size, end - begin, budget});
    std::memcpy(ptr, buffer + begin, n);
    begin += n;
    budget -= n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (broken) return -1;
    if (saysClose(ptr, size)) answerSaysClose = true;
    answerWritten = true;
    const Clock::time_point writeDeadline = Clock::now() + limits.writeTimeout;
    size_t done = 0;
    while (done < size) {
      ERR_clear_error();
      const int n =
          SSL_write(ssl, ptr + done, static_cast<int>(std::min<size_t>(size - done, INT_MAX)));
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (!waitForSsl(ssl, n, fd, writeDeadline, stopping, &lastWait)) {
        broken = true;
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& p) const override {
    ip = address;
    p = port;
  }

  void get_local_ip_and_port(std::string& ip, int& p) const override {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ip.clear();
    p = 0;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (local.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      p = ntohs(in->sin_port);
    } else if (local.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      p = ntohs(in6->sin6_port);
    }
    ip = text;
  }

  socket_t socket() const override { return fd; }

 private:
  bool buffered() const { return begin < end || SSL_pending(ssl) > 0; }

  // Reads the next piece of the request: its size, 0 at the end of the stream, -1 on failure.
  ssize_t fill() {
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n > 0) {
        begin = 0;
        end = static_cast<size_t>(n);
        return n;
      }
      const int error = SSL_get_error(ssl, n);
      if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        ended = true;
        return 0;  // closed, with or without a close_notify
      }
      if (!waitForSsl(ssl, n, fd, deadline, stopping, &lastWait)) {
        broken = true;
        return -1;
      }
    }
  }

  SSL* const ssl;
  const int fd;
  const std::string address;
  const int port;
  const ConnectionLimits& limits;
  const std::function<bool()> stopping;

  char buffer[16 * 1024];
  size_t begin = 0;
  size_t end = 0;
  Clock::time_point deadline = Clock::now();
  size_t budget = 0;
  bool broken = false;
  bool budgetSpent = false;
  bool answerSaysClose = false;
  bool answerWritten = false;
  bool ended = false;
  Wait lastWait = Wait::Ready;
};

// The lingering close after an answer: with the write side shut, reads and drops what the
// client still sends until it closes its side too, so that the close does not find unread bytes
// and reset the connection while the client has not yet read the answer (a client still writing
// a body that was refused unread would even fail its write and never read it). Bounded by an
// idle time-out, a total time-out and a byte cap, so that a client cannot hold the worker.
void lingerAndDrain(int fd, const ConnectionLimits& limits, const std::function<bool()>& stopping) {
  if (shutdown(fd, SHUT_WR) != 0) return;
  const Clock::time_point end = Clock::now() + limits.lingerTimeout;
  size_t left = limits.lingerMaxBytes;
  char sink[16 * 1024];
  while (left > 0) {
    const Clock::time_point deadline = std::min(end, Clock::now() + limits.lingerIdleTimeout);
    if (waitFor(fd, POLLIN, deadline, stopping) != Wait::Ready) return;
    const ssize_t n = recv(fd, sink, std::min(sizeof sink, left), 0);
    if (n == 0) return;  // the client closed: nothing is left to reset
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    left -= static_cast<size_t>(n);
  }
}

class SlotGuard {
 public:
  SlotGuard(AddressSlots& slots, std::string address)
      : slots(slots), address(std::move(address)), held(slots.take(this->address)) {}
  ~SlotGuard() {
    if (held) slots.give(address);
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
  bool ok() const { return held; }

 private:
  AddressSlots& slots;
  const std::string address;
  const bool held;
};

}  // namespace

bool AddressSlots::take(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex);
  int& count = open[address];
  if (count >= perAddress) return false;
  ++count;
  return true;
}

void AddressSlots::give(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = open.find(address);
  if (it != open.end() && --it->second <= 0) open.erase(it);
}

void Notes::note(const std::string& kind, const std::string& address, const std::string& text) {
  const Clock::time_point now = Clock::now();
  int folded = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (last.size() > 4096) {
      for (auto it = last.begin(); it != last.end();) {
        it = now - it->second.at >= interval ? last.erase(it) : std::next(it);
      }
    }
    auto [it, fresh] = last.try_emplace({kind, address});
    if (!fresh && now - it->second.at < interval) {
      ++it->second.folded;
      return;
    }
    folded = it->second.folded;
    it->second = Last{now, 0};
  }
  log(folded == 0 ? text
                  : text + " (" + std::to_string(folded) + " more like it since the last note)");
}

std::string peerAddress(socket_t sock, int* port) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  *port = 0;
  if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    *port = ntohs(in->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    *port = ntohs(in6->sin6_port);
  }
  return text;
}

BoundedServer::BoundedServer(const std::string& certFile, const std::string& keyFile,
                             ConnectionLimits limits, std::shared_ptr<AddressSlots> slots,
                             std::shared_ptr<Notes> notes)
    : httplib::SSLServer(certFile.c_str(), keyFile.c_str()),
      connectionLimits(limits),
      slots(std::move(slots)),
      notes(std::move(notes)) {
  const size_t workers = static_cast<size_t>(std::max(1, connectionLimits.workers));
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

int BoundedServer::bindTo(const std::string& host, int port) {
  if (port == 0) {
    port = bind_to_any_port(host);
  } else if (!bind_to_port(host, port)) {
    port = -1;
  }
  if (port > 0) ::listen(svr_sock_, SOMAXCONN);
  return port;
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  int port = 0;
  const std::string address = peerAddress(sock, &port);
  {
    SlotGuard slot(*slots, address);
    if (slot.ok()) {
      serve(sock, address, port);
    } else {
      notes->note("refused", address,
                  "refused a connection from " + address + ": it already has " +
                      std::to_string(connectionLimits.perAddress) + " open");
    }
  }
  close(sock);
  return true;
}

void BoundedServer::serve(socket_t sock, const std::string& address, int port) {
  const int flags = fcntl(sock, F_GETFL);
  if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return;
  int yes = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  const std::function<bool()> isStopping = [this] { return stopping(); };

  Ssl ssl(SSL_new(ssl_context()));
  if (!ssl || SSL_set_fd(ssl.get(), sock) != 1) return;
  const Clock::time_point handshakeDeadline = Clock::now() + connectionLimits.handshakeTimeout;
  for (;;) {
    ERR_clear_error();
    const int n = SSL_accept(ssl.get());
    if (n == 1) break;
    Wait why = Wait::Failed;
    if (!waitForSsl(ssl.get(), n, sock, handshakeDeadline, isStopping, &why)) {
      if (why == Wait::TimedOut) {
        notes->note("handshake", address,
                    "closed a connection from " + address + ": no TLS handshake within " +
                        std::to_string(connectionLimits.handshakeTimeout.count()) + " ms");
      }
      return;
    }
  }

  TlsStream stream(ssl.get(), sock, address, port, connectionLimits, isStopping);
  bool clientClosed = false;
  // Whether the connection ends right after an answer, which the client may not have read yet.
  bool endsAfterAnswer = false;
  for (int count = 0; count < connectionLimits.requestsPerConnection; ++count) {
    endsAfterAnswer = false;
    if (!stream.awaitRequest()) break;
    stream.beginRequest();
    const bool last = count + 1 == connectionLimits.requestsPerConnection;
    const bool ok = process_request(stream, last, clientClosed,
                                    [&ssl](httplib::Request& req) { req.ssl = ssl.get(); });
    endsAfterAnswer = stream.answered();
    if (!ok || clientClosed || stream.failed() || stream.closeAnswered()) break;
  }
  if (stream.overBudget()) {
    notes->note("budget", address,
                "closed a connection from " + address + ": a request sent more than " +
                    std::to_string(connectionLimits.maxRequestBytes) + " bytes");
  } else if (stream.failed() && stream.timedOut()) {
    notes->note("slow", address,
                "closed a connection from " + address + ": a request took more than " +
                    std::to_string(connectionLimits.requestTimeout.count()) + " ms");
  }
  if (!stream.failed()) SSL_shutdown(ssl.get());  // close_notify; the answer is not awaited
  // Also when the client asked to close ("Connection: close", as httplib's client does by
  // default): it may still be sending the body of a request refused before it was read.
  if (endsAfterAnswer && !stream.failed() && !stream.clientEnded()) {
    lingerAndDrain(sock, connectionLimits, isStopping);
  }
}

}  // namespace TalvixId::local
