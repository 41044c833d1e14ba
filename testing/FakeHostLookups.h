// The host lookups of api/HostLookups.h without a Java host, for tests, benchmarks and fuzzers
// that link the service: each returns what the test set.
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
