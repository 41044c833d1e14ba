#include "server/RequestFraming.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

namespace TalvixId::local {
namespace {

// A header block longer than this is refused: held while it drips, it would let every
// connection keep this much.
constexpr size_t kMaxHeadBytes = 64 * 1024;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Where the header block that `data` holds from `*lineStart` on ends (past its empty line), or
// npos while it has not arrived whole; `*lineStart` moves past the lines seen complete, so that
// a request dripping in is not searched from its start again for every byte.
size_t headEnd(const std::string& data, size_t* lineStart) {
  for (;;) {
    const size_t newline = data.find('\n', *lineStart);
    if (newline == std::string::npos) return std::string::npos;
    const size_t length = newline - *lineStart;
    const bool empty = length == 0 || (length == 1 && data[*lineStart] == '\r');
    *lineStart = newline + 1;
    if (empty) return newline + 1;
  }
}

FramingRefusal badRequest(std::string message, std::string note) {
  return FramingRefusal{400, "Bad Request", "bad_request", std::move(message), std::move(note)};
}

// A request past its byte cap, which ends at once.
FramingRefusal overCap(size_t bytes) {
  return FramingRefusal{413,
                        "Content Too Large",
                        "payload_too_large",
                        "The request is too large",
                        "a request sent more than " + std::to_string(bytes) + " bytes",
                        "budget"};
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The lines of a header block without their line ends, the request line first and the empty
// line left out.
std::vector<std::string> headLines(const std::string& head) {
  std::vector<std::string> lines;
  std::stringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    lines.push_back(std::move(line));
  }
  return lines;
}

// A CR or NUL left inside a line once its CRLF is gone (RFC 9112 section 2.2): a proxy that
// takes a bare CR for a line end would read other header lines than this server does.
bool holdsBareCrOrNul(const std::string& line) {
  return line.find_first_of(std::string("\r\0", 2)) != std::string::npos;
}

// The elements of a comma-separated list, trimmed and lower-cased; empty ones are dropped (RFC
// 9110 section 5.6.1).
void addListElements(const std::string& value, std::vector<std::string>* elements) {
  std::stringstream in(value);
  for (std::string element; std::getline(in, element, ',');) {
    element = lower(trimmed(element));
    if (!element.empty()) elements->push_back(std::move(element));
  }
}

// Reads the framing from a header block, strictly where a lenient reading could let a proxy in
// front and this server find the request's end (or its headers) in two places: white space
// before a colon (RFC 9112 section 5.1) or at a line's start, a line without a colon, a bare CR
// or a NUL in a line, Content-Length beside Transfer-Encoding or given more than once (even with
// equal values, as headers or as a list), a Content-Length that is no number, chunked applied
// twice or not last, a transfer coding other than chunked, an HTTP/1.1 request without exactly
// one Host (section 3.2).
FramingRefusal readFraming(const std::string& head, size_t bodyCap, Framing* framing) {
  const std::vector<std::string> lines = headLines(head);
  int lengths = 0;
  int hosts = 0;
  std::string length;
  std::vector<std::string> codings;
  bool transferEncoding = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (holdsBareCrOrNul(line)) {
      return badRequest("A header line holds a CR or NUL",
                        "a line of its head holds a bare CR or a NUL");
    }
    if (i == 0) continue;  // the request line
    const size_t colon = line.find(':');
    if (line[0] == ' ' || line[0] == '\t') {
      return badRequest("A header line begins with white space",
                        "a header line begins with white space (a folded line)");
    }
    if (colon == std::string::npos || colon == 0) {
      return badRequest("A header line has no name", "a header line has no name and colon");
    }
    if (line[colon - 1] == ' ' || line[colon - 1] == '\t') {
      return badRequest("White space before a header's colon",
                        "white space comes between a header's name and its colon");
    }
    const std::string name = lower(line.substr(0, colon));
    const std::string value = trimmed(line.substr(colon + 1));
    if (name == "transfer-encoding") {
      transferEncoding = true;
      addListElements(value, &codings);
    } else if (name == "content-length") {
      lengths += 1 + static_cast<int>(std::count(value.begin(), value.end(), ','));
      length = value;
    } else if (name == "host") {
      ++hosts;
    } else if (name == "expect") {
      framing->expectContinue = lower(value) == "100-continue";
    }
  }
  if (lengths > 1 || (lengths > 0 && transferEncoding)) {
    return badRequest("The request's length is ambiguous",
                      "its Content-Length is given twice or beside Transfer-Encoding");
  }
  const std::string requestLine = lines.empty() ? "" : lines[0];
  const std::string method = requestLine.substr(0, requestLine.find(' '));
  // HTTP/1.0 had no Host; every later request must name exactly one.
  const bool oldVersion =
      requestLine.size() >= 9 && requestLine.compare(requestLine.size() - 9, 9, " HTTP/1.0") == 0;
  if (hosts > 1 || (hosts == 0 && !oldVersion)) {
    return badRequest("The request must carry exactly one Host header",
                      hosts == 0 ? "it has no Host header" : "it has more than one Host header");
  }
  // Other methods are refused by the routes before their body is read; waiting for it would
  // only hold the connection.
  framing->bodyUnread = method != "GET" && method != "HEAD" && method != "POST";
  if (transferEncoding) {
    const auto chunked = std::count(codings.begin(), codings.end(), "chunked");
    if (codings.empty() || chunked > 1 || (chunked == 1 && codings.back() != "chunked")) {
      return badRequest("The Transfer-Encoding is malformed",
                        codings.empty() ? "its Transfer-Encoding names no coding"
                                        : "its Transfer-Encoding has chunked twice or not last");
    }
    if (codings.size() != 1) {
      return FramingRefusal{501, "Not Implemented", "not_implemented",
                            "Only the chunked transfer coding is served",
                            "its transfer coding is not chunked alone"};
    }
    framing->kind = Framing::Chunked;
  } else if (lengths == 1) {
    if (length.empty() || length.size() > 18 ||
        length.find_first_not_of("0123456789") != std::string::npos) {
      return badRequest("The Content-Length is not a number", "its Content-Length is no number");
    }
    framing->kind = Framing::Length;
    framing->length = std::stoull(length);
    // Refused on its declared length by the routes, unread.
    if (framing->length > bodyCap) framing->bodyUnread = true;
  }
  if (framing->bodyUnread) framing->expectContinue = false;
  return FramingRefusal{};
}

// The header block as httplib is given it once the body is whole: a chunked body's framing
// becomes a Content-Length, and an "Expect: 100-continue" already answered goes.
std::string rewrittenHead(const std::string& head, const Framing& framing, size_t bodySize) {
  std::string out;
  for (const std::string& line : headLines(head)) {
    const std::string name = lower(line.substr(0, line.find(':')));
    if ((framing.kind == Framing::Chunked && (name == "transfer-encoding" || name == "trailer")) ||
        (framing.expectContinue && name == "expect")) {
      continue;
    }
    out += line + "\r\n";
  }
  if (framing.kind == Framing::Chunked) {
    out += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  }
  return out + "\r\n";
}

// A chunked body, element by element as each arrives whole; the trailer fields are read and
// dropped.
FramingRefusal scanChunks(const std::string& inbox, const ScanLimits& limits, RequestScan& s,
                          bool* whole) {
  constexpr size_t kMaxLine = 4096;  // a chunk's size line or a trailer field
  const size_t cap = limits.maxBodyBytes;
  const FramingRefusal malformed =
      badRequest("The chunked body is malformed", "its chunks are malformed");
  for (;;) {
    if (inbox.size() > limits.maxRequestBytes) {
      return overCap(limits.maxRequestBytes);
    }
    if (s.chunk == RequestScan::Chunk::Data) {
      size_t after = s.scan + s.chunkLeft;
      if (inbox.size() < after + 2) return FramingRefusal{};
      if (inbox.compare(after, 2, "\r\n") != 0) return malformed;
      s.body.append(inbox, s.scan, s.chunkLeft);
      s.scan = after + 2;
      s.chunk = RequestScan::Chunk::Size;
      continue;
    }
    const size_t newline = inbox.find('\n', s.scan);
    if (newline == std::string::npos) {
      return inbox.size() - s.scan > kMaxLine ? malformed : FramingRefusal{};
    }
    std::string line = inbox.substr(s.scan, newline - s.scan);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    s.scan = newline + 1;
    if (holdsBareCrOrNul(line)) return malformed;
    if (s.chunk == RequestScan::Chunk::Trailer) {
      if (!line.empty()) continue;
      s.request = rewrittenHead(inbox.substr(0, s.head), s.framing, s.body.size()) + s.body;
      s.end = s.scan;
      std::string().swap(s.body);
      *whole = true;
      return FramingRefusal{};
    }
    // chunk-size [ chunk-ext ] (RFC 9112 section 7.1.1): up to 8 hexadecimal digits, then the
    // end of the line, or an extension after ';' with optional white space before it; any other
    // byte there (a space and nothing after it, "5 junk") is refused.
    const size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
    const size_t semicolon = std::min(line.find_first_not_of(" \t", digits), line.size());
    if (digits == 0 || digits > 8 ||
        (digits < line.size() && (semicolon == line.size() || line[semicolon] != ';'))) {
      return malformed;
    }
    const size_t size = std::stoul(line.substr(0, digits), nullptr, 16);
    if (size == 0) {
      s.chunk = RequestScan::Chunk::Trailer;
      continue;
    }
    if (size > cap - std::min(cap, s.body.size())) {
      return FramingRefusal{
          413,
          "Content Too Large",
          "payload_too_large",
          "The body is larger than " + std::to_string(cap / 1024) + " KiB",
          "its chunked body is larger than " + std::to_string(cap / 1024) + " KiB",
          "budget"};
    }
    s.chunkLeft = size;
    s.chunk = RequestScan::Chunk::Data;
  }
}

}  // namespace

// Reads on in the request at the front of the inbox; `whole` once it can be served. A request
// past its byte cap is refused as soon as it is.
FramingRefusal scanRequest(const std::string& inbox, const ScanLimits& limits, RequestScan& s,
                           bool* whole) {
  if (inbox.empty()) return FramingRefusal{};
  if (s.head == std::string::npos) {
    const size_t end = headEnd(inbox, &s.lineStart);
    if (end == std::string::npos) {
      if (inbox.size() < kMaxHeadBytes) return FramingRefusal{};
      return FramingRefusal{431,
                            "Request Header Fields Too Large",
                            "header_too_large",
                            "The header section is longer than 64 KiB",
                            "its header section is longer than 64 KiB",
                            "budget"};
    }
    const FramingRefusal refusal =
        readFraming(inbox.substr(0, end), limits.maxBodyBytes, &s.framing);
    if (refusal.status != 0) return refusal;
    s.head = s.scan = end;
    s.sendContinue = s.framing.expectContinue;
  }
  const Framing& f = s.framing;
  size_t bodyEnd = s.head;
  if (f.kind == Framing::Chunked && !f.bodyUnread) return scanChunks(inbox, limits, s, whole);
  if (f.kind == Framing::Length && !f.bodyUnread) bodyEnd += f.length;
  if (inbox.size() < bodyEnd) {
    if (bodyEnd <= limits.maxRequestBytes) return FramingRefusal{};
    return overCap(limits.maxRequestBytes);
  }
  s.request = s.framing.expectContinue ? rewrittenHead(inbox.substr(0, s.head), f, 0) +
                                             inbox.substr(s.head, bodyEnd - s.head)
                                       : inbox.substr(0, bodyEnd);
  s.end = bodyEnd;
  *whole = true;
  return FramingRefusal{};
}

std::string refusalAnswer(const FramingRefusal& r) {
  // The messages are the reactor's own texts: nothing to escape.
  const std::string body =
      std::string(R"({"error_code":")") + r.code + R"(","message":")" + r.message + R"("})";
  return "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace TalvixId::local
