// A small HTTP/1.1 server on raw sockets, so that tests see requests exactly as they crossed the
// wire (header order and spelling included), which general-purpose server libraries normalise.
//
// Model: one accept thread, one thread per connection. A connection serves requests one after
// another (keep-alive) until the client closes or a script asks to close. Each request is
// recorded before its response is written, so a test can take it as soon as its client returns.
// The destructor wakes the accept thread through a pipe, shuts every client socket down to break
// blocking reads and writes, and joins everything.
#include "testing/TestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "testing/DevCerts.h"
#include "testing/FixtureTls.h"
#include "testing/OpenSslPtr.h"

namespace TalvixId::testing {
namespace {

// --- small owners ------------------------------------------------------------------------

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  // The source is left at -1, so exactly one owner closes the descriptor.
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    // Without this guard a self-move would close the descriptor that the object is meant to keep.
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // -1 marks an empty owner. 0 is a valid descriptor, which is why the checks use >= 0.
  int fd_ = -1;
};

using SslContext = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using Ssl = OpenSslPtr<SSL, SSL_free>;

// --- text helpers ------------------------------------------------------------------------

constexpr size_t kMaxLine = 1 << 20;  // a runaway client must not eat the test's memory

// The size test comes first because std::equal reads as many characters from b as a has. The casts
// matter because std::tolower is undefined for negative char values.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool containsIgnoreCase(std::string_view haystack, std::string_view needle) {
  // The bound is a sum rather than a difference, so a needle longer than the haystack ends the
  // loop at once instead of wrapping below zero. For "gzip, Chunked" and "chunked" (13 and 7
  // characters) i may run from 0 to 6, and the match is at 6.
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (equalsIgnoreCase(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string trimSpaces(std::string_view text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return "";
  size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

// The first match wins. The result points into the given vector, so it holds only while that
// vector is alive and unchanged.
const HeaderLines::value_type* findHeader(const HeaderLines& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equalsIgnoreCase(header.first, name)) return &header;
  }
  return nullptr;
}

const char* standardReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Unknown";
  }
}

// responseHead uses this to choose the framing headers and the respond functions use it to decide
// on body bytes. The two must agree, or a keep-alive client would take body bytes for the start of
// the next response.
bool statusAllowsBody(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

std::string gzipCompress(const std::string& data) {
  z_stream zs{};
  // windowBits 31 = 15 plus the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("test server: deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so the single Z_FINISH call below can complete without
  // a loop.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&zs, Z_FINISH);
  // Cuts the buffer from its worst-case size to what was produced. The zlib state is then released
  // before the result is checked, so the throw does not leak it.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (result != Z_STREAM_END) throw std::runtime_error("test server: gzip failed");
  return out;
}

// Deflates a body piece by piece, for streamed answers that are never held whole.
class GzipStream {
 public:
  GzipStream() {
    if (deflateInit2(&zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("test server: deflateInit2 failed");
    }
  }
  ~GzipStream() { deflateEnd(&zs_); }
  // A copy would share zlib's internal state through the same pointer and release it twice.
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Compressed bytes for `piece`; `finish` ends the stream.
  std::string feed(const std::string& piece, bool finish) {
    std::string out;
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs_.avail_in = static_cast<uInt>(piece.size());
    char buffer[16384];
    int result = Z_OK;
    // A full output buffer means zlib may hold more, so the loop goes round again. When finishing
    // it also runs until Z_STREAM_END, because only then has the gzip trailer been written.
    do {
      zs_.next_out = reinterpret_cast<Bytef*>(buffer);
      zs_.avail_out = sizeof buffer;
      // With Z_NO_FLUSH zlib may keep input back to compress it better, so feed can return an
      // empty string for a piece that was not empty.
      result = deflate(&zs_, finish ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - zs_.avail_out);
    } while (zs_.avail_out == 0 || (finish && result != Z_STREAM_END));
    return out;
  }

 private:
  z_stream zs_{};
};

// The size line is hexadecimal: 65536 bytes give "10000". Empty data would give "0" and a blank
// line, which is the end marker of a chunked body, so callers must not pass an empty piece by
// accident.
std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size).append(data).append("\r\n");
}

constexpr size_t kStreamPiece = 64 * 1024;
constexpr size_t kMinGzipChunk = 4096;  // a chunk's worth of compressed bytes

// --- TLS ---------------------------------------------------------------------------------

[[noreturn]] void failTls(const char* what) {
  // OpenSSL's error queue belongs to the thread and outlives the failed call, so it is emptied
  // before the exception leaves.
  ERR_clear_error();
  throw std::runtime_error(std::string("test server: ") + what);
}

// The BIO reads straight from the string's memory without copying it, so `pem` must outlive the
// returned owner.
Bio memoryBio(const std::string& pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

SslContext newServerContext(const DevCertificates& certs) {
  SslContext ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || !pinServerTls(ctx.get())) {
    failTls("TLS context");
  }
  Bio certBio = memoryBio(certs.serverCertPem);
  X509Cert cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  Bio keyBio = memoryBio(certs.serverKeyPem);
  PrivateKey key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr)
                        : nullptr);
  if (!cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    failTls("server certificate or key");
  }
  // The certificates after the first are the chain the server sends with it.
  while (X509Cert next{PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr)}) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), next.get()) != 1) failTls("server chain");
  }
  ERR_clear_error();  // the end of the text
  return ctx;
}

// --- byte stream over one accepted socket, plain or TLS -----------------------------------

class Stream {
 public:
  // Borrows both arguments; the caller keeps them alive and frees them. A null `ssl` means plain
  // TCP.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Bytes read, or 0 once the peer closed or the socket failed.
  size_t readSome(char* buffer, size_t size) {
    for (;;) {
      if (ssl_ != nullptr) {
        // OpenSSL takes the length as an int, so one call is capped at 64 KiB. Fewer bytes than
        // asked for is normal, and RequestReader keeps asking until it has enough.
        int n = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, 1 << 16)));
        if (n > 0) return static_cast<size_t>(n);
        ERR_clear_error();
        return 0;
      }
      ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      // A signal that interrupts the call is no end of stream, so the read is tried again.
      if (errno != EINTR) return 0;
    }
  }

  bool writeAll(std::string_view data) {
    // One call may take only part of the data, so the sent prefix is dropped and the rest tried
    // again. Over TLS 100000 bytes go as 65536 and then 34464.
    while (!data.empty()) {
      size_t written = 0;
      if (ssl_ != nullptr) {
        int n =
            SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 16)));
        if (n <= 0) {
          ERR_clear_error();
          return false;
        }
        written = static_cast<size_t>(n);
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written = static_cast<size_t>(n);
      }
      data.remove_prefix(written);
    }
    return true;
  }

  // Our side ends the connection: close_notify for TLS, then FIN, so the client reads a clean
  // end of stream (and a short body shows up as exactly that).
  void finish() {
    if (ssl_ != nullptr) {
      // A single call sends our close_notify and does not wait for the client's, so a silent
      // client cannot hold the thread here.
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  int fd_;
  SSL* ssl_;
};

class RequestReader {
 public:
  // Bytes read past the end of one request stay in `buffer_` and begin the next, so one reader has
  // to serve the whole connection. A new reader per request would lose them.
  explicit RequestReader(Stream& stream) : stream_(stream) {}

  // One line without its CRLF (a bare LF is accepted too).
  bool readLine(std::string& line) {
    for (;;) {
      size_t newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        // For "Host: a" followed by CRLF the newline is at 8 and the line ends at 7. The test for
        // newline > 0 keeps a lone LF at the start from looking before the buffer.
        size_t end = newline > 0 && buffer_[newline - 1] == '\r' ? newline - 1 : newline;
        line.assign(buffer_, 0, end);
        buffer_.erase(0, newline + 1);
        return true;
      }
      // The limit is checked only while no newline has been found, so it bounds an unfinished line
      // and not the body bytes that readBytes collects.
      if (buffer_.size() > kMaxLine || !fill()) return false;
    }
  }

  // Appends to `out` rather than replacing it, which lets readChunkedBody join its chunks by
  // calling this repeatedly. On failure nothing is appended.
  bool readBytes(size_t count, std::string& out) {
    while (buffer_.size() < count) {
      if (!fill()) return false;
    }
    out.append(buffer_, 0, count);
    buffer_.erase(0, count);
    return true;
  }

 private:
  bool fill() {
    char chunk[16384];
    size_t n = stream_.readSome(chunk, sizeof chunk);
    buffer_.append(chunk, n);
    return n > 0;
  }

  Stream& stream_;
  std::string buffer_;
};

// Splits at the first and the last space, so a target with a stray space is recorded whole: "GET
// /a b HTTP/1.1" gives "/a b". With no space or only one the line is rejected.
bool parseRequestLine(const std::string& line, RecordedRequest& request) {
  size_t first = line.find(' ');
  size_t last = line.rfind(' ');
  if (first == std::string::npos || last == first) return false;
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, last - first - 1);
  request.version = line.substr(last + 1);
  return !request.method.empty() && !request.target.empty();
}

bool readHeaders(RequestReader& reader, HeaderLines& headers) {
  std::string line;
  for (;;) {
    if (!reader.readLine(line)) return false;
    if (line.empty()) return true;
    // A continuation line is joined to the previous value with one space. With no header before it
    // there is nothing to extend, so it is parsed like an ordinary line.
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {  // obsolete line folding
      headers.back().second += " " + trimSpaces(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      // A line without a colon is kept as a name with an empty value, so a test can still see what
      // was sent.
      headers.emplace_back(line, "");
    } else {
      // Only the value is trimmed; the name keeps its exact spelling and any spaces around it.
      headers.emplace_back(line.substr(0, colon),
                           trimSpaces(std::string_view(line).substr(colon + 1)));
    }
  }
}

bool parseSize(const std::string& text, int base, size_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and never clears it, so an old error would
  // otherwise look like a failure of this call.
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, base);
  if (errno != 0 || end == text.c_str()) return false;
  out = static_cast<size_t>(value);
  return true;
}

bool readChunkedBody(RequestReader& reader, std::string& body) {
  std::string line;
  for (;;) {
    size_t size = 0;
    // Chunk extensions after a semicolon are cut off: "1a;x=y" is read as hexadecimal 1a, which is
    // 26 bytes. Without a semicolon find returns npos and substr keeps the whole line.
    if (!reader.readLine(line) || !parseSize(line.substr(0, line.find(';')), 16, size))
      return false;
    if (size == 0) break;
    // The second read consumes the line break that follows the chunk's data; otherwise the next
    // size line would appear empty.
    if (!reader.readBytes(size, body) || !reader.readLine(line)) return false;
  }
  // Trailer lines are read and dropped, not added to the recorded headers. They must be consumed
  // so that the next request starts at the right byte.
  do {  // trailer section up to the empty line
    if (!reader.readLine(line)) return false;
  } while (!line.empty());
  return true;
}

// Nothing when the client closed or sent something that is not HTTP.
std::optional<RecordedRequest> readRequest(RequestReader& reader, Stream& stream, int connection) {
  RecordedRequest request;
  request.connection = connection;
  std::string line;
  do {  // stray empty lines between requests are allowed
    if (!reader.readLine(line)) return std::nullopt;
  } while (line.empty());
  if (!parseRequestLine(line, request) || !readHeaders(reader, request.headers)) {
    return std::nullopt;
  }
  // Such a client holds its body back until it sees this interim answer, so it has to go out
  // before the body is read.
  if (containsIgnoreCase(request.header("Expect"), "100-continue") &&
      !stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) {
    return std::nullopt;
  }
  // Chunked framing takes precedence over Content-Length. With neither header the request has no
  // body, and the bytes that follow belong to the next request.
  if (containsIgnoreCase(request.header("Transfer-Encoding"), "chunked")) {
    if (!readChunkedBody(reader, request.body)) return std::nullopt;
  } else if (const auto* length = findHeader(request.headers, "Content-Length")) {
    size_t size = 0;
    if (!parseSize(length->second, 10, size) || !reader.readBytes(size, request.body)) {
      return std::nullopt;
    }
  }
  return request;
}

bool clientAsksToClose(const RecordedRequest& request) {
  std::string connection = request.header("Connection");
  // HTTP/1.0 connections close unless keep-alive is asked for; later versions stay open unless
  // close is asked for.
  if (request.version == "HTTP/1.0") return !containsIgnoreCase(connection, "keep-alive");
  return containsIgnoreCase(connection, "close");
}

// Without a body size the body goes chunked.
std::string responseHead(const ScriptedResponse& response, std::optional<uint64_t> bodySize) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     (response.reason.empty() ? standardReason(response.status) : response.reason) +
                     "\r\n";
  auto add = [&head](std::string_view name, std::string_view value) {
    head.append(name).append(": ").append(value).append("\r\n");
  };
  // Scripted headers go out first and in their own order, with the generated ones after them. A
  // scripted Content-Length replaces the computed one even when it differs from the body, which
  // lets a test send a wrong length.
  for (const auto& [name, value] : response.headers) add(name, value);
  const HeaderLines& given = response.headers;
  if (statusAllowsBody(response.status) && !bodySize) {
    add("Transfer-Encoding", "chunked");
  } else if (statusAllowsBody(response.status) && !findHeader(given, "Content-Length")) {
    // `bodySize` has a value here, since the branch above took the case without one. It is the
    // full size even for HEAD or a truncated body.
    add("Content-Length", std::to_string(*bodySize));
  }
  if (response.gzip && !findHeader(given, "Content-Encoding")) add("Content-Encoding", "gzip");
  if (response.closeAfter && !findHeader(given, "Connection")) add("Connection", "close");
  head += "\r\n";
  return head;
}

void ignoreSigpipeOnce() {
  // TLS writes go through OpenSSL's socket BIO, which cannot pass MSG_NOSIGNAL; a client that
  // hangs up mid-response must fail that write, not kill the test process.
  static std::once_flag once;
  // The signal setting applies to the whole process and stays in force after the server is gone.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

in_addr parseHost(const std::string& host) {
  in_addr address{};
  // "localhost" is the one name understood; inet_pton accepts only dotted numbers and does no
  // lookup.
  std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  if (::inet_pton(AF_INET, numeric.c_str(), &address) != 1) {
    throw std::runtime_error("test server: not an IPv4 address: " + host);
  }
  return address;
}

[[noreturn]] void failErrno(const std::string& what) {
  throw std::runtime_error("test server: " + what + ": " + std::strerror(errno));
}

UniqueFd listenOn(const std::string& host, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) failErrno("socket");
  // SO_REUSEADDR lets a fixed port be bound again while connections of an earlier server on it are
  // still in TIME_WAIT.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = parseHost(host);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    failErrno("bind " + host + ":" + std::to_string(port));
  }
  if (::listen(fd.get(), 64) != 0) failErrno("listen");
  return fd;
}

// With port 0 the system picks the port during bind, so the real number has to be asked for
// afterwards.
uint16_t boundPort(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    failErrno("getsockname");
  return ntohs(address.sin_port);
}

}  // namespace

std::function<std::string()> repeatedBytes(char byte, uint64_t count) {
  // The count lives in the closure, so each call goes on where the last one ended, and a copy of
  // the function carries its own count. For 100000 bytes the pieces are 65536, 34464 and then the
  // empty string that ends the body.
  return [byte, left = count]() mutable {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(left, kStreamPiece));
    left -= size;
    return std::string(size, byte);
  };
}

std::function<std::string()> endlessBytes(char byte) {
  // Since no piece is ever empty, the body ends only when a write fails, as when the client hangs
  // up or the server shuts the socket down.
  return [byte] { return std::string(kStreamPiece, byte); };
}

std::string RecordedRequest::header(const std::string& name) const {
  const auto* found = findHeader(headers, name);
  return found != nullptr ? found->second : "";
}

struct TestServer::Impl {
  struct Connection {
    UniqueFd fd;  // reset by its own thread under `mutex`, shut down by the destructor
    std::thread thread;
    // Set under `mutex` as the thread finishes, so joining a connection marked done does not wait
    // for any more network traffic.
    bool done = false;
    bool answering = false;  // between a request's arrival and the end of its answer
  };

  ServerOptions options;
  DevCertificates certs;
  // Null for plain HTTP; serve tests this to decide whether a handshake is needed.
  SslContext tls;
  UniqueFd listener;
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  uint16_t port = 0;
  std::thread acceptor;

  // Guards the stop flag, the queues, the handler, the counters and the connection list, and also
  // each connection's `fd` and flags.
  mutable std::mutex mutex;
  std::condition_variable requestArrived;
  std::condition_variable stopRequested;
  bool stopping = false;
  std::deque<ScriptedResponse> scripts;
  std::function<ScriptedResponse(const RecordedRequest&)> handler;
  std::deque<RecordedRequest> unread;
  // Counts every recorded request and does not fall when takeRequest removes one from `unread`.
  size_t received = 0;
  size_t accepted = 0;
  size_t resumed = 0;    // TLS handshakes that resumed a session
  size_t answering = 0;  // connections answering a request
  std::condition_variable answered;
  // Held by pointer, so a Connection keeps its address while its thread refers to it and while its
  // node moves between lists.
  std::list<std::unique_ptr<Connection>> connections;

  explicit Impl(ServerOptions opts) : options(std::move(opts)) {
    ignoreSigpipeOnce();
    if (options.tls) {
      if (options.certificates) {
        certs = *options.certificates;
      } else {
        certs = options.certDir.empty() ? generateDevCertificates()
                                        : ensureDevCertificates(options.certDir);
      }
      tls = newServerContext(certs);
    }
    listener = listenOn(options.host, options.port);
    port = boundPort(listener.get());
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) failErrno("pipe");
    wakeRead = UniqueFd(pipeFds[0]);
    wakeWrite = UniqueFd(pipeFds[1]);
    // Started last, because the thread uses the listener and the pipe at once. If an earlier step
    // throws, no thread is running and the members clean up after themselves.
    acceptor = std::thread([this] { acceptLoop(); });
  }

  ~Impl() {
    {
      // The flag changes under the mutex so that a thread in waitUnlessStopping cannot check it,
      // miss the notification and then sleep through its whole delay.
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    stopRequested.notify_all();
    char byte = 0;
    while (::write(wakeWrite.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    // Once the accept thread is gone no connection can be added, so the list below is complete.
    acceptor.join();
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& connection : connections) {
        // Only shuts the socket down, which wakes a thread blocked on it; closing the descriptor
        // is left to that thread.
        if (connection->fd.valid()) ::shutdown(connection->fd.get(), SHUT_RDWR);
      }
    }
    // Joined without the mutex, because each thread needs it once more at the end of serve and
    // would otherwise deadlock with this one.
    for (auto& connection : connections) connection->thread.join();
  }

  void acceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The pipe is looked at before the listener, so a stop wins over clients that are still
      // waiting.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client.valid()) continue;
      // TCP_NODELAY sends small writes at once, so short chunks and heads are not held back
      // waiting for acknowledgements.
      int on = 1;
      ::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Finished threads are collected whenever a new client arrives, so a long run of short
      // connections does not pile them up. The destructor joins those that remain.
      joinFinishedConnections();
      startConnection(std::move(client));
    }
  }

  void startConnection(UniqueFd client) {
    auto connection = std::make_unique<Connection>();
    connection->fd = std::move(client);
    Connection* raw = connection.get();
    int number = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Incremented before use, so the first connection is number 1 and the latest number equals
      // connectionCount().
      number = static_cast<int>(++accepted);
      connections.push_back(std::move(connection));
    }
    // Only this thread and the destructor (after joining this thread) touch `thread`.
    raw->thread = std::thread([this, raw, number] { serve(*raw, number); });
  }

  void joinFinishedConnections() {
    std::list<std::unique_ptr<Connection>> finished;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto it = connections.begin(); it != connections.end();) {
        // The following position is taken first, because splice moves the node into `finished` and
        // `it` then walks that list instead.
        auto next = std::next(it);
        if ((*it)->done) finished.splice(finished.end(), connections, it);
        it = next;
      }
    }
    for (auto& connection : finished) connection->thread.join();
  }

  void serve(Connection& connection, int number) {
    int fd = connection.fd.get();
    Ssl ssl;
    bool ready = true;
    if (tls) {
      ssl.reset(SSL_new(tls.get()));
      // The handshake runs on the connection's own thread, so a slow client does not hold up
      // accepting others. If it fails, the connection still counts as accepted but yields no
      // request.
      ready = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
      ERR_clear_error();
      if (ready && SSL_session_reused(ssl.get()) == 1) {
        std::lock_guard<std::mutex> lock(mutex);
        ++resumed;
      }
    }
    if (ready) exchange(connection, Stream(fd, ssl.get()), number);
    // The TLS object is freed while the descriptor is still open. SSL_set_fd does not hand over
    // ownership, so the descriptor is closed separately below.
    ssl.reset();
    // Closing under the mutex keeps the destructor from shutting down a descriptor number that the
    // system has already given to something else.
    std::lock_guard<std::mutex> lock(mutex);
    connection.fd.reset();
    connection.done = true;
    // Covers the ways out of exchange that leave an answer unfinished, such as a failed write or a
    // closing response, so waitUntilQuiet is not left waiting.
    endAnswer(connection);
  }

  // Under `mutex`.
  void endAnswer(Connection& connection) {
    // Makes a second call harmless: serve calls this even when exchange has already ended the
    // answer, and the count must drop only once per request.
    if (!connection.answering) return;
    connection.answering = false;
    --answering;
    answered.notify_all();
  }

  void exchange(Connection& connection, Stream stream, int number) {
    RequestReader reader(stream);
    for (;;) {
      std::optional<RecordedRequest> request = readRequest(reader, stream, number);
      if (!request) return;
      ScriptedResponse response = nextResponse(*request, record(connection, *request));
      if (!respond(stream, response, request->method == "HEAD")) return;
      if (response.closeAfter || response.truncateBodyAt || clientAsksToClose(*request)) {
        stream.finish();
        return;
      }
      std::lock_guard<std::mutex> lock(mutex);
      endAnswer(connection);
    }
  }

  // Records the request and takes the next queued response, if any, in one step: the request
  // recorded first gets the response queued first, even when another connection's request
  // arrives between the two.
  std::optional<ScriptedResponse> record(Connection& connection, const RecordedRequest& request) {
    std::optional<ScriptedResponse> script;
    {
      std::lock_guard<std::mutex> lock(mutex);
      unread.push_back(request);
      ++received;
      connection.answering = true;
      ++answering;
      if (!scripts.empty()) {
        script = std::move(scripts.front());
        scripts.pop_front();
      }
    }
    requestArrived.notify_all();
    return script;
  }

  ScriptedResponse nextResponse(const RecordedRequest& request,
                                std::optional<ScriptedResponse> script) {
    if (script) return std::move(*script);
    std::function<ScriptedResponse(const RecordedRequest&)> answer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      answer = handler;
    }
    ScriptedResponse fallback;
    fallback.status = 404;
    if (!answer) return fallback;
    try {
      return answer(request);  // outside the lock: handlers may enqueue or inspect the server
    } catch (const std::exception& e) {
      fallback.status = 500;
      fallback.body = e.what();
      return fallback;
    }
  }

  // False when the server is stopping before the delay ran out.
  bool waitUnlessStopping(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) return true;
    std::unique_lock<std::mutex> lock(mutex);
    // wait_for returns the predicate's value, so an early wake-up without a stop just goes on
    // waiting and only a real stop gives false.
    return !stopRequested.wait_for(lock, delay, [this] { return stopping; });
  }

  bool respond(Stream& stream, const ScriptedResponse& response, bool head) {
    if (response.streamBody) return respondStreamed(stream, response, head);
    std::string body = response.gzip ? gzipCompress(response.body) : response.body;
    // The head announces the size after compression, because that is what crosses the wire.
    std::string wire = responseHead(response, body.size());
    if (statusAllowsBody(response.status) && !head) {
      // With a body of 10 bytes and truncateBodyAt 4, the head says 10 and 4 bytes follow. A limit
      // above the body size sends everything, but exchange still closes the connection.
      size_t sent = std::min(body.size(), response.truncateBodyAt.value_or(body.size()));
      wire.append(body, 0, sent);
    }
    return waitUnlessStopping(response.delay) && stream.writeAll(wire);
  }

  // Pieces go out as the source yields them; a client that hangs up ends the loop through a
  // failed write, and the destructor's shutdown ends a blocked one.
  bool respondStreamed(Stream& stream, const ScriptedResponse& response, bool head) {
    // The compressed size is not known before the end, so gzip forces chunked framing even when
    // streamLength is set.
    const bool chunked = response.gzip || !response.streamLength;
    std::optional<uint64_t> length;
    if (!chunked) length = response.streamLength;
    if (!waitUnlessStopping(response.delay) || !stream.writeAll(responseHead(response, length))) {
      return false;
    }
    // For HEAD, or a status without a body, the source is never called.
    if (head || !statusAllowsBody(response.status)) return true;
    std::unique_ptr<GzipStream> gzip;
    if (response.gzip) gzip = std::make_unique<GzipStream>();
    std::string pending;  // compressed bytes not sent yet, so chunks are not tiny
    for (;;) {
      std::string piece = response.streamBody();
      const bool end = piece.empty();
      if (gzip) {
        pending += gzip->feed(piece, end);
        // Small compressed output is gathered until it reaches 4096 bytes. The last pass sends
        // whatever is left, including the gzip trailer.
        if (pending.size() < kMinGzipChunk && !end) continue;
        piece.swap(pending);
        pending.clear();
      }
      // An empty piece is skipped because as a chunk it would already end the body, and the real
      // end marker would then be stray bytes before the next response.
      if (!piece.empty() && !stream.writeAll(chunked ? chunk(piece) : piece)) return false;
      // With a fixed length there is no end marker, so the source must yield exactly the announced
      // number of bytes; they are not counted here.
      if (end) return !chunked || stream.writeAll("0\r\n\r\n");
    }
  }
};

TestServer::TestServer(ServerOptions options) : impl(std::make_unique<Impl>(std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
TestServer::~TestServer() = default;

uint16_t TestServer::port() const { return impl->port; }

std::string TestServer::baseUrl() const {
  // Uses the host as it was configured, so "localhost" stays a name in the URL although the socket
  // is bound to 127.0.0.1.
  return std::string(impl->options.tls ? "https" : "http") + "://" + impl->options.host + ":" +
         std::to_string(impl->port);
}

std::string TestServer::url(const std::string& path) const { return baseUrl() + path; }

std::string TestServer::caPem() const { return impl->certs.caPem; }

void TestServer::enqueue(ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  // No connection thread waits for a script, so a response has to be queued before its request
  // arrives; otherwise the handler or the 404 answers.
  impl->scripts.push_back(std::move(response));
}

void TestServer::setHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  // Applies to requests that have not yet picked their answer. An empty function brings back the
  // 404.
  impl->handler = std::move(handler);
}

std::optional<RecordedRequest> TestServer::takeRequest(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(impl->mutex);
  // The predicate is checked before waiting, so a request that arrived earlier is returned at
  // once, even with a zero timeout.
  if (!impl->requestArrived.wait_for(lock, timeout, [this] { return !impl->unread.empty(); })) {
    return std::nullopt;
  }
  RecordedRequest request = std::move(impl->unread.front());
  impl->unread.pop_front();
  return request;
}

size_t TestServer::requestCount() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->received;
}

size_t TestServer::connectionCount() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->accepted;
}

size_t TestServer::resumedHandshakeCount() const {
  std::lock_guard<std::mutex> lock(impl->mutex);
  return impl->resumed;
}

bool TestServer::waitUntilQuiet(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl->mutex);
  // Only recorded requests count, so a request still being read does not delay this. Call it after
  // the client has its response or has given up, not straight after sending.
  return impl->answered.wait_for(lock, timeout, [this] { return impl->answering == 0; });
}

}  // namespace TalvixId::testing
