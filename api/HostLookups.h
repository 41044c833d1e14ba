// What the service asks of its host app: the client secret and the configured environment.
// Declared here, where the operations need them, and implemented by the Java bridge
// (jni/HostLookups.cpp); tests link the stand-in of testing/FakeHostLookups.h instead.
//
// Neither throws nor leaves a Java exception pending: whatever cannot be had yields ""
// (secret) or PRO (environment).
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
