# Dependencies, found the standard way so that the same lists work on Linux and under the NDK's
# toolchain file (where libcurl, OpenSSL, zlib and jansson come from the static prefix of
# scripts/build-deps.sh, see cmake/StaticDeps.cmake, and jni.h and log from the NDK).
find_package(PkgConfig QUIET)

option(TALVIXID_STATIC_DEPS "Link libcurl, OpenSSL, zlib and jansson statically from the prefix of scripts/build-deps.sh" OFF)
if(TALVIXID_STATIC_DEPS)
  include(${CMAKE_CURRENT_LIST_DIR}/StaticDeps.cmake)
else()
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(ZLIB REQUIRED)

  find_package(jansson CONFIG QUIET)
  if(NOT TARGET jansson::jansson)
    pkg_check_modules(JANSSON REQUIRED IMPORTED_TARGET jansson)
    add_library(jansson::jansson ALIAS PkgConfig::JANSSON)
  endif()
endif()

if(ANDROID)
  # The NDK sysroot provides jni.h and liblog.
  add_library(JNI::Headers INTERFACE IMPORTED)
  find_library(ANDROID_LOG_LIB log REQUIRED)
  add_library(Android::log INTERFACE IMPORTED)
  set_target_properties(Android::log PROPERTIES INTERFACE_LINK_LIBRARIES "${ANDROID_LOG_LIB}")
else()
  # The library needs jni.h (and jni_md.h) only; a JDK's libjvm is for the JVM-hosted tests,
  # which find it themselves. Cross builds take the headers of the build machine's JDK, whose
  # jni_md.h holds for every Linux target.
  find_path(TALVIXID_JNI_INCLUDE_DIR jni.h
            HINTS "${JAVA_HOME}/include" "$ENV{JAVA_HOME}/include"
            PATHS /usr/lib/jvm/default-java/include /usr/lib/jvm/java-17-openjdk-amd64/include
            REQUIRED)
  find_path(TALVIXID_JNI_MD_INCLUDE_DIR jni_md.h
            HINTS "${TALVIXID_JNI_INCLUDE_DIR}/linux" "${TALVIXID_JNI_INCLUDE_DIR}" REQUIRED)
  add_library(JNI::Headers INTERFACE IMPORTED)
  set_target_properties(JNI::Headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
      "${TALVIXID_JNI_INCLUDE_DIR};${TALVIXID_JNI_MD_INCLUDE_DIR}")
  # Debian's android-liblog-dev: <android/log.h> under /usr/include/android, the library beside
  # the other Android host libraries.
  find_path(ANDROID_LOG_INCLUDE_DIR android/log.h PATHS /usr/include/android REQUIRED)
  find_library(ANDROID_LOG_LIB NAMES log PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android REQUIRED NO_DEFAULT_PATH)
  # Linked by full path, so CMake's build-tree RUNPATH finds it for tests and the local
  # flavour; the production library carries no RUNPATH (cmake/LinkHardening.cmake).
  add_library(Android::log INTERFACE IMPORTED)
  set_target_properties(Android::log PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${ANDROID_LOG_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "${ANDROID_LOG_LIB}")
endif()

# The transport's worker threads.
find_package(Threads REQUIRED)

# Tests, fixtures, the local identity server and the sample app only.
if(TALVIXID_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(Java 17 REQUIRED COMPONENTS Runtime Development)
  # The sources are UTF-8 (Vietnamese texts among them), whatever locale the build runs in.
  list(APPEND CMAKE_JAVA_COMPILE_FLAGS -encoding UTF-8)
  # Debian's cpp-httplib is a compiled library; its pkg-config flags carry the feature macros
  # (OpenSSL, zlib, brotli) that its class layouts depend on.
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  # The local server's optional data file.
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
endif()
if(TALVIXID_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)  # optional: without it bench/ is skipped
endif()
