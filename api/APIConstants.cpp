#include "api/APIConstants.h"

#include "api/Deployment.h"

namespace TalvixId {

namespace {

const char kSsoPath[] = "/realms/talvixgame/protocol/openid-connect/";
const char kGatewayPath[] = "/user.api/";

std::string httpsUrl(const char* host, const char* path) {
  return std::string("https://") + host + path;
}

}  // namespace

// The deployment hosts are constant-initialised, so reading them here during dynamic
// initialisation is safe whatever the order of translation units.
const std::string APIConstants::PRO_BASE_URL_AUTH = httpsUrl(deployment::kProAuthHost, kSsoPath);
const std::string APIConstants::PRO_BASE_URL_API = httpsUrl(deployment::kProApiHost, kGatewayPath);
const std::string APIConstants::STAGING_BASE_URL_AUTH =
    httpsUrl(deployment::kStagingAuthHost, kSsoPath);
const std::string APIConstants::STAGING_BASE_URL_API =
    httpsUrl(deployment::kStagingApiHost, kGatewayPath);
const std::string APIConstants::DEV_BASE_URL_AUTH = httpsUrl(deployment::kDevAuthHost, kSsoPath);
const std::string APIConstants::DEV_BASE_URL_API = httpsUrl(deployment::kDevApiHost, kGatewayPath);

std::string APIConstants::getBaseUrlAuth(Environment env) {
  switch (env) {
    case DEV:
      return DEV_BASE_URL_AUTH;
    case STAGING:
      return STAGING_BASE_URL_AUTH;
    default:
      return PRO_BASE_URL_AUTH;
  }
}

std::string APIConstants::getBaseUrlAPI(Environment env) {
  switch (env) {
    case DEV:
      return DEV_BASE_URL_API;
    case STAGING:
      return STAGING_BASE_URL_API;
    default:
      return PRO_BASE_URL_API;
  }
}

// Exact and case-sensitive; anything unrecognised is production.
Environment APIConstants::stringToEnvironment(const std::string& text) {
  if (text == "staging") return STAGING;
  if (text == "dev") return DEV;
  return PRO;
}

std::string APIConstants::environmentToString(Environment env) {
  switch (env) {
    case DEV:
      return "dev";
    case STAGING:
      return "staging";
    default:
      return "pro";
  }
}

}  // namespace TalvixId
