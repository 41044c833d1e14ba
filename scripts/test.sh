#!/usr/bin/env bash
# Installs every dependency, builds, and runs all tests, one build directory per build type:
#   build/       every test, the JVM ones included
#   build-asan/  the JVM-free tests under AddressSanitizer/UBSan
#   build-tsan/  the concurrency tests (worker pool, connection pool, the bridge's natives
#                side by side in a JVM) under ThreadSanitizer
#   build-fuzz/  each fuzz target for a short time from its corpus in fuzz/corpus/ (clang)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/env.sh
scripts/check-format.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIXID_SANITIZE=ON
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -L native

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIXID_TSAN=ON
cmake --build build-tsan -j "$jobs" --target talvixid_concurrency_tests
TSAN_OPTIONS=second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTALVIXID_FUZZ=ON -DTALVIXID_BUILD_TESTS=OFF
cmake --build build-fuzz -j "$jobs" --target talvixid_fuzzers
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" -L fuzz

# Static dependency builds for the ARM ABIs, their JVM-free tests under qemu-user.
scripts/cross-check.sh arm64
scripts/cross-check.sh armhf
