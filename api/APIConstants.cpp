#include "api/APIConstants.h"

#include "api/Deployment.h"

namespace TalvixId {

namespace {

const char kSsoPath[] = "/realms/talvixgame/protocol/openid-connect/";
const char kGatewayPath[] = "/user.api/";

// Allocated once and deliberately never freed (see the header).
const std::string& httpsUrl(const std::string& host, const char* path) {
  return *new std::string("https://" + host + path);
}

// Production for anything that is neither staging nor dev.
template <typename T>
const T& forEnvironment(Environment env, const T& pro, const T& staging, const T& dev) {
  if (env == STAGING) return staging;
  if (env == DEV) return dev;
  return pro;
}

}  // namespace

// The deployment unit relies on no static object, so asking it here during dynamic
// initialisation is safe whatever the order of translation units.
const std::string& APIConstants::PRO_BASE_URL_AUTH =
    httpsUrl(deployment::hostsFor(PRO).auth, kSsoPath);
const std::string& APIConstants::PRO_BASE_URL_API =
    httpsUrl(deployment::hostsFor(PRO).api, kGatewayPath);
const std::string& APIConstants::STAGING_BASE_URL_AUTH =
    httpsUrl(deployment::hostsFor(STAGING).auth, kSsoPath);
const std::string& APIConstants::STAGING_BASE_URL_API =
    httpsUrl(deployment::hostsFor(STAGING).api, kGatewayPath);
const std::string& APIConstants::DEV_BASE_URL_AUTH =
    httpsUrl(deployment::hostsFor(DEV).auth, kSsoPath);
const std::string& APIConstants::DEV_BASE_URL_API =
    httpsUrl(deployment::hostsFor(DEV).api, kGatewayPath);

std::string APIConstants::getBaseUrlAuth(Environment env) {
  return forEnvironment(env, PRO_BASE_URL_AUTH, STAGING_BASE_URL_AUTH, DEV_BASE_URL_AUTH);
}

std::string APIConstants::getBaseUrlAPI(Environment env) {
  return forEnvironment(env, PRO_BASE_URL_API, STAGING_BASE_URL_API, DEV_BASE_URL_API);
}

// Exact and case-sensitive; anything unrecognised is production.
Environment APIConstants::stringToEnvironment(const std::string& text) {
  if (text == "staging") return STAGING;
  if (text == "dev") return DEV;
  return PRO;
}

std::string APIConstants::environmentToString(Environment env) {
  return forEnvironment<const char*>(env, "pro", "staging", "dev");
}

}  // namespace TalvixId
