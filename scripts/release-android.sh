#!/usr/bin/env bash
# Makes a release: builds libtalvixid-sdk.so for arm64-v8a, armeabi-v7a and x86_64 with the NDK
# that ANDROID_NDK names (the static dependencies with scripts/build-deps.sh, then the library,
# at android-21), refuses anything a device would not load (scripts/check-release.sh), and
# writes the AAR and the Maven repository:
#
#   ANDROID_NDK=/path/to/ndk scripts/release-android.sh
#
#   build-android/libtalvixid-sdk-<version>.aar
#   build-android/repo/vn/talvix/sdk/libtalvixid-sdk/...   the Maven repository
#   build-android/symbols/                                 unstripped libraries and build ids
#   build-android/deps/<abi>                               the dependency prefixes
#   build-android-<abi>/                                   the library's build per ABI
# The version is CMake's project(VERSION). Without an NDK it stops before building anything.
set -euo pipefail
cd "$(dirname "$0")/.."

ndk_version=27.2.12479018  # the one the README's Gradle snippet names
no_ndk() {
  cat >&2 <<EOF
release-android: $1.
To build a release, install the Android NDK (r27, $ndk_version: Android Studio's SDK Manager,
SDK Tools, "NDK (Side by side)", or sdkmanager "ndk;$ndk_version") and point ANDROID_NDK at
its directory, the one that holds build/cmake/android.toolchain.cmake, for example
  export ANDROID_NDK=\$HOME/Android/Sdk/ndk/$ndk_version
EOF
  exit 2
}
[ -n "${ANDROID_NDK:-}" ] || no_ndk "ANDROID_NDK is not set"
ndk=$ANDROID_NDK
toolchain=$ndk/build/cmake/android.toolchain.cmake
[ -f "$toolchain" ] && [ -f "$ndk/source.properties" ] ||
  no_ndk "ANDROID_NDK=$ndk is not an NDK (no build/cmake/android.toolchain.cmake and source.properties)"
revision=$(sed -n 's/^Pkg.Revision *= *//p' "$ndk/source.properties")
echo "release-android: NDK $revision at $ndk"

. scripts/env.sh
jobs=${TALVIXID_JOBS:-$jobs}
((jobs <= 8)) || jobs=8
out=build-android
abis=(arm64-v8a armeabi-v7a x86_64)
platform=(-DANDROID_PLATFORM=android-21)

SECONDS=0
mkdir -p "$out/deps"
pairs=()
for abi in "${abis[@]}"; do
  # Cached by the pins and the compiler, so a second release builds the dependencies no more.
  prefix=$(TALVIXID_DEPS_JOBS=$jobs scripts/build-deps.sh "$toolchain" -- -DANDROID_ABI="$abi" \
    "${platform[@]}" | tail -n 1)
  ln -sfn "$prefix" "$out/deps/$abi"
  build=build-android-$abi
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DANDROID_ABI="$abi" \
    "${platform[@]}" -DCMAKE_BUILD_TYPE=Release -DTALVIXID_BUILD_TESTS=OFF \
    -DTALVIXID_STATIC_DEPS=ON -DTALVIXID_DEPS_ROOT="$PWD/$out/deps"
  cmake --build "$build" -j "$jobs" --target talvixid-sdk
  # What ships names no directory of the build machine: two machines then build the same bytes.
  for path in "$prefix" "$PWD" "$ndk"; do
    ! grep -q -F -- "$path" "$build/stripped/libtalvixid-sdk.so" ||
      { echo "release-android: $abi: the stripped library contains the path $path" >&2; exit 1; }
  done
  echo "release-android: $abi built (${SECONDS}s)"
  pairs+=("$abi=$build")
done

scripts/build-aar.sh --release "$out" "${pairs[@]}"
echo "release-android: done in ${SECONDS}s"
