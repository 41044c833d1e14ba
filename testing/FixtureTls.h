// A test server's TLS, set whole, so that no policy of the host (its openssl.cnf, or a file that
// OPENSSL_CONF names) narrows or widens what the server accepts: TLS 1.2 and 1.3, OpenSSL's
// built-in suites, the library's groups and signature algorithms, security level 2, OpenSSL's
// default options. A fixture narrows it further where its test needs that.
#pragma once

#include <openssl/ssl.h>

namespace TalvixId::testing {

// False when OpenSSL refused a setting (its error queue cleared).
bool pinServerTls(SSL_CTX* context);

}  // namespace TalvixId::testing
