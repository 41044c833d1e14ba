#include "crypto/Crypto.h"

#include <chrono>
#include <cstddef>
#include <limits>
#include <random>

#include "crypto/md5.h"

namespace TalvixId {
namespace {

const char kSaltAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr unsigned kSaltAlphabetSize = sizeof kSaltAlphabet - 1;  // 62

// Bytes at or above the largest multiple of the alphabet size are thrown away, so that the
// remaining ones map onto every character equally often (a plain modulo would favour a-h).
constexpr unsigned kUnbiasedByteLimit = 256 / kSaltAlphabetSize * kSaltAlphabetSize;  // 248

std::string md5Hex(const unsigned char* data, size_t length) {
  MD5Context context;
  MD5Init(&context);
  // MD5Update counts in 32 bits; larger inputs go in several pieces to keep the digest right.
  constexpr size_t kMaxPiece = std::numeric_limits<uint32_t>::max();
  while (length > 0) {
    uint32_t piece = static_cast<uint32_t>(length < kMaxPiece ? length : kMaxPiece);
    MD5Update(&context, data, piece);
    data += piece;
    length -= piece;
  }
  unsigned char digest[16];
  MD5Final(digest, &context);
  return Crypto::digestToHex(digest);
}

}  // namespace

std::string Crypto::digestToHex(const unsigned char* digest) { return bytesToHex(digest, 16); }

std::string Crypto::bytesToHex(const unsigned char* data, uint32_t length) {
  if (data == nullptr || length == 0) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(size_t(length) * 2, '\0');
  for (uint32_t i = 0; i < length; ++i) {
    hex[2 * size_t(i)] = kDigits[data[i] >> 4];
    hex[2 * size_t(i) + 1] = kDigits[data[i] & 0x0f];
  }
  return hex;
}

std::string Crypto::md5String(const std::string& input) {
  if (input.empty()) return "";
  return md5Hex(reinterpret_cast<const unsigned char*>(input.data()), input.size());
}

std::string Crypto::md5Data(const unsigned char* data, uint32_t length) {
  if (data == nullptr || length == 0) return "";
  return md5Hex(data, length);
}

std::string Crypto::generateDeviceSignature(const std::string& first, const std::string& second,
                                            long number) {
  if (first.empty() || second.empty()) return "";
  return md5String(first + second + std::to_string(number));
}

std::string Crypto::generateRequestSignature(const std::string& first, const std::string& second,
                                             const std::string& third, const std::string& fourth) {
  if (first.empty() || second.empty() || fourth.empty()) return "";
  return md5String(first + second + third + fourth);
}

std::string Crypto::hashPassword(const std::string& password, const std::string& salt) {
  if (password.empty() || salt.empty()) return "";
  return md5String(password + salt);
}

bool Crypto::verifyPassword(const std::string& password, const std::string& salt,
                            const std::string& expectedHash) {
  if (password.empty() || salt.empty() || expectedHash.empty()) return false;
  const std::string computed = hashPassword(password, salt);
  // Every byte of the expected hash is looked at whatever differs, so the time taken tells an
  // attacker nothing about how long a prefix of a guessed hash was right.
  unsigned difference = computed.size() == expectedHash.size() ? 0 : 1;
  for (size_t i = 0; i < expectedHash.size(); ++i) {
    unsigned char mine = i < computed.size() ? static_cast<unsigned char>(computed[i]) : 0;
    difference |= mine ^ static_cast<unsigned char>(expectedHash[i]);
  }
  return difference == 0;
}

std::string Crypto::generateSalt(int length) {
  std::random_device device("/dev/urandom");
  std::string salt;
  salt.reserve(static_cast<size_t>(length));  // a negative length throws std::length_error here
  while (salt.size() < static_cast<size_t>(length)) {
    uint32_t word = device();
    for (int i = 0; i < 4 && salt.size() < static_cast<size_t>(length); ++i, word >>= 8) {
      unsigned byte = word & 0xff;
      if (byte < kUnbiasedByteLimit) salt.push_back(kSaltAlphabet[byte % kSaltAlphabetSize]);
    }
  }
  return salt;
}

int64_t Crypto::getCurrentTimestamp() {
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count() / 1000000;
}

}  // namespace TalvixId
