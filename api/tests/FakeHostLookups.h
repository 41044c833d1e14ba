// Test stand-in for the host lookups: the values the Java host would report, set by the test.
#pragma once

#include <jni.h>

#include <string>

#include "api/APIConstants.h"

namespace TalvixId::testing {

void setFakeClientSecret(const std::string& secret);
void setFakeEnvironment(Environment env);
// When set, every lookup throws std::runtime_error with this text (exercises the guards).
void setFakeLookupFailure(const std::string& what);
void resetFakeHost();  // secret "", PRO, no failure, counters 0
int fakeSecretLookups();
int fakeEnvironmentLookups();

// A non-null environment pointer for operations that must consult the host; never dereferenced.
JNIEnv* fakeJniEnv();

}  // namespace TalvixId::testing
