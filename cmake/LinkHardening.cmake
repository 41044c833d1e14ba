# What every build of the shared library gets, on Linux and under the NDK alike:
# - hidden visibility for all own code, so only what is marked for export can be exported;
# - one section per function and datum, so --gc-sections drops what nothing reaches;
# - a version script that exports exactly the JNI hooks, the eleven natives and the MD5 functions
#   (cmake/exports.map), and --exclude-libs so the static dependencies export nothing;
# - LOAD segments aligned to 16 KB, which Android 15 requires of apps on 16 KB-page devices
#   (the NDK's clang aligns to 4 KB unless told);
# - no RUNPATH in the production library, and a stripped copy in stripped/ beside it;
# - on Linux, the hardening below.
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
add_compile_options(-ffunction-sections -fdata-sections)
# Release code for size, as the dependencies are, but for the hot paths, which keep -O2: MD5,
# which -Os makes three times slower (the MD5 benchmark; talvixid_hot_path), and the sources
# every request runs through (talvixid_hot_sources), where -O2 saves instructions per call that
# the benchmark counts.
add_compile_options($<$<CONFIG:Release>:-Os>)
function(talvixid_hot_path target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O2>)
endfunction()
# talvixid_hot_sources(<target> <source>...): those sources of the target at -O2.
function(talvixid_hot_sources target)
  get_target_property(_dir ${target} SOURCE_DIR)
  list(TRANSFORM ARGN PREPEND "${_dir}/")
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES
                              COMPILE_OPTIONS "$<$<CONFIG:Release>:-O2;$<$<CXX_COMPILER_ID:GNU>:-falign-functions=1;-falign-jumps=1;-falign-loops=1;-falign-labels=1>>")
endfunction()

# Linux builds are hardened as a distribution's libraries are: stack protector, FORTIFY where
# optimising, and read-only relocations bound at load. The NDK's clang adds the first two by
# default, and Android's loader binds everything at load anyway. Sanitizer builds check other
# things, and FORTIFY's wrappers would hide accesses from them.
if(NOT ANDROID AND NOT TALVIXID_SANITIZE AND NOT TALVIXID_TSAN AND NOT TALVIXID_FUZZ)
  set(TALVIXID_HARDENED ON)
  add_compile_options(-fstack-protector-strong
                      "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
else()
  set(TALVIXID_HARDENED OFF)
endif()

set(TALVIXID_EXPORTS_MAP "${CMAKE_CURRENT_LIST_DIR}/exports.map")
set(TALVIXID_PAGE_SIZE 16384)

# talvixid_link_hardening(<target> [PRODUCTION]): the link options above; PRODUCTION also drops
# the build-tree RUNPATH and registers the test that reads the built library's ELF headers.
function(talvixid_link_hardening target)
  cmake_parse_arguments(H "PRODUCTION" "" "" ${ARGN})
  target_link_options(${target} PRIVATE
      "LINKER:--version-script=${TALVIXID_EXPORTS_MAP}" "LINKER:--exclude-libs,ALL"
      "LINKER:--gc-sections" "LINKER:-z,max-page-size=${TALVIXID_PAGE_SIZE}"
      "LINKER:-Map=$<TARGET_FILE:${target}>.map")
  if(TALVIXID_HARDENED)
    target_link_options(${target} PRIVATE "LINKER:-z,relro,-z,now")
  endif()
  if(TALVIXID_STATIC_DEPS AND CMAKE_C_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -flto=auto)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${TALVIXID_EXPORTS_MAP}")
  if(H_PRODUCTION)
    set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH ON)
  endif()

  set(_stripped "$<TARGET_FILE_DIR:${target}>/stripped/$<TARGET_FILE_NAME:${target}>")
  add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory "$<TARGET_FILE_DIR:${target}>/stripped"
      COMMAND ${CMAKE_STRIP} --strip-unneeded -o "${_stripped}" "$<TARGET_FILE:${target}>"
      VERBATIM)

  # Sanitizer and fuzzer builds link their runtimes' hooks in; the check is for real builds.
  if(H_PRODUCTION AND TALVIXID_BUILD_TESTS AND NOT TALVIXID_SANITIZE AND NOT TALVIXID_TSAN
     AND NOT TALVIXID_FUZZ)
    enable_testing()
    foreach(_file "$<TARGET_FILE:${target}>" "${_stripped}")
      if(_file STREQUAL _stripped)
        set(_name ${target}_elf_stripped)
      else()
        set(_name ${target}_elf)
      endif()
      add_test(NAME ${_name}
               COMMAND ${CMAKE_COMMAND} -DLIBRARY=${_file} -DREADELF=${CMAKE_READELF}
                       -DPAGE_SIZE=${TALVIXID_PAGE_SIZE} -DSTATIC_DEPS=${TALVIXID_STATIC_DEPS}
                       -DHARDENED=${TALVIXID_HARDENED}
                       -P ${PROJECT_SOURCE_DIR}/cmake/CheckElf.cmake)
      set_tests_properties(${_name} PROPERTIES LABELS "native;elf" TIMEOUT 60)
    endforeach()
  endif()
endfunction()
