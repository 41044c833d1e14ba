// Where this build's identity service lives and which roots its client trusts: the one place
// that decides both. Each flavour of the shared library links one implementation:
// Deployment.cpp (production: constants, the platform's roots) or LocalDeployment.cpp (local
// development: loopback hosts and a CA read from the environment at run time).
//
// The base URLs are built from hostsFor() during static initialisation, so no implementation
// may rely on other static objects.
#pragma once

#include <string>

#include "api/APIConstants.h"

namespace TalvixId {

class HttpClient;

namespace deployment {

struct Hosts {
  std::string auth;  // the SSO base's host, "name" or "name:port"
  std::string api;   // the gateway base's host
};

// Production's hosts for anything that is neither staging nor dev.
Hosts hostsFor(Environment env);

// Gives a new client the roots this deployment's servers chain to.
void trustRoots(HttpClient& client);

}  // namespace deployment
}  // namespace TalvixId
