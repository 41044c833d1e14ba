// Hex encoding, the digest recipes, salted password checks, salts and the timestamp.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>

#include "crypto/Crypto.h"

namespace TalvixId {
namespace {

// Pins down the observable contract of the Crypto helpers: exact output text, which inputs give
// empty text or throw, and how evenly salts are spread. The recipe tests compare against
// Crypto::md5String instead of fixed digests, so they prove only what is concatenated and in which
// order. The password test builds its reference hash with hashPassword, and both salt tests share
// this 62-character alphabet.
const std::string kSaltAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

TEST(CryptoHex, LowerCaseTwoDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(Crypto::bytesToHex(bytes, 4), "000fa0ff");
  EXPECT_EQ(Crypto::bytesToHex(bytes, 0), "");
  // A null pointer gives empty text even with a non-zero length.
  EXPECT_EQ(Crypto::bytesToHex(nullptr, 4), "");

  unsigned char digest[16];
  // 17 is 0x11, so byte i has the hex digit i in both halves: 10 gives 170, or "aa".
  for (int i = 0; i < 16; ++i) digest[i] = static_cast<unsigned char>(i * 17);
  EXPECT_EQ(Crypto::digestToHex(digest), "00112233445566778899aabbccddeeff");
}

TEST(CryptoRecipes, DigestThePlainConcatenation) {
  // The width of long differs between 32-bit and 64-bit builds, and so does the decimal text that
  // gets digested.
  const std::string longMin = sizeof(long) == 8 ? "-9223372036854775808" : "-2147483648";
  struct Case {
    const char* name;
    std::string got;
    std::string digested;
  };
  const Case kCases[] = {
      {"device", Crypto::generateDeviceSignature("A1", "B2", 42), "A1B242"},
      {"device negative", Crypto::generateDeviceSignature("A1", "B2", -7), "A1B2-7"},
      {"device zero", Crypto::generateDeviceSignature("A1", "B2", 0), "A1B20"},
      {"device LONG_MIN", Crypto::generateDeviceSignature("A1", "B2", LONG_MIN), "A1B2" + longMin},
      {"request", Crypto::generateRequestSignature("a", "b", "c", "d"), "abcd"},
      {"request empty third", Crypto::generateRequestSignature("a", "b", "", "d"), "abd"},
      {"password first", Crypto::hashPassword("secret", "NaCl"), "secretNaCl"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, Crypto::md5String(c.digested));
    // Rules out two empty strings passing as equal.
    EXPECT_EQ(c.got.size(), 32u);
  }
}

TEST(CryptoRecipes, MissingPartGivesEmptyText) {
  // An empty third part of a request signature is absent here because it is accepted: the table
  // above expects "abd" for it.
  const std::string kResults[] = {
      Crypto::generateDeviceSignature("", "B2", 42),
      Crypto::generateDeviceSignature("A1", "", -7),
      Crypto::generateRequestSignature("", "b", "c", "d"),
      Crypto::generateRequestSignature("a", "", "c", "d"),
      Crypto::generateRequestSignature("a", "b", "c", ""),
      Crypto::hashPassword("", "NaCl"),
      Crypto::hashPassword("secret", ""),
  };
  for (const std::string& result : kResults) EXPECT_EQ(result, "");
}

TEST(CryptoPassword, AcceptsOnlyTheExactLowerCaseHash) {
  const std::string hash = Crypto::hashPassword("secret", "NaCl");
  // Stops the test here on an empty hash, since back() below needs at least one character.
  ASSERT_EQ(hash.size(), 32u);
  EXPECT_TRUE(Crypto::verifyPassword("secret", "NaCl", hash));

  std::string upper = hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, hash);  // the digest has letters in it
  std::string lastChanged = hash;
  // Picks a different character that is still a lower-case hex digit, so only the comparison of
  // the last position can reject it.
  lastChanged.back() = lastChanged.back() == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string password, salt, expected;
  };
  const Case kRejected[] = {
      {"upper case", "secret", "NaCl", upper},
      {"last character differs", "secret", "NaCl", lastChanged},
      {"one character short", "secret", "NaCl", hash.substr(0, 31)},
      {"one character long", "secret", "NaCl", hash + "0"},
      {"wrong password", "Secret", "NaCl", hash},
      {"salt and password swapped", "NaCl", "secret", hash},
      {"empty password", "", "NaCl", hash},
      {"empty salt", "secret", "", hash},
      {"empty hash", "secret", "NaCl", ""},
  };
  for (const Case& c : kRejected) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Crypto::verifyPassword(c.password, c.salt, c.expected));
  }
}

TEST(CryptoSalt, LengthAndEmptyAndNegative) {
  const std::string salt = Crypto::generateSalt(16);
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_EQ(salt.find_first_not_of(kSaltAlphabet), std::string::npos) << salt;
  EXPECT_NE(Crypto::generateSalt(16), salt);  // 62^-16: never equal in practice
  EXPECT_EQ(Crypto::generateSalt(0), "");
  EXPECT_THROW(Crypto::generateSalt(-1), std::length_error);
}

// 248,000 characters: each of the 62 is expected 4,000 times (standard deviation about 63). A
// plain modulo of random bytes would give a-h about 4,840 each; the bounds sit more than six
// deviations from the mean, so a fair source does not trip them.
TEST(CryptoSalt, EveryCharacterAboutEquallyOften) {
  const int kPerCharacter = 4000;
  const std::string salt = Crypto::generateSalt(62 * kPerCharacter);
  ASSERT_EQ(salt.size(), size_t(62 * kPerCharacter));

  std::map<char, int> counts;
  for (char ch : salt) ++counts[ch];
  // The loop below visits only characters that occurred, so one that never came up would go
  // unnoticed without this count.
  ASSERT_EQ(counts.size(), 62u);
  for (const auto& [ch, count] : counts) {
    SCOPED_TRACE(::testing::Message() << "character " << ch);
    EXPECT_NE(kSaltAlphabet.find(ch), std::string::npos);
    EXPECT_GT(count, kPerCharacter - 400);
    // This is the bound a plain modulo trips: 256 = 4 * 62 + 8, so eight characters get 5/256 of
    // the draws (about 4,844) and the others 4/256 (3,875, still inside both bounds).
    EXPECT_LT(count, kPerCharacter + 400);
  }
}

TEST(CryptoTimestamp, WholeSecondsNow) {
  const int64_t before = std::time(nullptr);
  const int64_t now = Crypto::getCurrentTimestamp();
  const int64_t after = std::time(nullptr);
  // Ten digits means seconds; milliseconds would have thirteen.
  EXPECT_EQ(std::to_string(now).size(), 10u);
  // One second of slack on either side allows for two clock readings that disagree around the turn
  // of a second.
  EXPECT_GE(now, before - 1);
  EXPECT_LE(now, after + 1);
}

}  // namespace
}  // namespace TalvixId
