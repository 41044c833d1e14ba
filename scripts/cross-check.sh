#!/usr/bin/env bash
# Builds the library for one ABI with the dependencies linked statically, then builds the
# JVM-free tests for that ABI and runs them: cross ABIs under qemu-user (through the toolchain
# file's emulator), x86_64 natively. Also configures the CMake Android branch against a stand-in
# toolchain file with the same dependency prefix, so that a mistake there fails here.
#
#   scripts/cross-check.sh arm64|armhf|x86_64 [-- CMAKE_ARGS...]
#
# Builds into build-cross-<abi>/; the dependency prefix comes from scripts/build-deps.sh (cached,
# see there). Prints the stripped size of the production library at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

(($# >= 1)) || { echo "usage: $0 arm64|armhf|x86_64 [-- CMAKE_ARGS...]" >&2; exit 2; }
abi=$1
shift
extra_args=()
if (($#)); then
  [ "$1" = "--" ] || { echo "usage: $0 arm64|armhf|x86_64 [-- CMAKE_ARGS...]" >&2; exit 2; }
  shift
  extra_args=("$@")
fi

case "$abi" in
  arm64) toolchain=cmake/toolchains/aarch64-linux-gnu.cmake; android_abi=arm64-v8a ;;
  armhf) toolchain=cmake/toolchains/arm-linux-gnueabihf.cmake; android_abi=armeabi-v7a ;;
  x86_64) toolchain=cmake/toolchains/x86_64-linux-gnu.cmake; android_abi=x86_64 ;;
  *) echo "cross-check: unknown ABI $abi" >&2; exit 2 ;;
esac
jobs=${TALVIXID_JOBS:-$(nproc 2>/dev/null || echo 2)}
((jobs <= 8)) || jobs=8
build=build-cross-$abi

SECONDS=0
prefix=$(TALVIXID_DEPS_JOBS=$jobs scripts/build-deps.sh "$toolchain" | tail -n 1)
echo "cross-check $abi: dependency prefix $prefix (${SECONDS}s)"

# The prefix for the dependencies, / for the target's multiarch test packages (GoogleTest, liblog).
mkdir -p "$build"
rm -rf "$build-android"  # configure-only, and cheap: always from scratch
mkdir -p "$build-android"
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DTALVIXID_STATIC_DEPS=ON -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix;/" \
  -DTALVIXID_JVM_TESTS=OFF "${extra_args[@]}" >"$build/configure.log" 2>&1 ||
  { tail -n 40 "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L native
echo "cross-check $abi: built and tested (${SECONDS}s)"

# The Android branch, configured only: the stand-in plays the NDK's toolchain file, and the
# prefix is found the way the README's Gradle snippet finds it, by ABI under one directory.
mkdir -p "$build-android-deps"
ln -sfn "$prefix" "$build-android-deps/$android_abi"
cmake -S . -B "$build-android" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/android-standin.cmake \
  -DANDROID_ABI="$android_abi" -DCMAKE_BUILD_TYPE=Release -DTALVIXID_BUILD_TESTS=OFF \
  -DTALVIXID_STATIC_DEPS=ON -DTALVIXID_DEPS_ROOT="$PWD/$build-android-deps" "${extra_args[@]}" \
  >"$build-android/configure.log" 2>&1 ||
  { tail -n 40 "$build-android/configure.log"; exit 1; }
grep -q "Static CURL::libcurl: $PWD/$build-android-deps/$android_abi/" "$build-android/configure.log" ||
  { echo "cross-check $abi: the Android branch did not take libcurl from $prefix" >&2; exit 1; }
echo "cross-check $abi: Android branch configures"

size=$(stat -c %s "$build/stripped/libtalvixid-sdk.so")
echo "cross-check $abi: stripped libtalvixid-sdk.so is $size bytes ($((size / 1024)) KiB); ${SECONDS}s in all"
