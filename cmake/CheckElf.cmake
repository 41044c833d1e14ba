# Reads a built libtalvixid-sdk.so and fails on any difference from what an app may rely on:
# - the defined dynamic symbols are exactly the JNI hooks, the eleven natives and MD5Init,
#   MD5Update, MD5Final;
# - every LOAD segment is aligned to PAGE_SIZE (16 KB pages on Android 15 and later);
# - no RUNPATH or RPATH;
# - with STATIC_DEPS, no NEEDED entry beyond the C library (libc, libm, libdl and glibc's
#   loader), liblog and the C++ runtime;
# - no import of the functions that register destructors or handlers to run at exit: the
#   library's process-lifetime objects are never destroyed, and the static OpenSSL is built
#   without its exit handler, since at exit() another thread may still be inside a transfer.
#
# - with HARDENED, relocations bound at load (BIND_NOW, behind RELRO) and the import that the
#   stack protector leaves (__stack_chk_fail); with STATIC_DEPS as well, the checked functions
#   of FORTIFY (some __*_chk): the library's own code calls none that FORTIFY checks, the
#   dependencies call many.
#
#   cmake -DLIBRARY=<.so> -DREADELF=<readelf> -DPAGE_SIZE=16384 [-DSTATIC_DEPS=ON]
#         [-DHARDENED=ON] -P CheckElf.cmake
cmake_minimum_required(VERSION 3.18)

foreach(_var LIBRARY READELF PAGE_SIZE)
  if(NOT ${_var})
    message(FATAL_ERROR "CheckElf.cmake: ${_var} not given")
  endif()
endforeach()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "${LIBRARY} does not exist")
endif()

set(_natives login logout getUserInfo register forgotPassword changePassword requestOtp
             requestOtpRegister verifyOtp guestLogin checkMaintenance)
set(_expected JNI_OnLoad JNI_OnUnload MD5Init MD5Update MD5Final)
foreach(_native IN LISTS _natives)
  list(APPEND _expected Java_vn_talvix_sdk_auth_TalvixIdAuthentication_${_native})
endforeach()
list(SORT _expected)

set(_failures "")
macro(_fail text)
  string(APPEND _failures "  ${text}\n")
endmacro()

function(_readelf out)
  execute_process(COMMAND "${READELF}" -W ${ARGN} "${LIBRARY}" OUTPUT_VARIABLE _text
                  RESULT_VARIABLE _result ERROR_VARIABLE _error)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${READELF} ${ARGN} failed: ${_error}")
  endif()
  string(REPLACE ";" "\\;" _text "${_text}")
  string(REPLACE "\n" ";" _text "${_text}")
  set(${out} "${_text}" PARENT_SCOPE)
endfunction()

# Dynamic symbol table: "Num: Value Size Type Bind Vis Ndx Name"; imports have Ndx UND.
_readelf(_lines --dyn-syms)
set(_defined "")
set(_imported "")
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^ *[0-9]+: +[0-9a-fA-F]+ +[0-9]+ +[A-Z_]+ +([A-Z_]+) +[A-Z_]+ +([A-Z0-9_]+) +([^ ]+)")
    set(_bind "${CMAKE_MATCH_1}")
    set(_ndx "${CMAKE_MATCH_2}")
    set(_name "${CMAKE_MATCH_3}")
    string(REGEX REPLACE "@.*$" "" _name "${_name}")
    if(_ndx STREQUAL "UND")
      list(APPEND _imported "${_name}")
    elseif(NOT _bind STREQUAL "LOCAL")
      list(APPEND _defined "${_name}")
    endif()
  endif()
endforeach()
list(SORT _defined)
if(NOT _defined STREQUAL _expected)
  set(_extra ${_defined})
  list(REMOVE_ITEM _extra ${_expected})
  set(_missing ${_expected})
  if(_defined)
    list(REMOVE_ITEM _missing ${_defined})
  endif()
  list(LENGTH _defined _count)
  _fail("exports ${_count} symbols; unexpected: [${_extra}] missing: [${_missing}]")
endif()

foreach(_register __cxa_atexit __aeabi_atexit __cxa_thread_atexit __cxa_thread_atexit_impl atexit)
  if(_register IN_LIST _imported)
    _fail("imports ${_register}: something registers a destructor to run at exit")
  endif()
endforeach()

if(HARDENED)
  if(NOT "__stack_chk_fail" IN_LIST _imported)
    _fail("imports no __stack_chk_fail: built without the stack protector")
  endif()
  set(_checked "")
  foreach(_name IN LISTS _imported)
    if(_name MATCHES "^__.+_chk$" AND NOT _name STREQUAL "__stack_chk_fail")
      list(APPEND _checked "${_name}")
    endif()
  endforeach()
  if(STATIC_DEPS AND NOT _checked)
    _fail("imports no __*_chk function: the dependencies were built without FORTIFY")
  endif()
endif()

# Program headers: "LOAD Offset VirtAddr PhysAddr FileSiz MemSiz Flg Align".
_readelf(_lines --program-headers)
set(_loads 0)
set(_relro FALSE)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^ *GNU_RELRO ")
    set(_relro TRUE)
  endif()
  if(_line MATCHES "^ *LOAD +0x([0-9a-f]+) +0x([0-9a-f]+) .* (0x[0-9a-f]+)$")
    math(EXPR _loads "${_loads} + 1")
    math(EXPR _align "${CMAKE_MATCH_3}")
    math(EXPR _offset_mod "0x${CMAKE_MATCH_1} % ${PAGE_SIZE}")
    math(EXPR _vaddr_mod "0x${CMAKE_MATCH_2} % ${PAGE_SIZE}")
    if(NOT _align EQUAL PAGE_SIZE)
      _fail("LOAD segment aligned to ${_align}, not ${PAGE_SIZE}: ${_line}")
    elseif(NOT _offset_mod EQUAL _vaddr_mod)
      _fail("LOAD segment offset and address disagree modulo ${PAGE_SIZE}: ${_line}")
    endif()
  endif()
endforeach()
if(_loads EQUAL 0)
  _fail("no LOAD segment found")
endif()

# Dynamic section: "Tag Type Name/Value".
_readelf(_lines --dynamic)
set(_needed "")
set(_bind_now FALSE)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "\\(FLAGS\\) .*BIND_NOW" OR _line MATCHES "\\(FLAGS_1\\) .*NOW")
    set(_bind_now TRUE)
  endif()
  if(_line MATCHES "\\((RUNPATH|RPATH)\\) +(.*)$")
    _fail("has ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
  elseif(_line MATCHES "\\(NEEDED\\) +Shared library: \\[(.+)\\]")
    list(APPEND _needed "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(STATIC_DEPS)
  set(_allowed "^(libc|libm|libdl|liblog|libstdc\\+\\+|libc\\+\\+(_shared)?|libgcc_s)\\.so(\\.[0-9]+)*$|^ld-linux[-a-z0-9_]*\\.so\\.[0-9]+$")
  foreach(_library IN LISTS _needed)
    if(NOT _library MATCHES "${_allowed}")
      _fail("NEEDED ${_library}: static builds depend on the C library, liblog and the C++ runtime only")
    endif()
  endforeach()
endif()

if(HARDENED AND NOT (_bind_now AND _relro))
  _fail("relocations not bound at load behind RELRO (BIND_NOW: ${_bind_now}, RELRO: ${_relro})")
endif()

if(_failures)
  message(FATAL_ERROR "${LIBRARY}:\n${_failures}")
endif()
list(LENGTH _defined _count)
message(STATUS "${LIBRARY}: ${_count} exports, ${_loads} LOAD segments aligned to ${PAGE_SIZE}, "
               "NEEDED: ${_needed}")
