# Every complaint -Xcheck:jni can print (misuse, local-reference overflow, changed signal
# handlers): JVM-hosted tests fail on any of them.
set(TALVIXID_JNI_WARNINGS
    "WARNING in native method|JNI WARNING|FATAL ERROR in native method|WARNING: JNI local refs|handler modified")

# talvixid_test(<name> LABEL native|jvm SOURCES ... [LIBS ...] [LOCAL_PORT] [TIMEOUT s])
# One ctest entry per test binary. "native" tests need no JVM and also run in the sanitizer
# build; "jvm" tests host a JVM and run only in the regular build. LOCAL_PORT runs the test
# with a port of its own for the local flavour's hosts (testing/WithLocalPort.cpp).
function(talvixid_test name)
  cmake_parse_arguments(T "LOCAL_PORT" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  talvixid_warnings(${name})
  if(T_LOCAL_PORT)
    add_test(NAME ${name} COMMAND talvixid_with_local_port $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
endfunction()
