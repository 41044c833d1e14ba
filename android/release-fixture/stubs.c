// Stand-ins for the libraries an Android app library links against, built once per ABI by
// scripts/check-release-test.sh under Android's file names: STUB_LIBC as libc.so (with bionic's
// version node LIBC from libc.map, or glibc's from glibc.map), STUB_LIBLOG as liblog.so,
// STUB_CXX as libc++_shared.so. Only their names and symbols matter; nothing runs them.
#include <stddef.h>

#define EXPORT __attribute__((visibility("default")))

#ifdef STUB_LIBC
EXPORT size_t strlen(const char* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}
EXPORT void* malloc(size_t size) { return size ? NULL : NULL; }
EXPORT long getrandom(void* buffer, size_t length, unsigned flags) {
  return buffer ? (long)length : (long)flags;
}
#endif

#ifdef STUB_LIBLOG
EXPORT int __android_log_print(int priority, const char* tag, const char* format, ...) {
  return tag && format ? priority : 0;
}
#endif

#ifdef STUB_CXX
size_t strlen(const char* text);
static volatile size_t sink;
EXPORT void _ZdlPv(void* p) { sink = strlen(p); }  // operator delete(void*), a C++ runtime's name
#endif
