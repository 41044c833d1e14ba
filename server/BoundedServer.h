// An httplib::SSLServer that keeps its own hands on every connection. httplib parses and routes
// the requests; this class owns the socket around them, because httplib alone gives every
// connection a worker thread for as long as it is open (idle, a TLS handshake never started, a
// body still arriving) and reads a chunked or header-only request without any bound.
//
// One reactor thread holds every connection that waits on its client (a TLS handshake in
// progress, a keep-alive connection between requests, a request whose header block or body is
// still arriving, an answer the client has not read yet, a lingering close) in epoll, without a
// thread each. A connection goes to a worker only when it has something to do at once: a
// handshake step, the next piece of an answer to write, or a request that has arrived whole,
// headers and body, within its byte cap and deadline. The worker serves that request with
// httplib's process_request from memory, its answer going to a buffer that is written without
// waiting, and gives the connection back. Per connection:
//
//   - refuses the connection at once when its client address already has `perAddress` open,
//     so that a few clients cannot take every slot;
//   - counts it against `maxConnections` for all addresses together: when that is reached, the
//     keep-alive connection idle longest is closed to make room, else the oldest handshake in
//     progress; when every connection is busy with a request, the new one is refused;
//   - gives the TLS handshake, the wait for each request (the first and every keep-alive one),
//     each request from its first byte to its last, and the writing of each answer a deadline of
//     its own;
//   - caps the bytes one request may send (request line, headers, body and chunk framing), and
//     the body at the server's payload limit; a body declared longer, and any body of a method
//     the routes do not serve, is handed over with the headers alone, to be refused unread;
//   - answers "100 Continue" itself, and hands httplib a chunked body as one with a
//     Content-Length, its chunk extensions and trailer fields dropped;
//   - refuses with 400, and closes, a request whose end could be read in two places: white
//     space before a header's colon or at a line's start, Content-Length beside
//     Transfer-Encoding, Content-Length given more than once (even with equal values), or one
//     that is no number; a transfer coding other than chunked gets 501;
//   - sets TCP_NODELAY, so that an answer written in two pieces (headers, then body) does not
//     wait for the client's delayed ACK;
//   - ends the connection after any answer that says "Connection: close", and after an answer
//     closes it the lingering way: the write side is shut, and what the client still sends (the
//     rest of a body refused unread, say) is read and dropped until it closes too, within an
//     idle time-out, a total time-out and a byte cap. Closing with unread bytes would reset the
//     connection, and a client still writing its body would lose the answer to that reset.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace TalvixId::local {

struct ConnectionLimits {
  std::chrono::milliseconds handshakeTimeout{3000};  // accept to the end of the TLS handshake
  std::chrono::milliseconds idleTimeout{5000};       // waiting for a request's first byte
  std::chrono::milliseconds requestTimeout{10000};   // a request's first byte to its last
  std::chrono::milliseconds writeTimeout{10000};     // the client reading one answer
  size_t maxRequestBytes = 256 * 1024;               // what one request may send, framing included
  int perAddress = 16;                               // open connections per client address
  int maxConnections = 2048;  // open connections to this server, all addresses together
  int workers = 64;           // requests (and handshake steps) served at once
  int requestsPerConnection = 1000;
  // After the last answer, until the client closes too: the longest wait for its next bytes,
  // the whole time given and the bytes dropped, so that lingering holds a connection only briefly.
  // The cap is above what a loopback connection's socket buffers hold (tens of MiB), so that a
  // client that stops sending once answered never meets it.
  std::chrono::milliseconds lingerIdleTimeout{2000};
  std::chrono::milliseconds lingerTimeout{5000};
  size_t lingerMaxBytes = 64 * 1024 * 1024;
};

// The open connections per client address, shared by every server of one process so that a
// client cannot get more by connecting to several listening addresses.
class AddressSlots {
 public:
  explicit AddressSlots(int perAddress) : perAddress(perAddress) {}
  // False when `address` already holds `perAddress` connections; otherwise one is taken.
  bool take(const std::string& address);
  void give(const std::string& address);

 private:
  const int perAddress;
  std::mutex mutex;
  std::map<std::string, int> open;
};

// Console lines about one kind of event and one address, at most one per `interval`, with the
// number folded into it since the last; a flood of refusals must not flood the console too.
class Notes {
 public:
  using Log = std::function<void(const std::string& line)>;
  Notes(Log log, std::chrono::seconds interval) : log(std::move(log)), interval(interval) {}
  void note(const std::string& kind, const std::string& address, const std::string& text);

 private:
  struct Last {
    std::chrono::steady_clock::time_point at;
    int folded = 0;
  };
  const Log log;
  const std::chrono::seconds interval;
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, Last> last;
};

// The open connections of one server by what they are doing, as the reactor last saw them.
struct ConnectionCounts {
  size_t handshaking = 0;  // waiting for the client's next handshake bytes
  size_t idle = 0;         // keep-alive, waiting for the next request
  size_t reading = 0;      // waiting for the rest of a request: its header block or its body
  size_t writing = 0;      // an answer waiting for the client to read on
  size_t lingering = 0;    // answered and closing
  size_t busy = 0;         // with a worker
  size_t total() const { return handshaking + idle + reading + writing + lingering + busy; }
};

class BoundedServer : public httplib::SSLServer {
 public:
  // Sets the TLS context whole before the certificate loads: a host's OpenSSL configuration
  // (read when libssl is first initialised, possibly by a library before main runs) could
  // otherwise raise the security level past the certificate, or narrow what clients may use.
  using TlsSetup = std::function<bool(SSL_CTX* context)>;

  // is_valid() is false when `setup` or loading the certificate and key failed.
  BoundedServer(const std::string& certFile, const std::string& keyFile, const TlsSetup& setup,
                ConnectionLimits limits, std::shared_ptr<AddressSlots> slots,
                std::shared_ptr<Notes> notes);
  ~BoundedServer() override;
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  const ConnectionLimits& limits() const { return connectionLimits; }
  ConnectionCounts connectionCounts() const;

  // bind_to_port / bind_to_any_port (port 0), then a listen queue deep enough that a burst of
  // connections (refused ones included) does not make a normal client's SYN wait for a
  // retransmission: httplib's is five. The port bound, or -1.
  int bindTo(const std::string& host, int port);

 private:
  class Core;
  friend class Core;

  // Replaces httplib's own loop for a connection accepted by the listening thread: hands it to
  // the reactor, on the listening thread itself (httplib's task queue runs it inline).
  bool process_and_close_socket(socket_t sock) override;
  bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

  const ConnectionLimits connectionLimits;
  const std::shared_ptr<AddressSlots> slots;
  const std::shared_ptr<Notes> notes;
  std::unique_ptr<Core> core;
};

// The numeric address and port of a connected socket's peer; "" when it cannot be read.
std::string peerAddress(socket_t sock, int* port);

}  // namespace TalvixId::local
