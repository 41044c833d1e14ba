# A stand-in for the NDK's android.toolchain.cmake, for configuring only (the NDK is not on the
# build machines): it sets what this project's CMake reads from the NDK's file (ANDROID,
# ANDROID_ABI, the platform level, search only under CMAKE_FIND_ROOT_PATH) and a stub sysroot
# with a liblog to find. It compiles with Debian's compiler of the same width and processor (the
# packages' CMake files check the pointer size). Nothing configured with it is meant to be built.
set(CMAKE_SYSTEM_NAME Linux)
set(ANDROID TRUE)
if(NOT ANDROID_ABI)
  set(ANDROID_ABI arm64-v8a)
endif()
set(ANDROID_PLATFORM_LEVEL 21)
if(ANDROID_ABI STREQUAL "arm64-v8a")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(_standin_triple aarch64-linux-gnu)
elseif(ANDROID_ABI STREQUAL "armeabi-v7a")
  set(CMAKE_SYSTEM_PROCESSOR armv7-a)
  set(_standin_triple arm-linux-gnueabihf)
elseif(ANDROID_ABI STREQUAL "x86_64")
  set(CMAKE_SYSTEM_PROCESSOR x86_64)
  set(_standin_triple x86_64-linux-gnu)
else()
  message(FATAL_ERROR "android-standin: unknown ANDROID_ABI ${ANDROID_ABI}")
endif()
set(CMAKE_C_COMPILER ${_standin_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_standin_triple}-g++)
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ANDROID_ABI)

set(_standin_sysroot "${CMAKE_BINARY_DIR}/android-standin-sysroot")
if(NOT EXISTS "${_standin_sysroot}/usr/lib/liblog.so")
  file(MAKE_DIRECTORY "${_standin_sysroot}/usr/lib")
  file(TOUCH "${_standin_sysroot}/usr/lib/liblog.so")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${_standin_sysroot}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
