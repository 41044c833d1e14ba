# Static dependencies: libcurl, OpenSSL, zlib and jansson from a prefix made by
# scripts/build-deps.sh, all linked into the shared library. Found through each package's own
# CMake files (CURLConfig.cmake and janssonConfig.cmake; curl's pulls OpenSSL and zlib in through
# CMake's find modules) under CMAKE_PREFIX_PATH / CMAKE_FIND_ROOT_PATH, and checked to come from
# there: an archive or a shared library of the build machine must never be linked instead.
#
#   -DTALVIXID_STATIC_DEPS=ON -DCMAKE_PREFIX_PATH=<prefix>   (cross and NDK builds: also
#   -DCMAKE_FIND_ROOT_PATH=<prefix>, the toolchain files search only their roots)
#   -DTALVIXID_STATIC_DEPS=ON -DTALVIXID_DEPS_ROOT=<dir>     (Android: <dir>/<ANDROID_ABI> is the
#   prefix, for Gradle, which configures every ABI with the same arguments)

set(TALVIXID_DEPS_ROOT "" CACHE PATH "Directory with one dependency prefix per ANDROID_ABI")
if(TALVIXID_DEPS_ROOT)
  if(NOT ANDROID_ABI)
    message(FATAL_ERROR "TALVIXID_DEPS_ROOT picks the prefix by ANDROID_ABI, which is not set")
  endif()
  list(PREPEND CMAKE_PREFIX_PATH "${TALVIXID_DEPS_ROOT}/${ANDROID_ABI}")
  list(PREPEND CMAKE_FIND_ROOT_PATH "${TALVIXID_DEPS_ROOT}/${ANDROID_ABI}")
endif()

set(_talvixid_roots ${CMAKE_PREFIX_PATH} ${CMAKE_FIND_ROOT_PATH})
list(REMOVE_ITEM _talvixid_roots "/" "${CMAKE_SYSROOT}")
list(REMOVE_DUPLICATES _talvixid_roots)
if(NOT _talvixid_roots)
  message(FATAL_ERROR "TALVIXID_STATIC_DEPS needs the prefix of scripts/build-deps.sh in "
                      "CMAKE_PREFIX_PATH or CMAKE_FIND_ROOT_PATH")
endif()
list(GET _talvixid_roots 0 _talvixid_prefix)

# Whether a path lies inside one of the prefixes.
function(_talvixid_inside path out)
  set(${out} FALSE PARENT_SCOPE)
  get_filename_component(_real "${path}" REALPATH)
  foreach(_root IN LISTS _talvixid_roots)
    get_filename_component(_real_root "${_root}" REALPATH)
    string(FIND "${_real}/" "${_real_root}/" _at)
    if(_at EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# A build directory reconfigured for another prefix (a new dependency key) must not keep what it
# found in the old one.
foreach(_entry CURL_DIR jansson_DIR OPENSSL_INCLUDE_DIR OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY
               pkgcfg_lib__OPENSSL_ssl pkgcfg_lib__OPENSSL_crypto ZLIB_INCLUDE_DIR ZLIB_LIBRARY
               ZLIB_LIBRARY_RELEASE ZLIB_LIBRARY_DEBUG)
  if(DEFINED CACHE{${_entry}})
    _talvixid_inside("$CACHE{${_entry}}" _inside)
    if(NOT _inside)
      unset(${_entry} CACHE)
    endif()
  endif()
endforeach()

# Hints for the find modules that curl's package calls (and for ours below): the prefix only,
# static archives only.
set(OPENSSL_ROOT_DIR "${_talvixid_prefix}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_ROOT "${_talvixid_prefix}")
set(ZLIB_USE_STATIC_LIBS ON)
find_library(ZLIB_LIBRARY NAMES libz.a PATHS "${_talvixid_prefix}/lib" NO_DEFAULT_PATH)
find_path(ZLIB_INCLUDE_DIR zlib.h PATHS "${_talvixid_prefix}/include" NO_DEFAULT_PATH)
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

find_package(CURL CONFIG REQUIRED)
find_package(jansson CONFIG REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)

function(_talvixid_check_from_prefix target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set(_locations)
  foreach(_property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NOCONFIG
                    IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_DEBUG)
    get_target_property(_location ${target} ${_property})
    if(_location)
      list(APPEND _locations "${_location}")
    endif()
  endforeach()
  if(NOT _locations)
    message(FATAL_ERROR "${target}: no imported location")
  endif()
  foreach(_location IN LISTS _locations)
    _talvixid_inside("${_location}" _inside)
    if(NOT _inside OR NOT _location MATCHES "\\.a$")
      message(FATAL_ERROR "${target} resolves to ${_location}, which is not a static archive "
                          "under ${_talvixid_roots}")
    endif()
  endforeach()
  message(STATUS "Static ${target}: ${_locations}")
endfunction()

foreach(_target CURL::libcurl jansson::jansson OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB)
  if(NOT TARGET ${_target})
    message(FATAL_ERROR "The dependency prefix defines no ${_target}")
  endif()
  _talvixid_check_from_prefix(${_target})
endforeach()
