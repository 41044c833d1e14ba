# Dependencies, found the standard way so that the same lists work on Linux and under the NDK's
# toolchain file (where CURL, OpenSSL and jansson come from the app's prefix and log/z from the NDK).
find_package(PkgConfig QUIET)

find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)

find_package(jansson CONFIG QUIET)
if(NOT TARGET jansson::jansson)
  pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
  add_library(jansson::jansson ALIAS PkgConfig::JANSSON)
endif()

if(ANDROID)
  # The NDK sysroot provides jni.h and liblog.
  add_library(JNI::Headers INTERFACE IMPORTED)
  find_library(ANDROID_LOG_LIB log REQUIRED)
  add_library(Android::log INTERFACE IMPORTED)
  set_target_properties(Android::log PROPERTIES INTERFACE_LINK_LIBRARIES "${ANDROID_LOG_LIB}")
else()
  find_package(JNI REQUIRED COMPONENTS JVM)
  if(NOT TARGET JNI::Headers)
    add_library(JNI::Headers INTERFACE IMPORTED)
    set_target_properties(JNI::Headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${JNI_INCLUDE_DIRS}")
  endif()
  # Debian's android-liblog-dev: <android/log.h> under /usr/include/android, the library beside
  # the other Android host libraries.
  find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATHS /usr/include/android REQUIRED)
  find_library(ANDROID_LOG_LIB NAMES log PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android REQUIRED NO_DEFAULT_PATH)
  get_filename_component(ANDROID_LOG_LIB_DIR "${ANDROID_LOG_LIB}" DIRECTORY)
  add_library(Android::log INTERFACE IMPORTED)
  set_target_properties(Android::log PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${ANDROID_LOG_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "${ANDROID_LOG_LIB}"
      INTERFACE_LINK_OPTIONS "-Wl,-rpath,${ANDROID_LOG_LIB_DIR}")
endif()

# The transport's worker threads.
find_package(Threads REQUIRED)

# Tests, fixtures, the local identity server and the sample app only.
if(TALVIXID_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
  # Debian's cpp-httplib is a compiled library; its pkg-config flags carry the feature macros
  # (OpenSSL, zlib, brotli) that its class layouts depend on.
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
if(TALVIXID_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)  # optional: without it bench/ is skipped
endif()
