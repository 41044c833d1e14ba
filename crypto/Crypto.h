// MD5-based helpers: hexadecimal digests, signature recipes, salted password hashes, salts and
// the current time. Nothing inside the library calls them; they are offered to the host app.
//
// Unusable input gives an empty result ("" or false), never an exception. Every member is
// stateless and safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>

namespace TalvixId {

class Crypto {
 public:
  Crypto() = delete;

  // Two lower-case hex digits per byte, high nibble first. `digest` must hold 16 bytes.
  static std::string digestToHex(const unsigned char* digest);
  // "" when `data` is null or `length` is 0.
  static std::string bytesToHex(const unsigned char* data, uint32_t length);

  // MD5 as 32 lower-case hex characters. Empty input gives "", not the digest of nothing.
  static std::string md5String(const std::string& input);
  static std::string md5Data(const unsigned char* data, uint32_t length);

  // MD5 of the plain concatenations first + second + decimal(number) and
  // first + second + third + fourth; "" when a required part is empty (`third` may be).
  static std::string generateDeviceSignature(const std::string& first, const std::string& second,
                                             long number);
  static std::string generateRequestSignature(const std::string& first, const std::string& second,
                                              const std::string& third, const std::string& fourth);

  // MD5 of password + salt; "" when either is empty.
  static std::string hashPassword(const std::string& password, const std::string& salt);
  // True when hashPassword(password, salt) equals `expectedHash` byte for byte (so an upper-case
  // hash never matches). False when any argument is empty. Takes the same time wherever the
  // first difference lies.
  static bool verifyPassword(const std::string& password, const std::string& salt,
                             const std::string& expectedHash);

  // `length` characters drawn uniformly from [a-zA-Z0-9] out of the system's random source.
  // Throws std::length_error for a negative length, and the standard library's
  // std::runtime_error family when the random source cannot be opened or read.
  static std::string generateSalt(int length);

  // Whole seconds since the Unix epoch.
  static int64_t getCurrentTimestamp();
};

}  // namespace TalvixId
