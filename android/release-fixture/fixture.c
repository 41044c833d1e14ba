// A library shaped as an NDK build of libtalvixid-sdk.so is, for scripts/check-release-test.sh,
// which links it with clang and lld against the stubs beside it (stubs.c): the names of
// cmake/exports.map and nothing else exported, C library imports that bionic has at API 21, one
// liblog import, and Android's ABI note (android-note.S). Each FIXTURE_* macro breaks one rule.
#include <stddef.h>

size_t strlen(const char* text);
void* malloc(size_t size);
int __android_log_print(int priority, const char* tag, const char* format, ...);
#ifdef FIXTURE_LATE_IMPORT
long getrandom(void* buffer, size_t length, unsigned flags);  // bionic: API 28 on every ABI
#endif
#ifdef FIXTURE_CXX_RUNTIME
void _ZdlPv(void* p);  // operator delete(void*), from the libc++_shared.so stub
#endif

#define EXPORT __attribute__((visibility("default")))

static int work(const char* text) {
  int result = (int)strlen(text) + (malloc(strlen(text)) != NULL);
#ifdef FIXTURE_LATE_IMPORT
  result += (int)getrandom(NULL, 0, 0);
#endif
#ifdef FIXTURE_CXX_RUNTIME
  _ZdlPv(NULL);
#endif
  return result + __android_log_print(3, "fixture", "%s", text);
}

#define NATIVE(name)                                                                   \
  EXPORT int Java_vn_talvix_sdk_auth_TalvixIdAuthentication_##name(const char* text) { \
    return work(text);                                                                 \
  }
NATIVE(login)
NATIVE(logout)
NATIVE(getUserInfo)
NATIVE(register)
NATIVE(forgotPassword)
NATIVE(changePassword)
NATIVE(requestOtp)
NATIVE(requestOtpRegister)
NATIVE(verifyOtp)
NATIVE(guestLogin)
NATIVE(checkMaintenance)

EXPORT int JNI_OnLoad(const char* text) { return work(text); }
EXPORT void JNI_OnUnload(const char* text) { work(text); }
EXPORT void MD5Init(const char* text) { work(text); }
EXPORT void MD5Update(const char* text) { work(text); }
EXPORT void MD5Final(const char* text) { work(text); }

#ifdef FIXTURE_EXTRA_EXPORT
EXPORT int curl_easy_init(const char* text) { return work(text); }  // a dependency's name leaking
#endif
