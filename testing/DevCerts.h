// Development certificates for loopback servers: a CA and a server certificate for localhost,
// 127.0.0.1, 127.0.0.2 and 127.0.0.3, generated with fresh keys. Keys are never committed.
#pragma once

#include <string>

namespace TalvixId::testing {

struct DevCertificates {
  std::string caPem;
  std::string serverCertPem;  // a test server sends any certificate after the first as its chain
  std::string serverKeyPem;
  std::string intermediatePem;  // the CA between root and server, when there is one
};

// What the server certificate says, so that tests can get each part wrong.
struct LeafOptions {
  std::string commonName = "localhost";
  std::string names = "DNS:localhost,IP:127.0.0.1,IP:127.0.0.2,IP:127.0.0.3";  // "": no names
  long validFromSeconds = -24L * 60 * 60;                                      // from now
  long validToSeconds = 2L * 365 * 24 * 60 * 60;
  bool viaIntermediate = false;  // issued by an intermediate CA under the root (serverCertPem
                                 // then holds the server certificate alone)
};

// Fresh CA and server certificate in memory.
DevCertificates generateDevCertificates(const LeafOptions& leaf = {});

// The files ca.pem, server.pem and server.key in `dir`, created (atomically, so concurrent
// first users agree) when absent and read otherwise. Throws std::runtime_error on failure.
DevCertificates ensureDevCertificates(const std::string& dir);

}  // namespace TalvixId::testing
