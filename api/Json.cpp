#include "api/Json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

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

Ref parse(const std::string& text, std::string* errorText) {
  // Zeroed first: a reader that fails during its own set-up leaves the error code unset, and the
  // check below reads it.
  json_error_t error{};
  Ref root(json_loads(text.c_str(), 0, &error));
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

// Word-at-a-time marks: every walk of a text below (its check, its size and its escapes as a
// JSON string, and the reader's cost) looks at eight bytes at once where none needs a closer look.

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Eight bytes at once, from any address (memcpy compiles to one load).
uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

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

// The bytes to look at one by one: an escape, or the start of a UTF-8 sequence to check (the
// first mark in memory order is exact, as escapableMarks says).
uint64_t careMarks(uint64_t w) { return (w & kHighs) | escapableMarks(w); }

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

  void word(uint64_t w) {
    if (used + sizeof w > sizeof buffer) flush();
    std::memcpy(buffer + used, &w, sizeof w);
    used += sizeof w;
  }
  // The first `size` bytes of w (at most 8): the whole word is stored, the rest overwritten
  // by what comes next.
  void wordPrefix(uint64_t w, size_t size) {
    if (used + sizeof w > sizeof buffer) flush();
    std::memcpy(buffer + used, &w, sizeof w);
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
    if (end - p >= 8) {
      const uint64_t w = load8(reinterpret_cast<const char*>(p));
      const uint64_t marks = careMarks(w);
      if (marks == 0) {
        gather.word(w);
        p += 8;
        continue;
      }
      // The bytes before the first that needs care go as they are, in one piece.
      const size_t plain = unmarkedPrefix(marks);
      gather.wordPrefix(w, plain);
      p += plain;
    }
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {  // the usual escape of a JSON text inside a JSON string
      gather.escaped(static_cast<char>(c));
      ++p;
      continue;
    }
    if (c >= 0x80) {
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
    if (c >= 0x20) {
      gather.byte(static_cast<char>(c));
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

namespace {

// What jansson 2.14 allocates for each kind of value, with the allocator's rounding, and what a
// reader keeps for it, a little above what they take with glibc's allocator. An object: its
// record and first hash buckets, and an index entry of the reader's. An array: its record and
// first table, and the slot of its first element. A member: its pair (key included) and its
// share of the buckets, which double as it grows. Each further element: its slot, old and new
// table side by side while the table doubles. A string: its record and text; a number: its
// record. true, false and null are shared.
constexpr size_t kObjectCost = 240 + 128;
constexpr size_t kSlotCost = 24;
constexpr size_t kArrayCost = 144 + kSlotCost;
constexpr size_t kMemberCost = 128;
constexpr size_t kStringCost = 80;
constexpr size_t kNumberCost = 32;
// jansson's JSON_PARSER_MAX_DEPTH: the reader fails at a value nested deeper.
constexpr size_t kReaderDepth = 2048;

bool numberByte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Past the string whose opening quote is before p: its closing quote, or `end` (or the NUL that
// ends the text) when it has none. The bytes between are the string's as the lexer copies them.
const char* stringEnd(const char* p, const char* end) {
  for (;;) {
    p = pastUnescaped(p, end);
    if (p >= end) return end;
    const char c = *p;
    if (c == '"') return p + 1;
    if (c == '\0') return p;
    p += (c == '\\' && end - p >= 2 && p[1] != '\0') ? 2 : 1;
  }
}

}  // namespace

size_t readCost(const std::string& text, size_t stopAbove) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  // With no flags the reader takes only an array or an object, and refuses anything else at once.
  if (p == end || (*p != '[' && *p != '{')) return 0;
  // The tree; the lexer's buffer, as long as the longest token and gone when the reader returns;
  // and the texts of members, which a reader of the tree may copy out after that.
  size_t tree = 0;
  size_t longestToken = 0;
  size_t memberTexts = 0;
  size_t depth = 0;
  bool memberValue = false;  // the next token is the value of a member
  const auto token = [&](const char* first, const char* last) {
    const auto size = static_cast<size_t>(last - first);
    if (size > longestToken) longestToken = size;
    return size;
  };
  while (p < end && tree <= stopAbove) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++p;
      continue;
    }
    const bool isMemberValue = memberValue;
    memberValue = false;
    switch (c) {
      case '\0':
        p = end;
        break;
      case '{':
      case '[':
        if (++depth > kReaderDepth) {
          p = end;
          break;
        }
        tree += c == '{' ? kObjectCost : kArrayCost;
        ++p;
        break;
      case '}':
      case ']':
        ++p;
        if (depth != 0 && --depth == 0) p = end;  // the reader reads no further value
        break;
      case ':':
        tree += kMemberCost;
        memberValue = true;
        ++p;
        break;
      case ',':
        tree += kSlotCost;
        ++p;
        break;
      case '"': {
        const char* const last = stringEnd(p + 1, end);
        const size_t size = token(p, last);
        tree += kStringCost + size;
        if (isMemberValue) memberTexts += size;
        p = last;
        break;
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          const char* const first = p;
          while (p < end && numberByte(static_cast<unsigned char>(*p))) ++p;
          token(first, p);
          tree += kNumberCost;
        } else {
          ++p;  // a literal's letter, or what the reader refuses
        }
    }
  }
  return tree + (longestToken > memberTexts ? longestToken : memberTexts);
}

}  // namespace TalvixId::json
