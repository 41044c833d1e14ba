// What every handshake of the library offers, the same on every device and host whatever
// OpenSSL configuration it carries: a system policy (or an openssl.cnf that another part of the
// process loaded) could otherwise narrow the groups, suites and versions or raise the security
// level, and servers that other phones reach would fail here. The test servers start from the
// same lists, so that neither side of a loopback handshake borrows the host's policy.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>

namespace TalvixId::tls {

// Key exchange groups, most preferred first.
extern const char kGroups[];
// The TLS 1.3 suites; the TLS 1.2 ones are the transfer's cipher list.
extern const char kTls13Suites[];
extern const char kSignatureAlgorithms[];
// 112-bit keys at least: RSA and finite-field groups of 2048 bits, no SHA-1 signatures.
constexpr int kSecurityLevel = 2;

// Sets all of the above on a client context, TLS 1.2 to 1.3, and exactly the options that
// libcurl and OpenSSL choose by default; false when OpenSSL refused one of them.
bool pinClientProfile(SSL_CTX* context);

}  // namespace TalvixId::tls
