// Every JSON shape the service writes: the request bodies and the result envelopes. This is the
// one place that adds members to objects, so member order and types cannot drift between the
// success and failure forms of an answer.
//
// A text that jansson refuses (not valid UTF-8) leaves its member out; nothing else does.
// Allocation failures throw std::bad_alloc.
#pragma once

#include <string>
#include <variant>

#include "http/HttpClient.h"

namespace TalvixId::envelope {

// The "errorCode" member: absent, an integer, or a string, depending on operation and outcome.
using ErrorCode = std::variant<std::monostate, long long, std::string>;

// "statusCode", "success", "data", "error" and, unless absent, "errorCode", in that order.
// "data" and "error" end at their first NUL byte.
std::string build(long long statusCode, bool success, const std::string& data,
                  const std::string& error, const ErrorCode& errorCode);

// The bound of HttpClient::limitAnswers for a service that answers in envelopes: the body and
// error must fit an envelope within the answer limit, whatever their bytes. Names the bound an
// answer goes over, "" when it fits. What reading a body may cost is bounded where it is read
// (ops::kReadLimitFactor), not here: most answers are passed on unread.
std::string answerOverLimit(const std::string& body, const std::string& error,
                            size_t maxResponseBytes);

// The four-member answer carrying a response as it came back, whatever its status.
std::string passThrough(const HttpResponse& response);

// Request bodies; every value is a JSON string holding the argument unchanged.
std::string loginBody(const std::string& username, const std::string& password,
                      const std::string& ip);
std::string registrationBody(const std::string& fullName, const std::string& email,
                             const std::string& phone, const std::string& birthDay,
                             const std::string& birthMonth, const std::string& birthYear,
                             const std::string& password, const std::string& rePassword,
                             const std::string& verificationType, const std::string& otp);
// {"PhoneOrEmail":…}; the registration one-time password uses a lower-case key.
std::string phoneOrEmailBody(const std::string& phoneOrEmail);
std::string registerOtpBody(const std::string& phoneOrEmail);
std::string newPasswordBody(const std::string& newPassword, const std::string& reNewPassword);
std::string verifyOtpBody(const std::string& phoneOrEmail, const std::string& otp);
std::string guestLoginBody(const std::string& deviceId, const std::string& signature,
                           const std::string& ip);

// The maintenance status object that the maintenance check carries as text in "data".
std::string maintenanceStatus(bool ipFound, bool underMaintenance, const std::string& message,
                              const std::string& clientIp);

}  // namespace TalvixId::envelope
