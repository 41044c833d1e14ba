# Every complaint -Xcheck:jni can print (misuse, local-reference overflow, changed signal
# handlers): JVM-hosted tests fail on any of them.
set(TALVIXID_JNI_WARNINGS
    "WARNING in native method|JNI WARNING|FATAL ERROR in native method|WARNING: JNI local refs|handler modified")

# talvixid_test(<name> LABEL native|jvm SOURCES ... [LIBS ...] [LOCAL_PORT] [CONCURRENCY]
#               [TIMEOUT s])
# One ctest entry per test binary. "native" tests need no JVM and also run in the ASan/UBSan
# build; "jvm" tests host a JVM. LOCAL_PORT runs the test with a port of its own for the local
# flavour's hosts (testing/WithLocalPort.cpp). CONCURRENCY adds the label "concurrency": those
# tests also run in the ThreadSanitizer build, which builds them with
# talvixid_concurrency_tests.
if(NOT TARGET talvixid_concurrency_tests)
  add_custom_target(talvixid_concurrency_tests)
endif()

function(talvixid_test name)
  cmake_parse_arguments(T "LOCAL_PORT;CONCURRENCY" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  talvixid_warnings(${name})
  if(T_LOCAL_PORT)
    # Under a cross toolchain ctest starts the runner in the emulator, and the runner must
    # start the test there too: the emulator cannot exec a foreign binary by itself.
    add_test(NAME ${name}
             COMMAND talvixid_with_local_port ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${name}>)
    add_dependencies(${name} talvixid_with_local_port)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(_labels ${T_LABEL})
  if(T_CONCURRENCY)
    list(APPEND _labels concurrency)
    add_dependencies(talvixid_concurrency_tests ${name})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${_labels}" TIMEOUT ${T_TIMEOUT})
endfunction()
