#pragma once

#include <string>

namespace TalvixId {

// Builders of the error envelope: statusCode 0, success false, data "", error, integer errorCode.
class ErrorHelper {
 public:
  static std::string createErrorJson(int code, const std::string& message);
  static std::string createHttpErrorJson(long httpStatus, const std::string& message);
  static int mapHttpStatusToErrorCode(long httpStatus);
};

}  // namespace TalvixId
