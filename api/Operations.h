// What the operations share: fixed texts and header names, the rules that turn a response into
// an answer (pure functions, so every outcome can be checked without a server), and the guards
// that turn an escaped standard exception into the answer each operation owes.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "api/Envelope.h"
#include "api/ErrorHelper.h"
#include "http/HttpClient.h"

namespace TalvixId::ops {

// "Processing timed out, please try again": the fallback failure text.
extern const char kTimeoutText[];
extern const char kNoClientSecret[];
extern const char kContentType[];
extern const char kAuthorization[];
extern const char kJson[];

constexpr int kNoClientSecretCode = 10001;
constexpr int kExceptionCode = 10701;

// What reading one answer may allocate, in answer limits: with the body itself, a call that
// reads its answer holds at most three times the limit. Only the answers an operation parses
// are held to it; the rest go to the app unread.
constexpr size_t kReadLimitFactor = 2;
constexpr size_t kDefaultReadLimit = kReadLimitFactor * 8 * 1024 * 1024;
inline size_t readLimit(const HttpClient& client) {
  const size_t limit = client.getMaxResponseBytes();
  return limit <= SIZE_MAX / kReadLimitFactor ? kReadLimitFactor * limit : SIZE_MAX;
}
// An answer that would cost more than `readLimit` to read is refused as an answer over the
// limit is: logged ("Request failed: Response body as JSON values exceeds the limit of N
// bytes"), and answered as the failed transfer that hands over nothing.
HttpResponse refusedRead(size_t readLimit);

inline bool isSuccess(int32_t statusCode) { return statusCode >= 200 && statusCode <= 299; }
inline std::string bearer(const std::string& token) { return "Bearer " + token; }
// A JSON request's headers, with "Authorization: Bearer <token>" in front.
inline HeaderMap jsonHeadersWithBearer(const std::string& token) {
  return {{kAuthorization, bearer(token)}, {kContentType, kJson}};
}
std::string noClientSecretAnswer();

// Login and the registration one-time password: a string "errorCode", the server's
// "error_code" and "message" read from a 400 body only.
std::string stringCodedAnswer(const HttpResponse& response, size_t readLimit = kDefaultReadLimit);
// Sign-in one-time password: integer 0 on success, otherwise the mapped error envelope.
std::string requestOtpAnswer(const HttpResponse& response);
// One-time password check: the status itself as integer "errorCode"; the body is never parsed.
std::string verifyOtpAnswer(const HttpResponse& response);
// Guest login: integer 0 on success; otherwise the server's texts read from any body.
std::string guestLoginAnswer(const HttpResponse& response, size_t readLimit = kDefaultReadLimit);
// Maintenance check: the entry for `clientIp` in the fetched list.
std::string maintenanceAnswer(const HttpResponse& response, const std::string& clientIp,
                              size_t readLimit = kDefaultReadLimit);
// The same, the body moving into the last list kept rather than being copied there.
std::string maintenanceAnswer(HttpResponse&& response, const std::string& clientIp,
                              size_t readLimit = kDefaultReadLimit);

// Runs `body`; an escaped standard exception becomes the 10701 error envelope, its text after
// `prefix`.
template <typename Body>
std::string answerWithCode(const char* prefix, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return ErrorHelper::createErrorJson(kExceptionCode, prefix + std::string(e.what()));
  }
}

// Runs `body`; an escaped standard exception becomes the four-member answer with its bare text.
template <typename Body>
std::string answerWithoutCode(Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return envelope::build(0, false, "", e.what(), std::monostate{});
  }
}

}  // namespace TalvixId::ops
