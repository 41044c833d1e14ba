# Fails unless the local flavour holds the names of the variables it reads at run time and the
# production library holds none of them (what `strings` would show).
#
#   cmake -DPRODUCTION=<libtalvixid-sdk.so> -DLOCAL=<libtalvixid-sdk-local.so> -P ...
set(_names TALVIXID_LOCAL_PORT TALVIXID_LOCAL_ADDRESSES TALVIXID_LOCAL_CA_FILE)
set(_failed FALSE)
foreach(_name IN LISTS _names)
  file(STRINGS "${LOCAL}" _found REGEX "${_name}")
  if(NOT _found)
    message(NOTICE "${LOCAL}: no ${_name}; this check would not see it either")
    set(_failed TRUE)
  endif()
endforeach()
file(STRINGS "${PRODUCTION}" _found REGEX "TALVIXID_LOCAL")
if(_found)
  message(NOTICE "${PRODUCTION}: holds ${_found}")
  set(_failed TRUE)
endif()
if(_failed)
  message(FATAL_ERROR "the production library must not read the local flavour's settings")
endif()
message(STATUS "production library: no local settings")
