// Password recovery and change on the gateway; the server's answer is passed through unread.
#include "api/ApiService.h"
#include "api/Envelope.h"
#include "api/Operations.h"

namespace TalvixId {

// Needs neither a client secret nor a token. The lambda may capture by reference because
// answerWithoutCode runs it before returning.
std::string ApiService::forgotPassword(const std::string& phoneOrEmail) {
  return ops::answerWithoutCode([&] {
    const std::string body = envelope::phoneOrEmailBody(phoneOrEmail);
    const HeaderMap headers = {{ops::kContentType, ops::kJson}};
    return envelope::passThrough(httpClient->post(baseUrlAPI + "auth/request-otp", body, headers));
  });
}

std::string ApiService::changePassword(const std::string& accessToken,
                                       const std::string& newPassword,
                                       const std::string& reNewPassword) {
  return ops::answerWithoutCode([&] {
    // The two passwords are not compared here; both go to the body builder as given, and the
    // gateway's answer comes back whole, failures included.
    const std::string body = envelope::newPasswordBody(newPassword, reNewPassword);
    const HeaderMap headers = ops::jsonHeadersWithBearer(accessToken);
    return envelope::passThrough(
        httpClient->post(baseUrlAPI + "user/reset-password", body, headers));
  });
}

}  // namespace TalvixId
