# Fails when a layer includes what it must not. Dependencies run one way, jni -> api -> http,
# and crypto stands alone; http knows nothing of JSON or JNI. Only the layer's own directory
# (its tests included) is read, one #include line at a time.
#
#   cmake -DROOT=<source tree> -P cmake/CheckLayering.cmake
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<source tree> -P CheckLayering.cmake")
endif()

# <layer> <regex over the included name> <why>, three entries per rule.
set(_rules
  api    "^jni/"          "api/ must not depend on the bridge"
  http   "^(jni|api)/"    "http/ must not depend on the layers above it"
  http   "^jansson"       "http/ knows nothing of JSON"
  http   "^jni\\.h$"      "http/ knows nothing of JNI"
  crypto "^(jni|api|http)/" "crypto/ stands alone"
  crypto "^(jansson|jni\\.h$|curl/)" "crypto/ stands alone")

set(_violations 0)
list(LENGTH _rules _count)
math(EXPR _last "${_count} - 1")
foreach(_i RANGE 0 ${_last} 3)
  math(EXPR _j "${_i} + 1")
  math(EXPR _k "${_i} + 2")
  list(GET _rules ${_i} _layer)
  list(GET _rules ${_j} _forbidden)
  list(GET _rules ${_k} _why)
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${ROOT}"
       "${ROOT}/${_layer}/*.h" "${ROOT}/${_layer}/*.hpp" "${ROOT}/${_layer}/*.c"
       "${ROOT}/${_layer}/*.cc" "${ROOT}/${_layer}/*.cpp")
  list(SORT _files)
  foreach(_file IN LISTS _files)
    file(STRINGS "${ROOT}/${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(_line IN LISTS _lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" _header
             "${_line}")
      if(_header MATCHES "${_forbidden}")
        message(NOTICE "${_file}: includes ${_header}: ${_why}")
        math(EXPR _violations "${_violations} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations GREATER 0)
  message(FATAL_ERROR "${_violations} layering violation(s)")
endif()
message(STATUS "layering: no violations")
