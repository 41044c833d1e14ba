#!/usr/bin/env bash
# Packs the per-ABI libraries into an Android library archive that an app adds as one
# dependency, and puts it into a Maven repository directory:
#
#   scripts/build-aar.sh [--release] [OUT_DIR] [ABI=BUILD_DIR ...]
#
# --release packs NDK builds for devices (scripts/release-android.sh): every library must pass
# scripts/check-release.sh, or nothing is written. Without it the libraries are the cross checks'
# glibc builds, which no device loads, and everything is named a stand-in: the artifact
# libtalvixid-sdk-standin, the manifest's package and a comment in it.
#
# OUT_DIR (default build-aar/) receives
#   <artifact>-<version>.aar  jni/<abi>/libtalvixid-sdk.so (stripped), AndroidManifest.xml
#                         (minSdk 21), proguard.txt (talvixid-sdk.pro, applied to the app that
#                         depends on it), assets/libtalvixid-sdk/NOTICE.txt (the licences of the
#                         bundled dependencies, from the dependency prefix; assets reach the APK),
#                         an empty classes.jar and an empty R.txt
#   repo/                 the Maven repository (scripts/write-maven-repo.sh), group vn.talvix.sdk
#   symbols/<abi>/libtalvixid-sdk.so   the unstripped libraries, for symbol upload
#   symbols/build-ids.txt              "<abi> <build id>", the same id in both copies
# The version is the project's (CMake's project(VERSION)), read from each build directory; every
# library must carry it as "libtalvixid-sdk <version>". The build directories default to
# build-cross-arm64, build-cross-armhf and build-cross-x86_64 (scripts/cross-check.sh) for
# arm64-v8a, armeabi-v7a and x86_64. Each library must be an ELF of its ABI's machine with
# 16 KB-aligned LOAD segments; the archive's bytes depend only on its inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh

fail() { echo "build-aar: $*" >&2; exit 1; }

release=0
if [ "${1:-}" = --release ]; then
  release=1
  shift
fi
out=build-aar
if (($#)) && [[ "$1" != *=* ]]; then
  out=$1
  shift
fi
abis=(arm64-v8a armeabi-v7a x86_64)
declare -A dir_of=([arm64-v8a]=build-cross-arm64 [armeabi-v7a]=build-cross-armhf
  [x86_64]=build-cross-x86_64)
declare -A machine_of=([arm64-v8a]=AArch64 [armeabi-v7a]=ARM
  [x86_64]="Advanced Micro Devices X86-64")
declare -A class_of=([arm64-v8a]=ELF64 [armeabi-v7a]=ELF32 [x86_64]=ELF64)
for arg in "$@"; do
  abi=${arg%%=*}
  [ -n "${machine_of[$abi]:-}" ] || fail "unknown ABI $abi (one of ${abis[*]})"
  dir_of[$abi]=${arg#*=}
done

# The build-id note survives stripping: a crash report names it, and the upload is matched by it.
build_id() { readelf -n "$1" | sed -n 's/^ *Build ID: //p'; }

group=vn.talvix.sdk
if ((release)); then
  artifact=libtalvixid-sdk
  package=vn.talvix.sdk.natives
  description="Native account library: libtalvixid-sdk.so for arm64-v8a, armeabi-v7a and x86_64, API 21 and later"
else
  artifact=libtalvixid-sdk-standin
  package=vn.talvix.sdk.natives.standin
  description="Stand-in: glibc builds of the cross checks, which no Android device loads; for testing the packaging only"
fi

notice=""
version=""
tree=$(mktemp -d "${TMPDIR:-/tmp}/talvixid-aar.XXXXXX")
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/aar" "$out"
rm -rf "$out/symbols" "$out"/libtalvixid-sdk*.aar "$out/repo"
mkdir -p "$out/symbols"
for abi in "${abis[@]}"; do
  dir=${dir_of[$abi]}
  lib=$dir/stripped/libtalvixid-sdk.so
  full=$dir/libtalvixid-sdk.so
  [ -f "$lib" ] && [ -f "$full" ] || fail "$abi: no $lib and $full (run scripts/cross-check.sh first)"
  header=$(readelf -h "$lib")
  machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
  class=$(sed -n 's/^ *Class: *//p' <<<"$header")
  [ "$machine" = "${machine_of[$abi]}" ] && [ "$class" = "${class_of[$abi]}" ] ||
    fail "$abi: $lib is $class $machine, not ${class_of[$abi]} ${machine_of[$abi]}"
  while read -r align; do
    (((align & 16383) == 0 && align > 0)) || fail "$abi: $lib has a LOAD segment aligned to $align"
  done < <(readelf -lW "$lib" | awk '$1 == "LOAD" {print $NF}')
  id=$(build_id "$lib")
  [ -n "$id" ] && [ "$id" = "$(build_id "$full")" ] ||
    fail "$abi: $lib and $full do not carry the same build id"
  cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$dir/CMakeCache.txt" 2>/dev/null | head -n 1; }
  # One version for every ABI, and the one each library says it is.
  built=$(cache_value CMAKE_PROJECT_VERSION)
  [ -n "$built" ] || fail "$abi: $dir/CMakeCache.txt names no CMAKE_PROJECT_VERSION"
  [ -z "$version" ] || [ "$built" = "$version" ] ||
    fail "$abi: $dir was configured for version $built, another ABI for $version"
  version=$built
  strings -a "$lib" | grep -xF "libtalvixid-sdk $version" >/dev/null ||
    fail "$abi: $lib does not carry the text 'libtalvixid-sdk $version'"
  mkdir -p "$tree/aar/jni/$abi" "$out/symbols/$abi"
  cp "$lib" "$tree/aar/jni/$abi/"
  cp "$full" "$out/symbols/$abi/"
  printf '%s %s\n' "$abi" "$id" >>"$out/symbols/build-ids.txt"

  # The licences: the prefix the library was linked against says what it bundles (named by
  # CMAKE_PREFIX_PATH in the cross checks, by TALVIXID_DEPS_ROOT and the ABI in NDK builds).
  prefix=$(cache_value CMAKE_PREFIX_PATH)
  [ -n "$prefix" ] || prefix=$(cache_value TALVIXID_DEPS_ROOT)/$abi
  [ -f "$prefix/NOTICE.txt" ] || fail "$abi: no NOTICE.txt in its dependency prefix '$prefix'"
  if [ -z "$notice" ]; then
    notice=$prefix/NOTICE.txt
  elif ! cmp -s "$notice" "$prefix/NOTICE.txt"; then
    fail "$abi: $prefix/NOTICE.txt differs from $notice: the ABIs bundle different dependencies"
  fi
done
if ((release)); then
  if ! scripts/check-release.sh "$tree/aar"; then
    rm -rf "$out/symbols"
    fail "release refused: the libraries above are not for devices; nothing written"
  fi
fi

# An AAR's assets are merged into the APK's assets/ by the app's default packaging, where the
# app can show them; a file at the archive's root never reaches the APK, and Java resources
# named NOTICE or LICENSE are among those AGP drops by default.
mkdir -p "$tree/aar/assets/libtalvixid-sdk"
cp "$notice" "$tree/aar/assets/libtalvixid-sdk/NOTICE.txt"
cp talvixid-sdk.pro "$tree/aar/proguard.txt"
: >"$tree/aar/R.txt"
# The namespace is the archive's own: an app's build refuses two libraries with one namespace.
{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  ((release)) || echo '<!-- stand-in: glibc builds of the cross checks, which no Android device loads -->'
  cat <<EOF
<manifest xmlns:android="http://schemas.android.com/apk/res/android"
    package="$package"
    android:versionName="$version">
    <uses-sdk android:minSdkVersion="21" />
</manifest>
EOF
} >"$tree/aar/AndroidManifest.xml"

# Fixed entry dates and order: the same inputs give the same archive.
date=1980-02-01T00:00:00Z
mkdir -p "$tree/empty"
jar --create --file "$tree/aar/classes.jar" --date="$date" -C "$tree/empty" .
entries=()
for entry in AndroidManifest.xml classes.jar R.txt proguard.txt assets/libtalvixid-sdk/NOTICE.txt \
  "${abis[@]/#/jni/}"; do
  [[ "$entry" != jni/* ]] || entry=$entry/libtalvixid-sdk.so
  entries+=(-C "$tree/aar" "$entry")
done
aar=$out/$artifact-$version.aar
jar --create --no-manifest --file "$aar" --date="$date" "${entries[@]}"
scripts/write-maven-repo.sh "$out/repo" "$group" "$artifact" "$version" "$aar" \
  "$tree/aar/assets/libtalvixid-sdk/NOTICE.txt" "$description"
echo "build-aar: $aar is $(stat -c %s "$aar") bytes; Maven repository $out/repo" \
  "($group:$artifact:$version); unstripped libraries and build ids in $out/symbols/"
