// Lookups into the host SDK's Java configuration. Neither throws nor leaves a Java exception
// pending: whatever cannot be had yields "" (secret) or PRO (environment).
#pragma once

#include <jni.h>

#include <string>

#include "api/APIConstants.h"

namespace TalvixId {

class ControllerHelper {
 public:
  static std::string getClientSecret(JNIEnv* env);
};

class JNIEnvironmentHelper {
 public:
  static Environment getEnvironmentFromJava(JNIEnv* env);
  static std::string getEnvironmentStringFromJava(JNIEnv* env);
};

}  // namespace TalvixId
