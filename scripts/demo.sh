#!/usr/bin/env bash
# The first command to run on a fresh Debian machine: installs what is missing, builds the
# library, the local identity server and the sample app into build/, then walks through every
# operation against the server. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
heading() { printf '\n=== %s ===\n' "$*"; }

heading "1/4 Install what is missing"
scripts/install-deps.sh
. scripts/env.sh

heading "2/4 Build the library, the local identity server and the sample app"
# Configured exactly as scripts/test.sh configures build/ (an option given here would stay in
# CMake's cache and change what the test command builds); only the demo's targets are built.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTALVIXID_BUILD_TESTS=ON -DTALVIXID_BUILD_BENCHMARKS=ON
cmake --build build -j "$jobs" --target talvixid-sdk-local talvixid-local-server \
  talvixid_sample talvixid_sample_android_stubs

heading "3/4 Start the local identity server"
# The library logs a warning for every refusal; in the steps that are meant to be refused
# (their titles end in "(refused)") those lines are marked, so that they do not read as faults.
scripts/run-walkthrough.sh build 2>&1 | awk '
  /^Walk-through against/ { print "\n=== 4/4 Walk through every operation ===" }
  /^ *[0-9]+\. / { refused = ($0 ~ /\(refused\)$/) }
  refused && / W .*HTTP Error: / { print $0 "   <- expected: this step is meant to fail"; fflush(); next }
  { print; fflush() }'
