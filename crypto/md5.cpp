// MD5 as RFC 1321 describes it, written for clarity first and speed second: the block transform
// is fully unrolled and reads its words straight from the caller's input when no partial block
// is buffered, so long messages are never copied.
#include "crypto/md5.h"

#include <cstddef>
#include <cstring>

namespace {

// Needs n between 1 and 31, since a shift by 32 would be undefined; the step constants run from 4
// to 23.
inline uint32_t rotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Message words are little-endian whatever the host's byte order.
inline uint32_t loadLittleEndian(const unsigned char* p) {
  // Each byte is widened before its shift, because a plain int would take a high p[3] into its
  // sign bit. Bytes 78 56 34 12 load as 0x12345678.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void storeLittleEndian(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// A bitwise choice without a branch: where x has a 1 the result takes y's bit, otherwise z's.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
// The same choice with z as the selector: x's bit where z is 1, y's where it is 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }

// One step of a round: a = b + ((a + round(b, c, d) + x + t) <<< s).
template <uint32_t (*Round)(uint32_t, uint32_t, uint32_t)>
inline void step(uint32_t& a, uint32_t b, uint32_t c, uint32_t d, uint32_t x, int s, uint32_t t) {
  // The sums wrap modulo 2^32 by design, and b is added only after the rotation.
  a = rotateLeft(a + Round(b, c, d) + x + t, s) + b;
}

// Folds one 64-byte block into the state. The block needs no alignment, as its words are assembled
// byte by byte.
void transform(uint32_t state[4], const unsigned char block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = loadLittleEndian(block + 4 * i);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  // The variables trade places instead of their values: each step overwrites its first argument,
  // and the order is back at a, b, c, d after four steps.
  step<F>(a, b, c, d, x[0], 7, 0xd76aa478);
  step<F>(d, a, b, c, x[1], 12, 0xe8c7b756);
  step<F>(c, d, a, b, x[2], 17, 0x242070db);
  step<F>(b, c, d, a, x[3], 22, 0xc1bdceee);
  step<F>(a, b, c, d, x[4], 7, 0xf57c0faf);
  step<F>(d, a, b, c, x[5], 12, 0x4787c62a);
  step<F>(c, d, a, b, x[6], 17, 0xa8304613);
  step<F>(b, c, d, a, x[7], 22, 0xfd469501);
  step<F>(a, b, c, d, x[8], 7, 0x698098d8);
  step<F>(d, a, b, c, x[9], 12, 0x8b44f7af);
  step<F>(c, d, a, b, x[10], 17, 0xffff5bb1);
  step<F>(b, c, d, a, x[11], 22, 0x895cd7be);
  step<F>(a, b, c, d, x[12], 7, 0x6b901122);
  step<F>(d, a, b, c, x[13], 12, 0xfd987193);
  step<F>(c, d, a, b, x[14], 17, 0xa679438e);
  step<F>(b, c, d, a, x[15], 22, 0x49b40821);

  // The word index now advances by 5 modulo 16 from 1: 1, 6, 11, 0 and so on.
  step<G>(a, b, c, d, x[1], 5, 0xf61e2562);
  step<G>(d, a, b, c, x[6], 9, 0xc040b340);
  step<G>(c, d, a, b, x[11], 14, 0x265e5a51);
  step<G>(b, c, d, a, x[0], 20, 0xe9b6c7aa);
  step<G>(a, b, c, d, x[5], 5, 0xd62f105d);
  step<G>(d, a, b, c, x[10], 9, 0x02441453);
  step<G>(c, d, a, b, x[15], 14, 0xd8a1e681);
  step<G>(b, c, d, a, x[4], 20, 0xe7d3fbc8);
  step<G>(a, b, c, d, x[9], 5, 0x21e1cde6);
  step<G>(d, a, b, c, x[14], 9, 0xc33707d6);
  step<G>(c, d, a, b, x[3], 14, 0xf4d50d87);
  step<G>(b, c, d, a, x[8], 20, 0x455a14ed);
  step<G>(a, b, c, d, x[13], 5, 0xa9e3e905);
  step<G>(d, a, b, c, x[2], 9, 0xfcefa3f8);
  step<G>(c, d, a, b, x[7], 14, 0x676f02d9);
  step<G>(b, c, d, a, x[12], 20, 0x8d2a4c8a);

  // Here the index starts at 5 and advances by 3 modulo 16.
  step<H>(a, b, c, d, x[5], 4, 0xfffa3942);
  step<H>(d, a, b, c, x[8], 11, 0x8771f681);
  step<H>(c, d, a, b, x[11], 16, 0x6d9d6122);
  step<H>(b, c, d, a, x[14], 23, 0xfde5380c);
  step<H>(a, b, c, d, x[1], 4, 0xa4beea44);
  step<H>(d, a, b, c, x[4], 11, 0x4bdecfa9);
  step<H>(c, d, a, b, x[7], 16, 0xf6bb4b60);
  step<H>(b, c, d, a, x[10], 23, 0xbebfbc70);
  step<H>(a, b, c, d, x[13], 4, 0x289b7ec6);
  step<H>(d, a, b, c, x[0], 11, 0xeaa127fa);
  step<H>(c, d, a, b, x[3], 16, 0xd4ef3085);
  step<H>(b, c, d, a, x[6], 23, 0x04881d05);
  step<H>(a, b, c, d, x[9], 4, 0xd9d4d039);
  step<H>(d, a, b, c, x[12], 11, 0xe6db99e5);
  step<H>(c, d, a, b, x[15], 16, 0x1fa27cf8);
  step<H>(b, c, d, a, x[2], 23, 0xc4ac5665);

  // The last round starts at 0 and advances by 7 modulo 16.
  step<I>(a, b, c, d, x[0], 6, 0xf4292244);
  step<I>(d, a, b, c, x[7], 10, 0x432aff97);
  step<I>(c, d, a, b, x[14], 15, 0xab9423a7);
  step<I>(b, c, d, a, x[5], 21, 0xfc93a039);
  step<I>(a, b, c, d, x[12], 6, 0x655b59c3);
  step<I>(d, a, b, c, x[3], 10, 0x8f0ccc92);
  step<I>(c, d, a, b, x[10], 15, 0xffeff47d);
  step<I>(b, c, d, a, x[1], 21, 0x85845dd1);
  step<I>(a, b, c, d, x[8], 6, 0x6fa87e4f);
  step<I>(d, a, b, c, x[15], 10, 0xfe2ce6e0);
  step<I>(c, d, a, b, x[6], 15, 0xa3014314);
  step<I>(b, c, d, a, x[13], 21, 0x4e0811a1);
  step<I>(a, b, c, d, x[4], 6, 0xf7537e82);
  step<I>(d, a, b, c, x[11], 10, 0xbd3af235);
  step<I>(c, d, a, b, x[2], 15, 0x2ad7d2bb);
  step<I>(b, c, d, a, x[9], 21, 0xeb86d391);

  // Adding to the old state, not replacing it, chains each block to those before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// A plain memset of a context that is never read again is a dead store the optimiser may drop;
// writing through a volatile pointer keeps it.
void wipe(void* p, size_t n) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
  while (n--) *bytes++ = 0;
}

}  // namespace

extern "C" {

// The buffer can stay unset: a zero count marks it as empty, so it is written before it is read.
void MD5Init(MD5Context* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
}

void MD5Update(MD5Context* context, const unsigned char* input, uint32_t length) {
  if (length == 0) return;  // input may then be null; memcpy must not see it

  // The count is in bits. After 100 bytes it is 800, and 800 >> 3 = 100, & 63 leaves 36 bytes
  // waiting.
  uint32_t buffered = (context->count[0] >> 3) & 63;
  uint32_t bitsLow = context->count[0] + (length << 3);
  // A sum smaller than its operand has wrapped, so one is carried into the high word.
  if (bitsLow < context->count[0]) ++context->count[1];
  context->count[0] = bitsLow;
  // These are the three bits that length << 3 pushed out: a length of 0x20000000 adds 0 to the low
  // word and 1 here.
  context->count[1] += length >> 29;

  if (buffered != 0) {
    uint32_t room = 64 - buffered;
    if (length < room) {
      std::memcpy(context->buffer + buffered, input, length);
      return;
    }
    std::memcpy(context->buffer + buffered, input, room);
    transform(context->state, context->buffer);
    input += room;
    length -= room;
  }
  // The buffer holds nothing pending here, so whole blocks skip it and only the tail is stored for
  // the next call.
  for (; length >= 64; input += 64, length -= 64) transform(context->state, input);
  if (length != 0) std::memcpy(context->buffer, input, length);
}

void MD5Final(unsigned char digest[16], MD5Context* context) {
  unsigned char bits[8];
  // The length is saved first because the padding also goes through MD5Update, which advances the
  // count.
  storeLittleEndian(bits, context->count[0]);
  storeLittleEndian(bits + 4, context->count[1]);

  // One 0x80 byte, then zeros up to 56 bytes modulo 64, then the saved length.
  static const unsigned char kPadding[64] = {0x80};
  uint32_t buffered = (context->count[0] >> 3) & 63;
  // Gives 1 to 64 bytes, so the 0x80 always fits. With 3 buffered it is 53; with 60 it is 60,
  // which spills into a second block and ends at 120, leaving 8 for the length.
  uint32_t padLength = buffered < 56 ? 56 - buffered : 120 - buffered;
  MD5Update(context, kPadding, padLength);
  MD5Update(context, bits, 8);

  for (int i = 0; i < 4; ++i) storeLittleEndian(digest + 4 * i, context->state[i]);
  // The context must go through MD5Init again before reuse, as zeros are not the starting state.
  wipe(context, sizeof *context);
}

}  // extern "C"
