// Deployment environments and the base URLs of the identity service for each of them.
#pragma once

#include <string>

namespace TalvixId {

enum Environment { PRO = 0, STAGING = 1, DEV = 2 };

class APIConstants {
 public:
  // SSO (OpenID Connect) bases and gateway (account API) bases; each ends in "/". They live for
  // the whole process and are never destroyed, so a native still running on another thread
  // while exit() runs the static destructors reads intact text.
  static const std::string& PRO_BASE_URL_AUTH;
  static const std::string& PRO_BASE_URL_API;
  static const std::string& STAGING_BASE_URL_AUTH;
  static const std::string& STAGING_BASE_URL_API;
  static const std::string& DEV_BASE_URL_AUTH;
  static const std::string& DEV_BASE_URL_API;

  static std::string getBaseUrlAuth(Environment env);
  static std::string getBaseUrlAPI(Environment env);
  static Environment stringToEnvironment(const std::string& text);
  static std::string environmentToString(Environment env);
};

}  // namespace TalvixId
