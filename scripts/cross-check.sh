#!/usr/bin/env bash
# Builds the library for one ABI with the dependencies linked statically, then builds the
# JVM-free tests for that ABI and runs them: cross ABIs under qemu-user (through the toolchain
# file's emulator), x86_64 natively and with the JVM-hosted tests. On every ABI it checks the
# library's C library imports against Android's (scripts/check-bionic-imports.sh). Also
# configures the CMake Android branch against a stand-in toolchain file with the same dependency
# prefix, so that a mistake there fails here. Runs in a fresh shell after scripts/install-deps.sh:
# it sets up the JDK itself (scripts/env.sh).
#
#   scripts/cross-check.sh arm64|armhf|x86_64 [-- CMAKE_ARGS...]
#
# Builds into build-cross-<abi>/; the dependency prefix comes from scripts/build-deps.sh (cached,
# see there). Prints the stripped size of the production library at the end, and fails when it
# is past the ABI's budget (set with its toolchain below); the link map's summary per archive
# (scripts/size-map.sh) goes before it.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh

(($# >= 1)) || { echo "usage: $0 arm64|armhf|x86_64 [-- CMAKE_ARGS...]" >&2; exit 2; }
abi=$1
shift
extra_args=()
if (($#)); then
  [ "$1" = "--" ] || { echo "usage: $0 arm64|armhf|x86_64 [-- CMAKE_ARGS...]" >&2; exit 2; }
  shift
  extra_args=("$@")
fi

# The size budget of each stripped library, in bytes: what it measured when the budget was set,
# plus 1 %. A library past it fails the check, so that growth is a decision (a new figure here,
# its reason in the commit), not an accident; scripts/size-map.sh shows where the bytes go.
case "$abi" in
  arm64) toolchain=cmake/toolchains/aarch64-linux-gnu.cmake; android_abi=arm64-v8a; budget=3116000 ;;
  armhf) toolchain=cmake/toolchains/arm-linux-gnueabihf.cmake; android_abi=armeabi-v7a; budget=1902000 ;;
  x86_64) toolchain=cmake/toolchains/x86_64-linux-gnu.cmake; android_abi=x86_64; budget=3218000 ;;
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
# On x86_64 the build machine runs the JVM too: the JVM-hosted tests (the natives end to end)
# then run against the shipping configuration as well.
if [ "$abi" = x86_64 ]; then
  jvm_tests=ON
  labels="native|jvm"
else
  jvm_tests=OFF
  labels=native
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DTALVIXID_STATIC_DEPS=ON -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_ROOT_PATH="$prefix;/" \
  -DTALVIXID_JVM_TESTS=$jvm_tests "${extra_args[@]}" >"$build/configure.log" 2>&1 ||
  { tail -n 40 "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L "$labels"
echo "cross-check $abi: built and tested (${SECONDS}s)"

# These builds link glibc, but on a device the C library is bionic: every C function the library
# or its dependencies import must be there at the minimum API level. First the check's own test:
# its fixture imports what bionic lacks, and the check must name exactly those.
fixture=testing/bionic-imports-fixture.c
cc=$(sed -n 's/^set(CMAKE_C_COMPILER \([^ )]*\))$/\1/p' "$toolchain")
"$cc" -shared -fPIC -O1 -o "$build/bionic-imports-fixture.so" "$fixture"
rc=0
out=$(scripts/check-bionic-imports.sh "$build/bionic-imports-fixture.so" "$abi" 2>&1) || rc=$?
named=$(sed -n 's/^  \([^ :]*\): .*/\1/p' <<<"$out" | sort | xargs)
expected=$(sed -n "s|^// expect $abi: ||p" "$fixture")
if ((rc != 1)) || [ "$named" != "$expected" ]; then
  echo "$out" >&2
  echo "cross-check $abi: for $fixture the bionic import check named [$named] (exit $rc)," \
    "not [$expected] (exit 1)" >&2
  exit 1
fi
bionic=$(scripts/check-bionic-imports.sh "$build/libtalvixid-sdk.so" "$abi") ||
  { echo "cross-check $abi: imports that Android's C library lacks at API 21, above" >&2; exit 1; }
echo "cross-check $abi: $bionic"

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

# What ships names no directory of the build machine: not the dependency prefix (the cache),
# not the checkout. Such a path would also make two builds of the same pins differ.
for path in "$prefix" "$PWD"; do
  if grep -q -F -- "$path" "$build/stripped/libtalvixid-sdk.so"; then
    echo "cross-check $abi: the stripped library contains the build machine's $path" >&2
    exit 1
  fi
done

scripts/size-map.sh "$build/libtalvixid-sdk.so.map"
size=$(stat -c %s "$build/stripped/libtalvixid-sdk.so")
echo "cross-check $abi: stripped libtalvixid-sdk.so is $size bytes ($((size / 1024)) KiB)," \
  "budget $budget bytes; ${SECONDS}s in all"
if ((size > budget)); then
  echo "cross-check $abi: the stripped library is $((size - budget)) bytes over its budget of" \
    "$budget bytes; where they go: scripts/size-map.sh $build/libtalvixid-sdk.so.map" >&2
  exit 1
fi
