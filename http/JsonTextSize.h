// The size of a text written as a JSON string, as jansson's compact dump writes it: the
// transport bounds answers by it, and the envelope writer reserves exactly that much.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace TalvixId {

namespace jsonText {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Eight bytes at once, from any address (memcpy compiles to one load).
inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The high bit of each byte of the eight that is below 0x20, a quote or a backslash: a byte that
// a JSON string holds only as an escape. The classic "has a byte less than n" and "has a zero
// byte" tests: a borrow can mark a byte after a marked one, never one before it, so the first
// mark in memory order is exact (on a little-endian machine).
inline uint64_t escapableMarks(uint64_t w) {
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
          ((backslash - kOnes) & ~backslash)) &
         kHighs;
}

// How many bytes of a word come before its first marked one, given marks that are not all
// clear: all of them may be copied as they are. Where the first byte in memory is not the
// lowest, a borrow may have marked it falsely, so none is skipped there.
inline size_t unmarkedPrefix(uint64_t marks) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<size_t>(__builtin_ctzll(marks)) / 8;
#else
  (void)marks;
  return 0;
#endif
}

}  // namespace jsonText

// Quotes included: a control character takes six bytes ("\u0001"), or two for the five with a
// short escape, as do '"' and '\\'; every other byte (UTF-8 included) stays as it is. Eight
// bytes at a time where none needs an escape: answers near the limit are megabytes.
inline size_t jsonQuotedSize(std::string_view text) {
  size_t size = text.size() + 2;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      const uint64_t marks = jsonText::escapableMarks(jsonText::load8(p));
      if (marks == 0) {
        p += 8;
        continue;
      }
      p += jsonText::unmarkedPrefix(marks);
    }
    const auto c = static_cast<unsigned char>(*p++);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 1;
    } else if (c < 0x20) {
      size += 5;
    }
  }
  return size;
}

}  // namespace TalvixId
