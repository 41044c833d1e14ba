// The production deployment: fixed hosts, and the platform's roots, which every HttpClient
// loads when it is made. Nothing here reads the environment.
#include "api/Deployment.h"

namespace TalvixId::deployment {

Hosts hostsFor(Environment env) {
  switch (env) {
    case STAGING:
      return {"sso-staging.talvix.vn", "gateway-staging.talvix.vn"};
    case DEV:
      return {"sso-dev.talvix.vn", "gateway-dev.talvix.vn"};
    default:
      return {"sso.talvix.vn", "gateway.talvix.vn"};
  }
}

void trustRoots(HttpClient& /*client*/) {}

}  // namespace TalvixId::deployment
