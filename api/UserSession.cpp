// The signed-in user's profile and the end of a session, both on the SSO base; the server's
// answer is passed through unread.
#include "api/ApiService.h"
#include "api/Envelope.h"
#include "api/HostLookups.h"
#include "api/Operations.h"

namespace TalvixId {

std::string ApiService::getUserInfo(const std::string& accessToken) {
  return ops::answerWithCode("Get user info failed: ", [&] {
    const HeaderMap headers = {{ops::kAuthorization, ops::bearer(accessToken)}};
    return envelope::passThrough(httpClient->get(baseUrlAuth + "userinfo", headers));
  });
}

std::string ApiService::logout(const std::string& clientId, const std::string& refreshToken,
                               JNIEnv* env) {
  return ops::answerWithCode("Logout failed: ", [&] {
    const std::string secret = ControllerHelper::getClientSecret(env);
    if (secret.empty()) return ops::noClientSecretAnswer();
    const std::string body = encodeFormData(
        {{"client_id", clientId}, {"client_secret", secret}, {"refresh_token", refreshToken}});
    const HeaderMap headers = {{ops::kContentType, "application/x-www-form-urlencoded"}};
    return envelope::passThrough(httpClient->post(baseUrlAuth + "logout", body, headers));
  });
}

}  // namespace TalvixId
