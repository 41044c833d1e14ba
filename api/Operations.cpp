#include "api/Operations.h"

#include <android/log.h>

#include <optional>
#include <utility>

#include "api/Json.h"

namespace TalvixId::ops {

const char kTimeoutText[] = "Quá thời gian chờ xử lý, vui lòng thử lại.";
const char kNoClientSecret[] = "Cannot get client secret from controller";
const char kContentType[] = "Content-Type";
const char kAuthorization[] = "Authorization";
const char kJson[] = "application/json";

std::string noClientSecretAnswer() {
  return ErrorHelper::createErrorJson(kNoClientSecretCode, kNoClientSecret);
}

HttpResponse refusedRead(size_t readLimit) {
  // The transport's tag and line for an answer over a limit: to the app's log it is one.
  __android_log_print(ANDROID_LOG_ERROR, "Talvix-HttpClient",
                      "Request failed: Response body as JSON values exceeds the limit of %zu bytes",
                      readLimit);
  return HttpResponse();
}

std::string stringCodedAnswer(const HttpResponse& response, size_t readLimit) {
  if (isSuccess(response.statusCode)) {
    return envelope::build(response.statusCode, true, response.body, "", std::string());
  }
  std::optional<std::string> serverMessage;
  std::string code;
  // Only a 400 is expected to explain itself; other bodies are passed on as raw text. The texts
  // are moved, never copied, and the body is copied only when it is the message: an answer near
  // the limit is held once by the response, once by the tree and once by the text taken from it.
  if (response.statusCode == 400 && !response.body.empty()) {
    json::ReadBudget budget(readLimit);
    if (json::Ref root = json::parse(response.body)) {
      if (std::optional<std::string> c = json::stringMember(root.get(), "error_code")) {
        code = std::move(*c);
      }
      serverMessage = json::stringMember(root.get(), "message");
    } else if (budget.refused()) {
      return stringCodedAnswer(refusedRead(readLimit), readLimit);
    }
  }
  std::string message = serverMessage            ? std::move(*serverMessage)
                        : response.error.empty() ? response.body
                                                 : response.error;
  if (message.empty()) message = kTimeoutText;
  if (code.empty()) code = std::to_string(response.statusCode);
  return envelope::build(response.statusCode, false, "", message, code);
}

std::string requestOtpAnswer(const HttpResponse& response) {
  if (isSuccess(response.statusCode)) {
    return envelope::build(response.statusCode, true, response.body, "", 0LL);
  }
  // The body is not used here, whatever it explains.
  return ErrorHelper::createHttpErrorJson(response.statusCode,
                                          response.error.empty() ? kTimeoutText : response.error);
}

std::string verifyOtpAnswer(const HttpResponse& response) {
  if (isSuccess(response.statusCode)) {
    return envelope::build(response.statusCode, true, response.body, "", 0LL);
  }
  std::string message = response.error.empty() ? response.body : response.error;
  if (message.empty()) message = kTimeoutText;
  // A failed transfer has status 0, so its code is 0 as on success; the success flag tells the two
  // apart.
  return envelope::build(response.statusCode, false, "", message,
                         static_cast<long long>(response.statusCode));
}

std::string guestLoginAnswer(const HttpResponse& response, size_t readLimit) {
  if (isSuccess(response.statusCode)) {
    return envelope::build(response.statusCode, true, response.body, "", 0LL);
  }
  std::string message = kTimeoutText;
  std::string code;
  // Any failure body may explain itself; the raw text is never passed on.
  json::ReadBudget budget(readLimit);
  if (json::Ref root = json::parse(response.body)) {
    if (std::optional<std::string> m = json::stringMember(root.get(), "message")) {
      message = std::move(*m);
    }
    if (std::optional<std::string> c = json::stringMember(root.get(), "error_code")) {
      code = std::move(*c);
    }
  } else if (budget.refused()) {
    return guestLoginAnswer(refusedRead(readLimit), readLimit);
  }
  if (!response.error.empty()) message = response.error;
  return envelope::build(response.statusCode, false, "", message, code);
}

// maintenanceAnswer lives with the maintenance check, beside the last list it keeps.

}  // namespace TalvixId::ops
