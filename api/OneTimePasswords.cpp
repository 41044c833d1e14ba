// One-time passwords: requesting one for sign-in or for registration, and checking one. The
// three share a skeleton but answer failures differently (see ops::*Answer).
#include "api/ApiService.h"
#include "api/Envelope.h"
#include "api/HostLookups.h"
#include "api/Operations.h"

namespace TalvixId {

std::string ApiService::requestOtp(const std::string& phoneOrEmail, JNIEnv* env) {
  return ops::answerWithCode("Request OTP failed: ", [&] {
    const std::string secret = ControllerHelper::getClientSecret(env);
    if (secret.empty()) return ops::noClientSecretAnswer();
    const std::string body = envelope::phoneOrEmailBody(phoneOrEmail);
    const HeaderMap headers = ops::jsonHeadersWithBearer(secret);
    return ops::requestOtpAnswer(httpClient->post(baseUrlAPI + "request-otp", body, headers));
  });
}

std::string ApiService::requestOtpRegister(const std::string& phoneOrEmail, JNIEnv* env) {
  return ops::answerWithCode("Request OTP register failed: ", [&] {
    const std::string secret = ControllerHelper::getClientSecret(env);
    if (secret.empty()) return ops::noClientSecretAnswer();
    const std::string body = envelope::registerOtpBody(phoneOrEmail);
    const HeaderMap headers = ops::jsonHeadersWithBearer(secret);
    return ops::stringCodedAnswer(
        httpClient->post(baseUrlAPI + "auth/request-otp-register", body, headers),
        ops::readLimit(*httpClient));
  });
}

std::string ApiService::verifyOtp(const std::string& phoneOrEmail, const std::string& otp,
                                  JNIEnv* env) {
  return ops::answerWithCode("Verify OTP failed: ", [&] {
    // Required although it is not sent: a host without a secret may not check codes either.
    if (ControllerHelper::getClientSecret(env).empty()) return ops::noClientSecretAnswer();
    const std::string body = envelope::verifyOtpBody(phoneOrEmail, otp);
    const HeaderMap headers = {{ops::kContentType, ops::kJson}};
    return ops::verifyOtpAnswer(httpClient->post(baseUrlAPI + "auth/verify-otp", body, headers));
  });
}

}  // namespace TalvixId
