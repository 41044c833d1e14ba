// Loopback HTTP/HTTPS server for tests: serves scripted responses in order and records exactly
// what arrived on the wire (request line, header lines in wire order, body bytes, connection).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/DevCerts.h"

namespace TalvixId::testing {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct ScriptedResponse {
  int status = 200;
  std::string reason;   // "" picks the standard phrase
  HeaderLines headers;  // sent in this order; Content-Length follows unless given here
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before sending anything
  bool gzip = false;                   // gzip the body and send Content-Encoding: gzip
  // Send the full Content-Length but only this many body bytes, then close the connection.
  std::optional<size_t> truncateBodyAt;
  bool closeAfter = false;  // send Connection: close and close after the response
  // A body too large to hold, produced while it is sent (used instead of `body` when set): each
  // call gives the next piece, "" at the end (an endless source never gives it). With
  // `streamLength` the head announces that Content-Length; without it, or with `gzip` (the
  // pieces are compressed as they go), the body is sent chunked.
  std::function<std::string()> streamBody;
  std::optional<uint64_t> streamLength;
};

// Sources for ScriptedResponse::streamBody, in pieces of 64 KiB.
std::function<std::string()> repeatedBytes(char byte, uint64_t count);
std::function<std::string()> endlessBytes(char byte);

struct RecordedRequest {
  std::string method;
  std::string target;   // path and query, as on the request line
  std::string version;  // "HTTP/1.1"
  HeaderLines headers;  // in wire order, names as sent
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  std::string header(const std::string& name) const;  // first match, case-insensitive; "" if none
};

struct ServerOptions {
  bool tls = false;
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port
  // With TLS: empty keeps a CA and server certificate generated in memory for this server;
  // a directory makes the server use (and on first use create) the shared development
  // certificates there (see DevCerts.h).
  std::string certDir;
  // With TLS, when set: these certificates, so that several servers can share one CA (takes
  // precedence over `certDir`).
  std::optional<DevCertificates> certificates = std::nullopt;
};

class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();  // stops accepting, closes connections, joins its threads
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const;
  std::string baseUrl() const;                     // "http(s)://host:port"
  std::string url(const std::string& path) const;  // baseUrl() + path
  std::string caPem() const;                       // the CA that signed the server certificate

  // Responses are served in the order they were queued; with none queued the handler answers,
  // and without a handler the server answers 404 with an empty body. The handler runs on the
  // connection threads, several at once when clients overlap; if it throws, the answer is 500
  // with the exception's text as body.
  void enqueue(ScriptedResponse response);
  void setHandler(std::function<ScriptedResponse(const RecordedRequest&)> handler);

  // Next recorded request in arrival order, or nothing after the timeout.
  std::optional<RecordedRequest> takeRequest(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  size_t requestCount() const;           // requests received so far
  size_t connectionCount() const;        // connections accepted so far (TLS handshakes begun)
  size_t resumedHandshakeCount() const;  // TLS handshakes so far that resumed a session
  // Waits until no connection is answering a request: every answer written in full, or its
  // connection closed (as after a client that gave up on it). False after the timeout.
  bool waitUntilQuiet(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace TalvixId::testing
