// How the local server reads a request's framing before any worker sees it: the header block,
// the body by its Content-Length or its chunks, the byte caps, and the refusals for a request
// whose end could be read in two places. Pure functions of the bytes read so far, so that the
// reactor can call them again as more arrive, and a fuzzer can drive them.
#pragma once

#include <cstddef>
#include <string>

namespace TalvixId::local {

// A request refused before it is served: the answer closes the connection, and `note` goes to
// the console.
struct FramingRefusal {
  int status = 0;  // 0: none
  const char* reason = "";
  const char* code = "";
  std::string message;
  std::string note;  // after "refused a request from ADDRESS: "
  const char* kind = "framing";
};

// The whole answer for `refusal`, "Connection: close" included.
std::string refusalAnswer(const FramingRefusal& refusal);

// How a request's body is framed, as its header block says.
struct Framing {
  enum Kind { None, Length, Chunked } kind = None;
  size_t length = 0;            // Length
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
  bool bodyUnread = false;      // handed over at its head: the routes refuse it unread
};

struct ScanLimits {
  size_t maxRequestBytes = 0;  // what one request may send, framing included
  size_t maxBodyBytes = 0;     // its body, as the routes take it
};

// What has been read of the request at the front of an inbox.
struct RequestScan {
  size_t lineStart = 0;             // where the search for the header block's end goes on
  size_t head = std::string::npos;  // where the header block ends, once it has come whole
  Framing framing;
  bool sendContinue = false;  // set once, when a "100 Continue" is due
  // A chunked body: where its framing is read on, what is expected there, and the data so far.
  enum class Chunk { Size, Data, Trailer } chunk = Chunk::Size;
  size_t scan = 0;
  size_t chunkLeft = 0;
  std::string body;
  // Once it is whole: the request as httplib reads it (a chunked body as one with a
  // Content-Length, an answered "Expect" gone), and where its bytes end in the inbox.
  std::string request;
  size_t end = 0;
};

// Reads on in the request at the front of `inbox` (the bytes so far, the same ones again and
// more on each call); `whole` once it can be served. A refusal as soon as one is due.
FramingRefusal scanRequest(const std::string& inbox, const ScanLimits& limits, RequestScan& scan,
                           bool* whole);

}  // namespace TalvixId::local
