#include "api/Json.h"

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "api/TextScan.h"

namespace TalvixId::json {

Ref makeObject() {
  Ref object(json_object());
  if (!object) throw std::bad_alloc();
  return object;
}

namespace {

// Appends what jansson writes. A failure sticks: jansson ignores the result of some writes (an
// object key), so the dump is judged by this flag, never by a text that may lack a key.
struct Sink {
  std::string* out;
  bool failed = false;
};

int appendToSink(const char* buffer, size_t size, void* data) {
  Sink* sink = static_cast<Sink*>(data);
  if (sink->failed) return -1;
  try {
    sink->out->append(buffer, size);
    return 0;
  } catch (const std::bad_alloc&) {
    sink->failed = true;
    return -1;
  }
}

}  // namespace

// One pass, straight into the caller's text.
void dumpInto(const json_t* value, std::string& out) {
  Sink sink{&out};
  if (json_dump_callback(value, &appendToSink, &sink, JSON_COMPACT) != 0 || sink.failed) {
    throw std::bad_alloc();
  }
}

std::string dump(const json_t* value, size_t expectedSize) {
  std::string text;
  text.reserve(expectedSize);
  dumpInto(value, text);
  return text;
}

namespace {

// The budget of this thread, innermost first; none on threads that are not reading an answer.
thread_local ReadBudget* tBudget = nullptr;

}  // namespace

// The functions jansson calls. Without a budget they are malloc and free, exactly. With one, a
// block is counted as the allocator sized it (malloc_usable_size: the size class or rounding it
// really takes), looked up again when it is freed, so no header is added to any block and a
// block may be freed with or without a budget: a tree that outlives its budget is freed as any
// other. A free under a budget of a block it never counted takes no more than it holds.
//
// A block past the budget is still handed out, and the budget marked refused: jansson's lexer
// does not check every allocation (a token's buffer that cannot grow loses bytes, and a debug
// build asserts on it), so the reading is stopped at its input instead (see Feed).
struct Counting {
  static void* allocate(size_t size) {
    ReadBudget* budget = tBudget;
    void* block = std::malloc(size);
    if (budget == nullptr || block == nullptr) return block;
    budget->liveBytes += malloc_usable_size(block);
    if (budget->liveBytes > budget->peakBytes) budget->peakBytes = budget->liveBytes;
    if (budget->liveBytes > budget->bytesLimit && budget->overAt == 0) {
      budget->overAt = budget->liveBytes;
    }
    return block;
  }

  static void release(void* block) {
    ReadBudget* budget = tBudget;
    if (budget != nullptr && block != nullptr) {
      const size_t real = malloc_usable_size(block);
      budget->liveBytes -= real < budget->liveBytes ? real : budget->liveBytes;
    }
    std::free(block);
  }
};

void ReadBudget::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    json_malloc_t current = nullptr;
    json_free_t currentFree = nullptr;
    json_get_alloc_funcs(&current, &currentFree);
    if (current == &std::malloc && currentFree == &std::free) {
      json_set_alloc_funcs(&Counting::allocate, &Counting::release);
    }
  });
}

ReadBudget::ReadBudget(size_t limit) : bytesLimit(limit), outer(tBudget) {
  install();
  tBudget = this;
}

ReadBudget::~ReadBudget() { tBudget = outer; }

namespace {

// The text as jansson's reader asks for it, a small piece at a time, up to its first NUL: once
// the reading is over its budget the text ends, within a few hundred bytes of where it went over,
// and the reader unwinds on its own checked paths. Pieces are small for that reason alone;
// jansson copies each once, as it would read a text in memory.
constexpr size_t kFeedBytes = 256;

struct Feed {
  const char* next;
  const char* end;
};

size_t feed(void* buffer, size_t size, void* data) {
  Feed* text = static_cast<Feed*>(data);
  if (tBudget != nullptr && tBudget->refused()) return 0;
  size_t piece = static_cast<size_t>(text->end - text->next);
  if (piece > size) piece = size;
  if (piece > kFeedBytes) piece = kFeedBytes;
  if (const void* nul = std::memchr(text->next, '\0', piece)) {
    piece = static_cast<size_t>(static_cast<const char*>(nul) - text->next);
    text->end = text->next + piece;
  }
  std::memcpy(buffer, text->next, piece);
  text->next += piece;
  return piece;
}

}  // namespace

Ref parse(const std::string& text, std::string* errorText) {
  // Zeroed first: a reader that fails during its own set-up leaves the error code unset, and the
  // check below reads it.
  json_error_t error{};
  Feed input{text.data(), text.data() + text.size()};
  Ref root(json_load_callback(&feed, &input, 0, &error));
  // A refused parse is neither a verdict on the text nor a lack of memory: its budget says so.
  // It may even have come to an end on the last bytes; the tree goes, counted as it goes.
  if (tBudget != nullptr && tBudget->refused()) return Ref();
  if (root) return root;
  // Running out of memory is no verdict on the text: let the operation's guard answer it. The
  // reader names every syntax error; it leaves the text empty when its own set-up failed.
  if (json_error_code(&error) == json_error_out_of_memory || error.text[0] == '\0') {
    throw std::bad_alloc();
  }
  if (errorText != nullptr) *errorText = error.text;
  return root;
}

std::optional<std::string> stringMember(const json_t* object, const char* key) {
  const json_t* member = json_object_get(object, key);  // NULL for a non-object
  if (!json_is_string(member)) return std::nullopt;
  return std::string(json_string_value(member), json_string_length(member));
}

namespace {

// Word-at-a-time marks: the check of a text and its size as a JSON string look at eight bytes
// at once where none needs a closer look (its escapes, at sixteen: api/TextScan.h).

using text::kHighs;
using text::kOnes;
using text::load8;

// The high bit of each byte of the eight that is below 0x20, a quote or a backslash: a byte that
// a JSON string holds only as an escape. The classic "has a byte less than n" and "has a zero
// byte" tests: a borrow can mark a byte after a marked one, never one before it, so the first
// mark in memory order is exact (on a little-endian machine).
uint64_t escapableMarks(uint64_t w) {
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash)) &
         kHighs;
}

// How many bytes of a word come before its first marked one, given marks that are not all
// clear: all of them may be copied as they are. Where the first byte in memory is not the
// lowest, a borrow may have marked it falsely, so none is skipped there.
size_t unmarkedPrefix(uint64_t marks) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<size_t>(__builtin_ctzll(marks)) / 8;
#else
  (void)marks;
  return 0;
#endif
}

bool asciiWord(uint64_t w) { return (w & kHighs) == 0; }

// The length of the well-formed UTF-8 sequence at p (lead byte 0x80 or above), 0 when it is
// ill-formed: a stray continuation byte, an overlong form, an encoded surrogate, a value past
// U+10FFFF, or a sequence cut short by `end`. jansson's rules for a string value.
size_t sequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  size_t extra;
  uint32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) <= extra) return 0;
  for (size_t i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return extra + 1;
}

}  // namespace

bool isValidUtf8(const std::string& text) { return isValidUtf8(text.data(), text.size()); }

bool isValidUtf8(const char* text, size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + size;
  while (p < end) {
    if (end - p >= 8 && asciiWord(load8(reinterpret_cast<const char*>(p)))) {
      p += 8;
    } else if (*p < 0x80) {
      ++p;
    } else {
      const size_t length = sequenceLength(p, end);
      if (length == 0) return false;
      p += length;
    }
  }
  return true;
}

namespace {

// Bytes gathered on the stack and appended to the text a block at a time: an answer with an
// escape every few dozen bytes (a JSON body inside a JSON string) costs no append call per
// escape.
class Gather {
 public:
  explicit Gather(std::string& out) : out(out) {}
  ~Gather() = default;
  Gather(const Gather&) = delete;
  Gather& operator=(const Gather&) = delete;

  // A whole block is stored, and only its first `size` bytes kept: the rest is overwritten by
  // what comes next. No copy of a length known only at run time, which is a call each.
  void blockPrefix(const unsigned char* block, size_t size) {
    if (used + text::kBlock > sizeof buffer) flush();
    std::memcpy(buffer + used, block, text::kBlock);
    used += size;
  }
  void escaped(char c) {  // a backslash and c
    if (used + 2 > sizeof buffer) flush();
    buffer[used] = '\\';
    buffer[used + 1] = c;
    used += 2;
  }
  void bytes(const void* data, size_t size) {  // at most 8
    if (used + size > sizeof buffer) flush();
    std::memcpy(buffer + used, data, size);
    used += size;
  }
  void byte(char c) {
    if (used == sizeof buffer) flush();
    buffer[used++] = c;
  }
  void flush() {
    out.append(buffer, used);
    used = 0;
  }

 private:
  std::string& out;
  char buffer[512];
  size_t used = 0;
};

}  // namespace

bool appendQuoted(const char* text, size_t size, std::string& out) {
  static const char kHex[] = "0123456789ABCDEF";
  const size_t mark = out.size();
  Gather gather(out);
  gather.byte('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* const end = p + size;
  while (p < end) {
    const size_t left = static_cast<size_t>(end - p);
    unsigned char last[text::kBlock];
    const unsigned char* block = p;
    if (left < text::kBlock) {  // the last bytes, in a block padded with bytes that pass
      std::memset(last, 'a', sizeof last);
      std::memcpy(last, p, left);
      block = last;
    }
    const size_t plain = text::plainJsonPrefix(block);
    if (plain >= left) {
      gather.blockPrefix(block, left);
      break;
    }
    gather.blockPrefix(block, plain);
    p += plain;
    if (plain == text::kBlock) continue;
    const unsigned char c = *p;
    if (c >= 0x80) {  // kept as it is, once checked
      const size_t length = sequenceLength(p, end);
      if (length == 0) {
        out.resize(mark);  // the caller leaves the member out: nothing of it may stay
        return false;
      }
      gather.bytes(p, length);
      p += length;
      continue;
    }
    ++p;
    if (c >= 0x20 && c != '"' && c != '\\') {  // a big-endian word form stops short
      gather.byte(static_cast<char>(c));
      continue;
    }
    if (c == '"' || c == '\\') {  // the usual escape of a JSON text inside a JSON string
      gather.escaped(static_cast<char>(c));
      continue;
    }
    char escape[6] = {'\\', 0, 0, 0, 0, 0};
    size_t length = 2;
    switch (c) {
      case '\b':
        escape[1] = 'b';
        break;
      case '\f':
        escape[1] = 'f';
        break;
      case '\n':
        escape[1] = 'n';
        break;
      case '\r':
        escape[1] = 'r';
        break;
      case '\t':
        escape[1] = 't';
        break;
      default:
        escape[1] = 'u';
        escape[2] = '0';
        escape[3] = '0';
        escape[4] = kHex[c >> 4];
        escape[5] = kHex[c & 0x0F];
        length = 6;
    }
    gather.bytes(escape, length);
  }
  gather.byte('"');
  gather.flush();
  return true;
}

namespace {

// Past the bytes from p on that a JSON string holds as they are, eight at a time: at the first
// that may need an escape (a quote, a backslash, a control character), or near `end`, where the
// caller looks at each byte.
const char* pastUnescaped(const char* p, const char* end) {
  while (end - p >= 8) {
    const uint64_t marks = escapableMarks(load8(p));
    if (marks != 0) return p + unmarkedPrefix(marks);
    p += 8;
  }
  return p;
}

}  // namespace

// Eight bytes at a time where none needs an escape: answers near the limit are megabytes.
size_t quotedSize(const char* text, size_t size) {
  size_t quoted = size + 2;
  const char* p = text;
  const char* const end = p + size;
  while (p < end) {
    p = pastUnescaped(p, end);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p++);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      quoted += 1;
    } else if (c < 0x20) {
      quoted += 5;
    }
  }
  return quoted;
}

}  // namespace TalvixId::json
