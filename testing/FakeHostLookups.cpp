/*
 * Answers the host lookups from one record shared by the whole process instead of a Java host.
 * Tests fill the record through the setters; a lookup raises its counter, throws if a failure text
 * is set, and otherwise returns the stored value. The record outlasts a test, so call
 * resetFakeHost between tests that must not affect one another.
 */
#include "testing/FakeHostLookups.h"

#include <stdexcept>

#include "api/HostLookups.h"

namespace TalvixId {

namespace {

struct FakeHost {
  std::string secret;
  Environment environment = PRO;
  std::string failure;
  int secretLookups = 0;
  int environmentLookups = 0;
};

FakeHost& host() {
  static FakeHost instance;
  return instance;
}

void failIfAsked() {
  if (!host().failure.empty()) throw std::runtime_error(host().failure);
}

}  // namespace

std::string ControllerHelper::getClientSecret(JNIEnv* /*env*/) {
  // Counted before the failure check, so a lookup that throws is counted too.
  ++host().secretLookups;
  failIfAsked();
  return host().secret;
}

Environment JNIEnvironmentHelper::getEnvironmentFromJava(JNIEnv* /*env*/) {
  ++host().environmentLookups;
  failIfAsked();
  return host().environment;
}

std::string JNIEnvironmentHelper::getEnvironmentStringFromJava(JNIEnv* env) {
  return APIConstants::environmentToString(getEnvironmentFromJava(env));
}

namespace testing {

void setFakeClientSecret(const std::string& secret) { host().secret = secret; }
void setFakeEnvironment(Environment env) { host().environment = env; }
void setFakeLookupFailure(const std::string& what) { host().failure = what; }
void resetFakeHost() { host() = FakeHost(); }
int fakeSecretLookups() { return host().secretLookups; }
int fakeEnvironmentLookups() { return host().environmentLookups; }

JNIEnv* fakeJniEnv() {
  static int token;
  return reinterpret_cast<JNIEnv*>(&token);
}

}  // namespace testing
}  // namespace TalvixId
