// Guest sign-in of a device; the signature comes from the caller and is sent as given.
#include "api/ApiService.h"
#include "api/Envelope.h"
#include "api/HostLookups.h"
#include "api/Operations.h"

namespace TalvixId {

std::string ApiService::guestLogin(const std::string& deviceId, const std::string& signature,
                                   const std::string& ip, JNIEnv* env) {
  return ops::answerWithCode("Guest login failed: ", [&] {
    const std::string secret = ControllerHelper::getClientSecret(env);
    if (secret.empty()) return ops::noClientSecretAnswer();
    const std::string body = envelope::guestLoginBody(deviceId, signature, ip);
    const HeaderMap headers = ops::jsonHeadersWithBearer(secret);
    return ops::guestLoginAnswer(httpClient->post(baseUrlAPI + "Auth/guest-login", body, headers),
                                 ops::readLimit(*httpClient));
  });
}

}  // namespace TalvixId
