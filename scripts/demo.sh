#!/usr/bin/env bash
# The first command to run on a fresh Debian machine: installs what is missing, builds the
# library, the local identity server and the sample app into build/, then walks through every
# operation against the server. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
. scripts/env.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIXID_BUILD_BENCHMARKS=OFF
cmake --build build -j "$jobs" --target talvixid-sdk-local talvixid-local-server \
  talvixid_sample talvixid_sample_android_stubs
exec scripts/run-walkthrough.sh build
