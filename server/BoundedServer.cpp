#include "server/BoundedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/RequestFraming.h"

namespace TalvixId::local {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SslDeleter {
  void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using Ssl = std::unique_ptr<SSL, SslDeleter>;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool saysClose(const char* data, size_t size) {
  // Only a header block is looked at: httplib writes the status line and headers of an answer
  // (and of a "100 Continue") in one piece, and the body in others.
  if (size < 8 || std::memcmp(data, "HTTP/1.", 7) != 0) return false;
  std::string head = lower(std::string(data, size));
  head.resize(std::min(head.size(), head.find("\r\n\r\n")));
  return (head + "\r\n").find("\r\nconnection: close\r\n") != std::string::npos;
}

constexpr size_t kReadPiece = 16 * 1024;

// One accepted connection. It is either armed in the reactor's epoll set, waiting, or taken by
// one worker; only its taker touches it, and the hand-over goes through the core's mutex.
struct Connection {
  enum class State { Handshake, Idle, Reading, Writing, Lingering };

  Connection(int fd, std::string address, int port, AddressSlots& slots)
      : fd(fd), address(std::move(address)), port(port), slots(slots) {}
  ~Connection() {
    ssl.reset();
    close(fd);
    slots.give(address);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Drops the request just served; empty buffers give their memory back, which an idle
  // connection should not hold.
  void nextRequest() {
    inbox.erase(0, scan.end);
    scan = RequestScan{};
    if (inbox.empty()) std::string().swap(inbox);
    if (outbox.empty()) std::string().swap(outbox);
  }

  const int fd;
  const std::string address;
  const int port;
  AddressSlots& slots;
  Ssl ssl;
  uint64_t id = 0;
  State state = State::Handshake;
  Clock::time_point since;     // when it entered its state: the oldest idle one goes first
  Clock::time_point deadline;  // while armed: when the reactor closes it
  bool armed = false;
  int served = 0;
  // Bytes read and not yet served, the request in progress first, and what has been read of it.
  std::string inbox;
  RequestScan scan;
  // What is still to be written (an answer, a "100 Continue"), and whether the connection ends
  // once it has been.
  std::string outbox;
  bool closing = false;
  // Lingering: when it ends at the latest, and the bytes it may still drop.
  Clock::time_point lingerEnd;
  size_t lingerLeft = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// A whole request as httplib reads it, from memory, and its answer as httplib writes it, into
// the connection's outbox: a worker serving it never waits for the client.
class RequestStream : public httplib::Stream {
 public:
  explicit RequestStream(Connection& connection) : c(connection) {}

  bool closeAnswered() const { return answerSaysClose; }

  bool is_readable() const override { return taken < c.scan.request.size(); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, c.scan.request.size() - taken);
    std::memcpy(ptr, c.scan.request.data() + taken, n);
    taken += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (saysClose(ptr, size)) answerSaysClose = true;
    c.outbox.append(ptr, size);
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& p) const override {
    ip = c.address;
    p = c.port;
  }

  void get_local_ip_and_port(std::string& ip, int& p) const override {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ip.clear();
    p = 0;
    if (getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return;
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

  socket_t socket() const override { return c.fd; }

 private:
  Connection& c;
  size_t taken = 0;
  bool answerSaysClose = false;
};

// httplib's task queue for the listening thread: runs the hand-over to the reactor at once,
// so that accepting never waits for a worker.
class InlineQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd(fd) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd; }

 private:
  const int fd;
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

// The reactor and the workers of one server. The reactor thread waits on every armed
// connection at once and on their deadlines; a connection that becomes ready is disarmed and
// handed to a worker, which takes it one step on (a handshake step, a request, lingering) and
// arms it again or drops it.
class BoundedServer::Core {
 public:
  explicit Core(BoundedServer& server)
      : server(server),
        limits(server.connectionLimits),
        epoll(epoll_create1(EPOLL_CLOEXEC)),
        wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        workers(static_cast<size_t>(std::max(1, limits.workers))) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;  // connection ids start at 1
    epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event);
    reactor = std::thread([this] { run(); });
  }

  ~Core() {
    quitting = true;
    const uint64_t one = 1;
    if (::write(wake.get(), &one, sizeof one) < 0) {
      // The reactor still sees `quitting` within one tick.
    }
    reactor.join();
    workers.shutdown();  // each one drops what it holds: stopping() is true
    std::lock_guard<std::mutex> lock(mutex);
    open.clear();
  }

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void adopt(int fd);
  ConnectionCounts counts();

 private:
  using State = Connection::State;

  void run();
  // Notes made under the mutex are said after it is released: the console may be slow.
  void noteLocked(const char* kind, const std::string& address, std::string text) {
    unsaid.push_back({kind, address, std::move(text)});
  }
  void sayNotes();
  void sweepLocked(Clock::time_point now);
  bool makeRoomLocked();
  void closeLocked(uint64_t id);

  void step(const ConnectionPtr& c);
  void handshake(const ConnectionPtr& c);
  void readRequests(const ConnectionPtr& c);
  void serveRequest(Connection& c);
  void refuse(Connection& c, const FramingRefusal& refusal);
  bool flushed(const ConnectionPtr& c);
  void finish(const ConnectionPtr& c);
  void drain(const ConnectionPtr& c);
  void arm(const ConnectionPtr& c, uint32_t events, Clock::time_point deadline);
  void drop(const ConnectionPtr& c);

  bool stopping() const { return quitting || server.stopping(); }

  BoundedServer& server;
  const ConnectionLimits& limits;
  const FileDescriptor epoll;
  const FileDescriptor wake;
  std::mutex mutex;  // guards `open`, `lastId` and every connection's `armed` and `deadline`
  std::unordered_map<uint64_t, ConnectionPtr> open;
  uint64_t lastId = 0;
  struct Unsaid {
    const char* kind;
    std::string address;
    std::string text;
  };
  std::vector<Unsaid> unsaid;
  std::atomic<bool> quitting{false};
  httplib::ThreadPool workers;
  std::thread reactor;
};

void BoundedServer::Core::adopt(int fd) {
  int port = 0;
  const std::string address = peerAddress(fd, &port);
  if (!server.slots->take(address)) {
    server.notes->note("refused", address,
                       "refused a connection from " + address + ": it already has " +
                           std::to_string(limits.perAddress) + " open");
    close(fd);
    return;
  }
  auto c = std::make_shared<Connection>(fd, address, port, *server.slots);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  int yes = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  c->ssl.reset(SSL_new(server.ssl_context()));
  if (!c->ssl || SSL_set_fd(c->ssl.get(), fd) != 1) return;

  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping()) return;
    if (open.size() < static_cast<size_t>(std::max(1, limits.maxConnections)) || makeRoomLocked()) {
      const Clock::time_point now = Clock::now();
      c->id = ++lastId;
      c->state = State::Handshake;
      c->since = now;
      c->deadline = now + limits.handshakeTimeout;
      c->armed = true;
      epoll_event event{};
      event.events = EPOLLIN | EPOLLONESHOT;
      event.data.u64 = c->id;
      if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) == 0) open.emplace(c->id, std::move(c));
    } else {
      noteLocked("full", address,
                 "refused a connection from " + address + ": " + std::to_string(open.size()) +
                     " connections are open, all of them busy");
    }
  }
  sayNotes();
}

void BoundedServer::Core::sayNotes() {
  std::vector<Unsaid> notes;
  {
    std::lock_guard<std::mutex> lock(mutex);
    notes.swap(unsaid);
  }
  for (const Unsaid& n : notes) server.notes->note(n.kind, n.address, n.text);
}

ConnectionCounts BoundedServer::Core::counts() {
  ConnectionCounts counts;
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& entry : open) {
    const Connection& c = *entry.second;
    if (!c.armed) {
      ++counts.busy;  // its state belongs to the worker that has it
      continue;
    }
    switch (c.state) {
      case State::Handshake:
        ++counts.handshaking;
        break;
      case State::Idle:
        ++counts.idle;
        break;
      case State::Reading:
        ++counts.reading;
        break;
      case State::Writing:
        ++counts.writing;
        break;
      case State::Lingering:
        ++counts.lingering;
        break;
    }
  }
  return counts;
}

void BoundedServer::Core::run() {
  constexpr milliseconds kTick{50};
  epoll_event events[256];
  Clock::time_point swept = Clock::now();
  while (!quitting) {
    const int n = epoll_wait(epoll.get(), events, 256, static_cast<int>(kTick.count()));
    std::vector<ConnectionPtr> ready;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == 0) {
          uint64_t count = 0;
          if (::read(wake.get(), &count, sizeof count) < 0) {
            // Nothing was left to read: another wake-up took it.
          }
          continue;
        }
        auto it = open.find(id);
        // A connection closed meanwhile (its deadline, eviction) has gone from `open`.
        if (it == open.end() || !it->second->armed) continue;
        it->second->armed = false;
        ready.push_back(it->second);
      }
      const Clock::time_point now = Clock::now();
      if (now - swept >= kTick || server.stopping()) {
        sweepLocked(now);
        swept = now;
      }
    }
    for (ConnectionPtr& c : ready) {
      workers.enqueue([this, c = std::move(c)] { step(c); });
    }
    sayNotes();
  }
}

// Closes the armed connections whose deadline has passed, and every armed one once the server
// stops.
void BoundedServer::Core::sweepLocked(Clock::time_point now) {
  const bool all = stopping();
  std::vector<uint64_t> expired;
  for (const auto& [id, c] : open) {
    if (!c->armed || (!all && now < c->deadline)) continue;
    expired.push_back(id);
    if (all) continue;
    if (c->state == State::Handshake) {
      noteLocked("handshake", c->address,
                 "closed a connection from " + c->address + ": no TLS handshake within " +
                     std::to_string(limits.handshakeTimeout.count()) + " ms");
    } else if (c->state == State::Reading) {
      noteLocked("slow", c->address,
                 "closed a connection from " + c->address + ": a request took more than " +
                     std::to_string(limits.requestTimeout.count()) + " ms");
    } else if (c->state == State::Writing) {
      noteLocked("unread", c->address,
                 "closed a connection from " + c->address + ": its answer was not read within " +
                     std::to_string(limits.writeTimeout.count()) + " ms");
    }
  }
  for (uint64_t id : expired) closeLocked(id);
}

// Closes the keep-alive connection idle longest, else the oldest handshake in progress: what
// waits for a client costs least to give up. False when every connection is busy.
bool BoundedServer::Core::makeRoomLocked() {
  const Connection* victim = nullptr;
  auto rank = [](const Connection& c) { return c.state == State::Idle ? 0 : 1; };
  for (const auto& entry : open) {
    const Connection& c = *entry.second;
    if (!c.armed || (c.state != State::Idle && c.state != State::Handshake)) continue;
    if (!victim || rank(c) < rank(*victim) ||
        (rank(c) == rank(*victim) && c.since < victim->since)) {
      victim = &c;
    }
  }
  if (!victim) return false;
  noteLocked(
      "evicted", victim->address,
      "closed " +
          std::string(victim->state == State::Idle ? "an idle keep-alive connection"
                                                   : "a connection still in its TLS handshake") +
          " from " + victim->address + " to make room: " + std::to_string(open.size()) +
          " connections are open");
  closeLocked(victim->id);
  return true;
}

void BoundedServer::Core::closeLocked(uint64_t id) {
  auto it = open.find(id);
  if (it == open.end()) return;
  const ConnectionPtr c = std::move(it->second);
  open.erase(it);
  epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c->fd, nullptr);
  // A keep-alive connection between requests is told that it ends (close_notify), so that its
  // client does not take the close for a failure; it has nothing unread to wait for.
  if (c->armed && c->state == State::Idle) {
    ERR_clear_error();
    SSL_shutdown(c->ssl.get());
  }
}

void BoundedServer::Core::step(const ConnectionPtr& c) {
  if (stopping()) return drop(c);
  switch (c->state) {
    case State::Handshake:
      return handshake(c);
    case State::Idle:
    case State::Reading:
    case State::Writing:
      return readRequests(c);
    case State::Lingering:
      return drain(c);
  }
}

void BoundedServer::Core::handshake(const ConnectionPtr& c) {
  ERR_clear_error();
  const int n = SSL_accept(c->ssl.get());
  if (n == 1) {
    const Clock::time_point now = Clock::now();
    c->state = State::Idle;
    c->since = now;
    c->deadline = now + limits.idleTimeout;
    return readRequests(c);
  }
  const int error = SSL_get_error(c->ssl.get(), n);
  if (error == SSL_ERROR_WANT_READ) return arm(c, EPOLLIN, c->deadline);
  if (error == SSL_ERROR_WANT_WRITE) return arm(c, EPOLLOUT, c->deadline);
  drop(c);
}

// Writes what is due, serves each request that has come whole and reads what has arrived, all
// without waiting: whenever the client is to send or read more, the connection goes back to the
// reactor, so that a client dripping its headers or its body, or reading its answer slowly,
// costs no worker.
void BoundedServer::Core::readRequests(const ConnectionPtr& c) {
  for (;;) {
    if (!flushed(c)) return;
    if (c->state == State::Writing) {  // an answer has gone out whole
      if (c->closing) return finish(c);
      const Clock::time_point now = Clock::now();
      // Bytes of the next request already here start its deadline; else the keep-alive wait.
      c->state = c->inbox.empty() ? State::Idle : State::Reading;
      c->since = now;
      c->deadline = now + (c->inbox.empty() ? limits.idleTimeout : limits.requestTimeout);
    }
    bool whole = false;
    const FramingRefusal refusal = scanRequest(
        c->inbox, ScanLimits{limits.maxRequestBytes, server.payload_max_length_}, c->scan, &whole);
    if (std::exchange(c->scan.sendContinue, false)) c->outbox += "HTTP/1.1 100 Continue\r\n\r\n";
    if (refusal.status != 0) {
      refuse(*c, refusal);
      continue;
    }
    if (whole) {
      serveRequest(*c);
      continue;
    }
    if (!c->outbox.empty()) continue;  // a "100 Continue" first
    const size_t had = c->inbox.size();
    c->inbox.resize(had + kReadPiece);
    ERR_clear_error();
    const int n = SSL_read(c->ssl.get(), &c->inbox[had], static_cast<int>(kReadPiece));
    c->inbox.resize(had + static_cast<size_t>(std::max(0, n)));
    if (n > 0) {
      if (c->state == State::Idle) {  // a request's first bytes: its deadline starts
        c->state = State::Reading;
        c->deadline = Clock::now() + limits.requestTimeout;
      }
      continue;
    }
    const int error = SSL_get_error(c->ssl.get(), n);
    if (error == SSL_ERROR_WANT_READ) {
      if (c->inbox.empty()) std::string().swap(c->inbox);
      return arm(c, EPOLLIN, c->deadline);
    }
    if (error == SSL_ERROR_WANT_WRITE) return arm(c, EPOLLOUT, c->deadline);
    return drop(c);  // the client closed, or the connection failed
  }
}

// Serves the whole request at the front of the inbox, its answer going to the outbox.
void BoundedServer::Core::serveRequest(Connection& c) {
  ++c.served;
  const bool last = c.served >= limits.requestsPerConnection;
  bool clientClosed = false;
  SSL* const ssl = c.ssl.get();
  RequestStream stream(c);
  const bool ok = server.process_request(stream, last, clientClosed,
                                         [ssl](httplib::Request& req) { req.ssl = ssl; });
  c.closing = !ok || clientClosed || last || stream.closeAnswered();
  c.nextRequest();
  c.state = State::Writing;
  c.since = Clock::now();
  c.deadline = c.since + limits.writeTimeout;
}

void BoundedServer::Core::refuse(Connection& c, const FramingRefusal& refusal) {
  server.notes->note(refusal.kind, c.address,
                     "refused a request from " + c.address + ": " + refusal.note);
  c.outbox += refusalAnswer(refusal);
  c.closing = true;
  c.state = State::Writing;
  c.since = Clock::now();
  c.deadline = c.since + limits.writeTimeout;
}

// Writes what the outbox holds without waiting; false when the connection went back to the
// reactor until the client reads on, or was dropped.
bool BoundedServer::Core::flushed(const ConnectionPtr& c) {
  while (!c->outbox.empty()) {
    ERR_clear_error();
    const int n = SSL_write(c->ssl.get(), c->outbox.data(),
                            static_cast<int>(std::min<size_t>(c->outbox.size(), INT_MAX)));
    if (n > 0) {
      c->outbox.erase(0, static_cast<size_t>(n));
      continue;
    }
    const int error = SSL_get_error(c->ssl.get(), n);
    if (error == SSL_ERROR_WANT_WRITE) {
      arm(c, EPOLLOUT, c->deadline);
    } else if (error == SSL_ERROR_WANT_READ) {
      arm(c, EPOLLIN, c->deadline);
    } else {
      drop(c);
    }
    return false;
  }
  return true;
}

// After the connection's last answer: a close_notify, then lingering, so that what the client
// may still send (the rest of a body refused unread) does not reset the connection before it
// has read the answer.
void BoundedServer::Core::finish(const ConnectionPtr& c) {
  ERR_clear_error();
  SSL_shutdown(c->ssl.get());  // the client's close_notify is not awaited
  if (shutdown(c->fd, SHUT_WR) != 0) return drop(c);
  const Clock::time_point now = Clock::now();
  c->state = State::Lingering;
  std::string().swap(c->inbox);
  std::string().swap(c->outbox);
  c->scan = RequestScan{};
  c->lingerEnd = now + limits.lingerTimeout;
  c->lingerLeft = limits.lingerMaxBytes;
  c->deadline = std::min(c->lingerEnd, now + limits.lingerIdleTimeout);
  drain(c);
}

// The lingering close after an answer: with the write side shut, reads and drops what the
// client still sends until it closes its side too, so that the close does not find unread bytes
// and reset the connection while the client has not yet read the answer (a client still writing
// a body that was refused unread would even fail its write and never read it).
void BoundedServer::Core::drain(const ConnectionPtr& c) {
  char sink[16 * 1024];
  while (c->lingerLeft > 0) {
    const ssize_t n = recv(c->fd, sink, std::min(sizeof sink, c->lingerLeft), MSG_DONTWAIT);
    if (n == 0) break;  // the client closed: nothing is left to reset
    if (n > 0) {
      c->lingerLeft -= static_cast<size_t>(n);
      c->deadline = std::min(c->lingerEnd, Clock::now() + limits.lingerIdleTimeout);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return arm(c, EPOLLIN, c->deadline);
    } else if (errno != EINTR) {
      break;
    }
  }
  drop(c);
}

void BoundedServer::Core::arm(const ConnectionPtr& c, uint32_t events, Clock::time_point deadline) {
  std::lock_guard<std::mutex> lock(mutex);
  c->deadline = deadline;
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = c->id;
  if (stopping() || epoll_ctl(epoll.get(), EPOLL_CTL_MOD, c->fd, &event) != 0) {
    closeLocked(c->id);
    return;
  }
  c->armed = true;
}

void BoundedServer::Core::drop(const ConnectionPtr& c) {
  std::lock_guard<std::mutex> lock(mutex);
  closeLocked(c->id);
}

BoundedServer::BoundedServer(const std::string& certFile, const std::string& keyFile,
                             const TlsSetup& setup, ConnectionLimits limits,
                             std::shared_ptr<AddressSlots> slots, std::shared_ptr<Notes> notes)
    : httplib::SSLServer([&](SSL_CTX& context) {
        return setup(&context) &&
               SSL_CTX_use_certificate_chain_file(&context, certFile.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(&context, keyFile.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(&context) == 1;
      }),
      connectionLimits(limits),
      slots(std::move(slots)),
      notes(std::move(notes)) {
  new_task_queue = [] { return new InlineQueue; };
  // An idle connection keeps no read or write buffer: a thousand of them stay small. An answer
  // goes out in as many pieces as the client takes, from a buffer that moves as it is sent.
  if (ssl_context()) {
    SSL_CTX_set_mode(ssl_context(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                        SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  core = std::make_unique<Core>(*this);
}

BoundedServer::~BoundedServer() { core.reset(); }

ConnectionCounts BoundedServer::connectionCounts() const { return core->counts(); }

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
  core->adopt(sock);
  return true;
}

}  // namespace TalvixId::local
