// Account registration on the gateway; the server's answer is passed through unread.
#include "api/ApiService.h"
#include "api/Envelope.h"
#include "api/Operations.h"

namespace TalvixId {

std::string ApiService::registerUser(const std::string& fullName, const std::string& email,
                                     const std::string& phone, const std::string& birthDay,
                                     const std::string& birthMonth, const std::string& birthYear,
                                     const std::string& otp, const std::string& password,
                                     const std::string& rePassword,
                                     const std::string& verificationType,
                                     const std::string& captchaToken, const std::string& platform,
                                     const std::string& gameCode) {
  return ops::answerWithoutCode([&] {
    // The builder takes otp last, while registerUser receives it before the passwords. All ten
    // arguments are strings, so a swapped pair would compile and put a value under the wrong
    // member.
    const std::string body =
        envelope::registrationBody(fullName, email, phone, birthDay, birthMonth, birthYear,
                                   password, rePassword, verificationType, otp);
    // gameCode, captchaToken and platform travel as headers and are not handed to the body
    // builder. None of them is checked here, so an empty one is passed along as it is.
    const HeaderMap headers = {{ops::kContentType, ops::kJson},
                               {"Game-Code", gameCode},
                               {"Google-Captcha-Token", captchaToken},
                               {"Platform", platform}};
    return envelope::passThrough(httpClient->post(baseUrlAPI + "user/register-otp", body, headers));
  });
}

}  // namespace TalvixId
