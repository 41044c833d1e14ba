/*
 * Builds failure envelopes through envelope::build, with HTTP statuses first mapped to an integer
 * code.
 */
#include "api/ErrorHelper.h"

#include "api/Envelope.h"

namespace TalvixId {

// A message that is not valid UTF-8 loses its "error" member, but the integer code is still
// written.
std::string ErrorHelper::createErrorJson(int code, const std::string& message) {
  return envelope::build(0, false, "", message, static_cast<long long>(code));
}

// The HTTP status survives only through the mapped code; "statusCode" stays 0.
std::string ErrorHelper::createHttpErrorJson(long httpStatus, const std::string& message) {
  return createErrorJson(mapHttpStatusToErrorCode(httpStatus), message);
}

int ErrorHelper::mapHttpStatusToErrorCode(long httpStatus) {
  switch (httpStatus) {
    case 400:
      return 10200;
    case 401:
      return 10201;
    case 403:
      return 10202;
    case 404:
      return 10203;
    case 500:
      return 10207;
    default:
      // Any unlisted status ends here, even a success: 502, 200 and 0 all give 10799.
      return 10799;
  }
}

}  // namespace TalvixId
