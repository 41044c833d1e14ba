// Sixteen bytes judged at once, for the walks over whole answers: the envelope's escaping and
// the check that a text reads the same in the VM's modified UTF-8. Each tells only where the
// bytes that pass as they are end; the caller looks at the byte there itself, so the vector and
// the word forms cannot differ in what is written.
//
// SSE2 is part of every x86-64 processor and NEON of every arm64 one; elsewhere (32-bit ARM,
// where NEON is optional) two 64-bit words stand in, at about twice the instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#endif

namespace TalvixId::text {

constexpr size_t kBlock = 16;

// Word-at-a-time helpers, also for the walks that go eight bytes a step (api/Json.cpp).
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Eight bytes at once, from any address (memcpy compiles to one load).
inline uint64_t load8(const void* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

namespace detail {

// The high bit of each byte below 0x20, of 0x80 or above, a quote or a backslash. A borrow can
// mark a byte after a marked one, never one before it: the first mark in memory order is exact.
inline uint64_t jsonCare(uint64_t w) {
  return (w | (w - kOnes * 0x20) | ((w ^ (kOnes * '"')) - kOnes) | ((w ^ (kOnes * '\\')) - kOnes)) &
         kHighs;
}
inline uint64_t nulOrHigh(uint64_t w) { return (((w - kOnes) & ~w) | w) & kHighs; }

}  // namespace detail

// How many of the 16 bytes at p come before the first that needs care inside a JSON string (a
// control character, a quote, a backslash, or a byte of 0x80 or above, whose sequence must be
// checked): 16 when none does.
inline size_t plainJsonPrefix(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed: the bytes of 0x80 and above are negative, so one comparison takes both ends.
  const __m128i care = _mm_or_si128(
      _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(care));
  return mask == 0 ? kBlock : static_cast<size_t>(__builtin_ctz(mask));
#elif defined(__aarch64__) && defined(__ARM_NEON)
  const uint8x16_t v = vld1q_u8(p);
  const uint8x16_t care =
      vorrq_u8(vcltq_s8(vreinterpretq_s8_u8(v), vdupq_n_s8(0x20)),
               vorrq_u8(vceqq_u8(v, vdupq_n_u8('"')), vceqq_u8(v, vdupq_n_u8('\\'))));
  // Four bits a byte, in memory order.
  const uint64_t mask =
      vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(care), 4)), 0);
  return mask == 0 ? kBlock : static_cast<size_t>(__builtin_ctzll(mask)) / 4;
#else
  for (size_t half = 0; half < kBlock; half += 8) {
    const uint64_t marks = detail::jsonCare(load8(p + half));
    if (marks == 0) continue;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A borrow only marks bytes after a marked one, so the first mark is exact.
    return half + static_cast<size_t>(__builtin_ctzll(marks)) / 8;
#else
    return half;  // the caller looks at the bytes from here on one by one
#endif
  }
  return kBlock;
#endif
}

// Whether the 16 bytes at p are ASCII with no NUL.
inline bool asciiNoNulBlock(const unsigned char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i care = _mm_or_si128(v, _mm_cmpeq_epi8(v, _mm_setzero_si128()));
  return _mm_movemask_epi8(care) == 0;
#elif defined(__aarch64__) && defined(__ARM_NEON)
  const uint8x16_t v = vld1q_u8(p);
  // Below 1 as a signed byte: NUL, and everything of 0x80 and above.
  return vmaxvq_u8(vcltq_s8(vreinterpretq_s8_u8(v), vdupq_n_s8(1))) == 0;
#else
  return (detail::nulOrHigh(load8(p)) | detail::nulOrHigh(load8(p + 8))) == 0;
#endif
}

// How many bytes from p on, in whole blocks, are ASCII with no NUL.
inline size_t asciiNoNulRun(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
  while (static_cast<size_t>(end - q) >= kBlock && asciiNoNulBlock(q)) q += kBlock;
  return static_cast<size_t>(q - p);
}

}  // namespace TalvixId::text
