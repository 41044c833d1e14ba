# Every complaint -Xcheck:jni can print (misuse, local-reference overflow, changed signal
# handlers): JVM-hosted tests fail on any of them.
set(TALVIXID_JNI_WARNINGS
    "WARNING in native method|JNI WARNING|FATAL ERROR in native method|WARNING: JNI local refs|handler modified")

# talvixid_test(<name> LABEL native|jvm SOURCES ... [LIBS ...] [LOCK <resource>] [TIMEOUT s])
# One ctest entry per test binary. "native" tests need no JVM and also run in the sanitizer
# build; "jvm" tests host a JVM and run only in the regular build. LOCK serialises tests that
# bind the fixed loopback port of the local flavour.
function(talvixid_test name)
  cmake_parse_arguments(T "" "LABEL;LOCK;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  talvixid_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  if(T_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${T_LOCK}")
  endif()
endfunction()
