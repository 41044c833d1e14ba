// Root certificates of the platform, for TLS back ends that do not find them on their own.
#pragma once

#include <string>

namespace TalvixId {

// Every file of `dir` (PEM text), in name order, joined into one bundle; "" when the directory
// cannot be opened or read to its end, or holds no readable file.
std::string joinPemDirectory(const std::string& dir);

// Android: the first of the system's certificate directories that yields a bundle.
// Elsewhere "": libcurl's own default trust store already knows the system's roots.
std::string platformRootCertificates();

}  // namespace TalvixId
