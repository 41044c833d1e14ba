// Values fixed per build flavour: the six deployment hosts and, for a local-development build,
// the CA bundle its loopback hosts are signed with. Defined in Deployment.cpp, which each
// flavour of the shared library compiles with its own definitions.
#pragma once

namespace TalvixId::deployment {

extern const char* const kProAuthHost;
extern const char* const kProApiHost;
extern const char* const kStagingAuthHost;
extern const char* const kStagingApiHost;
extern const char* const kDevAuthHost;
extern const char* const kDevApiHost;
extern const char* const kCaBundleFile;  // "" means the platform's roots

}  // namespace TalvixId::deployment
