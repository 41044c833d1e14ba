// A shared object for testing scripts/check-bionic-imports.sh itself (scripts/cross-check.sh
// builds it with the cross compiler): the check must fail on it, naming exactly the symbols
// below for each ABI, none missed and none more.
//
// expect arm64: android_get_device_api_level getrandom reallocarray
// expect armhf: android_get_device_api_level getrandom prlimit reallocarray
// expect x86_64: android_get_device_api_level getrandom reallocarray
#include <errno.h>
#include <stddef.h>

// Declared here rather than through glibc's headers: only the names matter.
long getrandom(void* buffer, size_t length, unsigned flags);       // bionic: API 28 on every ABI
int prlimit(int pid, int resource, const void* limit, void* old);  // 64-bit ABIs 0, 32-bit 24
void* reallocarray(void* p, size_t n, size_t size) __attribute__((weak));  // 29: weak is no pass
void* android_dlopen_ext(const char* file, int flags, const void* info);   // exactly API 21: fine
int android_get_device_api_level(void);  // 29; unversioned, as glibc lacks it, yet checked
int __android_log_print(int priority, const char* tag, const char* format, ...);  // liblog

long fixture_imports(void* buffer, size_t length) {
  long result = getrandom(buffer, length, 0);
  result += prlimit(0, 0, NULL, NULL);
  if (reallocarray) result += reallocarray(buffer, 1, length) != NULL;
  result += android_dlopen_ext("libc.so", 0, NULL) != NULL;
  result += android_get_device_api_level();
  __android_log_print(4, "fixture", "%ld", result);
  return result + errno;  // __errno_location, a glibc name the allowlist accepts
}
