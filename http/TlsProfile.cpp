#include "http/TlsProfile.h"

namespace TalvixId::tls {

#if OPENSSL_VERSION_NUMBER >= 0x30500000L
// OpenSSL 3.5's own default: the hybrid post-quantum group first, with a key share for it and
// one for X25519, so that a server with either answers in one round trip. "?" skips a group that
// this build of OpenSSL lacks.
const char kGroups[] =
    "?*X25519MLKEM768 / ?*X25519:?secp256r1 / ?X448:?secp384r1:?secp521r1 / ?ffdhe2048:?ffdhe3072";
#else
const char kGroups[] = "X25519:P-256:X448:P-384:P-521:ffdhe2048:ffdhe3072";
#endif

const char kTls13Suites[] =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

// What public certificates are signed with; no SHA-1 or SHA-224.
const char kSignatureAlgorithms[] =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:ed25519:ed448:rsa_pss_pss_sha256:rsa_pss_pss_sha384:"
    "rsa_pss_pss_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:RSA+SHA256:"
    "RSA+SHA384:RSA+SHA512";

namespace {
// libcurl's work-arounds, session ids rather than TLS 1.2 tickets and no compression, with the
// TLS 1.3 middlebox compatibility OpenSSL starts with; nothing that a configuration's "Options"
// line added or took away.
constexpr uint64_t kClientOptions =
    SSL_OP_ALL | SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_ENABLE_MIDDLEBOX_COMPAT;
}  // namespace

bool pinClientProfile(SSL_CTX* context) {
  SSL_CTX_clear_options(context, ~kClientOptions);
  SSL_CTX_set_options(context, kClientOptions);
  SSL_CTX_set_security_level(context, kSecurityLevel);
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
         SSL_CTX_set_ciphersuites(context, kTls13Suites) == 1 &&
         SSL_CTX_set1_groups_list(context, kGroups) == 1 &&
         SSL_CTX_set1_sigalgs_list(context, kSignatureAlgorithms) == 1;
}

}  // namespace TalvixId::tls
