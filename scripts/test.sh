#!/usr/bin/env bash
# Installs every dependency, builds, and runs all tests: first the regular build (every test,
# the JVM ones included), then an AddressSanitizer/UBSan build of the JVM-free tests.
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

# Static dependency builds for the ARM ABIs, their JVM-free tests under qemu-user.
scripts/cross-check.sh arm64
scripts/cross-check.sh armhf
