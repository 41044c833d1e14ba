// Development certificates for loopback servers: a CA and a server certificate for localhost,
// 127.0.0.1, 127.0.0.2 and 127.0.0.3, generated with fresh keys. Keys are never committed.
#pragma once

#include <string>

namespace TalvixId::testing {

struct DevCertificates {
  std::string caPem;
  std::string serverCertPem;
  std::string serverKeyPem;
};

// Fresh CA and server certificate in memory.
DevCertificates generateDevCertificates();

// The files ca.pem, server.pem and server.key in `dir`, created (atomically, so concurrent
// first users agree) when absent and read otherwise. Throws std::runtime_error on failure.
DevCertificates ensureDevCertificates(const std::string& dir);

}  // namespace TalvixId::testing
