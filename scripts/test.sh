#!/usr/bin/env bash
# Installs every dependency, builds, and runs all tests, one build directory per build type:
#   build/             every test, the JVM ones included (the system's libcurl and OpenSSL)
#   build-asan/        the JVM-free tests under AddressSanitizer/UBSan
#   build-tsan/        the concurrency tests under ThreadSanitizer, dependencies instrumented too
#                      (scripts/concurrency-check.sh; --runs N there runs them N times)
#   build-fuzz/        each fuzz target for a short time from its corpus in fuzz/corpus/ (clang)
#   build-cross-<abi>/ the static shipping build for x86_64 (with the JVM-hosted tests), arm64 and
#                      armhf (JVM-free tests under qemu-user) (scripts/cross-check.sh), packed
#                      as the stand-in AAR (scripts/aar-test.sh)
# Each stage prints a heading and writes its output to build-logs/<stage>.log; a failure names
# the stage, the step and the log.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/stages.sh

stages_begin 11

stage "install"
step "Debian packages" scripts/install-deps.sh
. scripts/env.sh

stage "format check"
step "clang-format" scripts/check-format.sh

stage "build"
# Every option named, so that a build/ configured otherwise before (by hand, an older demo) gets
# the whole test build again.
step "configure" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVIXID_BUILD_TESTS=ON -DTALVIXID_BUILD_BENCHMARKS=ON
step "compile" cmake --build build -j "$jobs"

stage "tests"
step "ctest" ctest --test-dir build --output-on-failure -j "$jobs"

stage "ASan and UBSan"
step "configure" cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIXID_SANITIZE=ON
step "compile" cmake --build build-asan -j "$jobs"
step "ctest" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L native

stage "TSan"
step "instrumented dependencies, build and concurrency tests" scripts/concurrency-check.sh
stage_show "build-deps: .* (built|done) in"

stage "fuzz"
step "configure" cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTALVIXID_FUZZ=ON -DTALVIXID_BUILD_TESTS=OFF
step "compile" cmake --build build-fuzz -j "$jobs" --target talvixid_fuzzers
step "ctest" ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz

# The shipping configuration: the static dependency builds, on x86_64 with the JVM-hosted tests,
# for the ARM ABIs with their JVM-free tests under qemu-user and the check of their imports
# against Android's C library.
for abi in x86_64 arm64 armhf; do
  stage "cross check $abi"
  step "dependencies, build and tests" scripts/cross-check.sh "$abi"
  stage_show "stripped libtalvixid-sdk.so is|bionic imports|build-deps: .* (built|done) in"
done

# What an app adds: the three libraries above in one AAR, with the rules, manifest and licences,
# in a Maven repository; the release checks, proved on bionic-shaped fixtures and refusing these
# glibc stand-ins.
stage "AAR"
step "release checks on bionic-shaped fixtures" scripts/check-release-test.sh
step "build and check the stand-in AAR" scripts/aar-test.sh
stage_show "check-release-test:|aar-test:"

stages_end
