/*
 * Overwrites the TLS settings of a server's SSL_CTX, taking the security level, TLS 1.3 suites,
 * groups and signature algorithms from the constants in http/TlsProfile.h.
 */
#include "testing/FixtureTls.h"

#include <openssl/err.h>

#include "http/TlsProfile.h"

namespace TalvixId::testing {

bool pinServerTls(SSL_CTX* context) {
  constexpr uint64_t kOptions = SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_MIDDLEBOX_COMPAT;
  // Setting options only adds bits, so all others are cleared first.
  SSL_CTX_clear_options(context, ~kOptions);
  SSL_CTX_set_options(context, kOptions);
  SSL_CTX_set_security_level(context, tls::kSecurityLevel);
  // Stops at the first refusal, leaving earlier settings applied.
  const bool pinned = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                      SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
                      SSL_CTX_set_cipher_list(context, OSSL_default_cipher_list()) == 1 &&
                      SSL_CTX_set_ciphersuites(context, tls::kTls13Suites) == 1 &&
                      SSL_CTX_set1_groups_list(context, tls::kGroups) == 1 &&
                      SSL_CTX_set1_sigalgs_list(context, tls::kSignatureAlgorithms) == 1;
  if (!pinned) ERR_clear_error();
  return pinned;
}

}  // namespace TalvixId::testing
