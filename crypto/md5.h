/* MD5 (RFC 1321) with the classic three-call interface.
 *
 * A context serves one computation: MD5Init, any number of MD5Update calls, then one MD5Final,
 * which writes the digest and zeroes the whole context. A context must be initialised again
 * before it is reused. The functions have C linkage and are exported from the shared library.
 */
#ifndef TALVIXID_CRYPTO_MD5_H
#define TALVIXID_CRYPTO_MD5_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MD5Context {
  uint32_t state[4];        /* chaining values A, B, C, D */
  uint32_t count[2];        /* message length in bits, modulo 2^64, low word first */
  unsigned char buffer[64]; /* input not yet processed */
} MD5Context;

/* The library builds with hidden visibility; these three are part of its exported interface. */
#if defined(__GNUC__)
#define TALVIXID_MD5_EXPORT __attribute__((visibility("default")))
#else
#define TALVIXID_MD5_EXPORT
#endif

TALVIXID_MD5_EXPORT void MD5Init(MD5Context* context);
TALVIXID_MD5_EXPORT void MD5Update(MD5Context* context, const unsigned char* input,
                                   uint32_t length);
TALVIXID_MD5_EXPORT void MD5Final(unsigned char digest[16], MD5Context* context);

#ifdef __cplusplus
}
#endif

#endif /* TALVIXID_CRYPTO_MD5_H */
