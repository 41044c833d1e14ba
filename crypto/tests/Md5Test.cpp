// The MD5 functions and the digest helpers on top of them, checked against RFC 1321's vectors
// and, over many lengths and ways of splitting the input, against OpenSSL's MD5.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/md5.h"

namespace TalvixId {
namespace {

using Digest = std::array<unsigned char, 16>;

Digest openSslMd5(const unsigned char* data, size_t length) {
  Digest digest{};
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data, length, digest.data(), &size, EVP_md5(), nullptr), 1);
  EXPECT_EQ(size, 16u);
  return digest;
}

// Feeds `data` through MD5Update in the given chunk sizes (which must add up to its length).
Digest ourMd5(const unsigned char* data, const std::vector<uint32_t>& chunks) {
  MD5Context context;
  MD5Init(&context);
  for (uint32_t chunk : chunks) {
    MD5Update(&context, data, chunk);
    data += chunk;
  }
  Digest digest{};
  MD5Final(digest.data(), &context);
  return digest;
}

TEST(Md5, Rfc1321Vectors) {
  struct Case {
    const char* input;
    const char* want;
  };
  const Case kCases[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(TalvixId::Crypto::md5String(c.input), c.want);
    EXPECT_EQ(TalvixId::Crypto::md5Data(reinterpret_cast<const unsigned char*>(c.input),
                                        uint32_t(std::strlen(c.input))),
              c.want);
  }
}

TEST(Md5, EmptyMessageThroughTheThreeCalls) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, nullptr, 0);
  unsigned char digest[16];
  MD5Final(digest, &context);
  EXPECT_EQ(TalvixId::Crypto::digestToHex(digest), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, EmptyInputGivesEmptyTextNotTheDigestOfNothing) {
  const unsigned char byte = 'a';
  EXPECT_EQ(TalvixId::Crypto::md5String(""), "");
  EXPECT_EQ(TalvixId::Crypto::md5Data(nullptr, 0), "");
  EXPECT_EQ(TalvixId::Crypto::md5Data(nullptr, 5), "");
  EXPECT_EQ(TalvixId::Crypto::md5Data(&byte, 0), "");
}

TEST(Md5, EmbeddedZeroBytesAreDigested) {
  const std::string text("a\0b", 3);
  const Digest want = openSslMd5(reinterpret_cast<const unsigned char*>(text.data()), 3);
  EXPECT_EQ(TalvixId::Crypto::md5String(text), TalvixId::Crypto::digestToHex(want.data()));
}

// Lengths around the padding limits (55/56 bytes: the length still fits or spills into a second
// block) and around block edges, then random ones; each fed whole and in random chunks.
TEST(Md5, MatchesOpenSslOverLengthsAndSplits) {
  const unsigned kSeed = 20261220;
  std::mt19937 random(kSeed);
  SCOPED_TRACE(::testing::Message() << "seed " << kSeed);

  std::vector<unsigned char> data(4096);
  for (unsigned char& b : data) b = static_cast<unsigned char>(random());

  std::vector<uint32_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 4096};
  std::uniform_int_distribution<uint32_t> anyLength(0, 4096);
  for (int i = 0; i < 300; ++i) lengths.push_back(anyLength(random));

  for (uint32_t length : lengths) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    const Digest want = openSslMd5(data.data(), length);
    EXPECT_EQ(ourMd5(data.data(), {length}), want);

    // Chunks of 0..130 bytes, so some stay inside one block and others straddle several.
    std::vector<uint32_t> chunks;
    std::uniform_int_distribution<uint32_t> chunkSize(0, 130);
    for (uint32_t left = length; left > 0;) {
      uint32_t chunk = std::min(chunkSize(random), left);
      chunks.push_back(chunk);
      left -= chunk;
    }
    EXPECT_EQ(ourMd5(data.data(), chunks), want);

    if (length > 0) {
      EXPECT_EQ(TalvixId::Crypto::md5Data(data.data(), length),
                TalvixId::Crypto::digestToHex(want.data()));
    }
  }
}

TEST(Md5, FinalZeroesTheWholeContext) {
  const std::vector<unsigned char> data(200, 0x5a);
  for (uint32_t length : {0u, 3u, 64u, 100u, 200u}) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    MD5Context context;
    std::memset(&context, 0xa5, sizeof context);  // MD5Init leaves the buffer as it was
    MD5Init(&context);
    MD5Update(&context, data.data(), length);
    unsigned char digest[16];
    MD5Final(digest, &context);

    const auto* bytes = reinterpret_cast<const unsigned char*>(&context);
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof context, [](unsigned char b) { return b == 0; }));
  }
}

TEST(Md5, BitCountCarriesIntoTheHighWord) {
  const unsigned char block[64] = {};
  MD5Context context;
  MD5Init(&context);
  context.count[0] = 0xfffffe00u;  // 2^32 - 512 bits seen so far, no partial block
  MD5Update(&context, block, 64);  // 512 more
  EXPECT_EQ(context.count[0], 0u);
  EXPECT_EQ(context.count[1], 1u);
}

}  // namespace
}  // namespace TalvixId
