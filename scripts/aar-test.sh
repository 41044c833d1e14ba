#!/usr/bin/env bash
# Builds the stand-in AAR from the three cross checks' outputs (scripts/build-aar.sh) and checks
# what an app's build and a device will read from it: exactly the expected entries; in each ABI
# folder an ELF of that machine with 16 KB-aligned LOAD segments, the project's version as text
# and the same build id as its unstripped copy beside the archive; proguard.txt equal to
# talvixid-sdk.pro; a manifest that parses with minSdk 21 and says stand-in; an empty
# classes.jar; the Maven repository beside it (scripts/CheckMavenRepo.java). A second build must
# give the same bytes, and the script must refuse a library of another machine in an ABI's place.
# The release mode must refuse these glibc builds for each reason a device would, and the release
# command must stop at once without an NDK.
#
#   scripts/aar-test.sh        (after scripts/cross-check.sh arm64, armhf and x86_64)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/env.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/talvixid-aar-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "aar-test: FAIL: $*" >&2
  failures=$((failures + 1))
}

# The one place the version is set.
version=$(sed -n 's/^project(talvixid-sdk VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "aar-test: no version in CMakeLists.txt's project()" >&2; exit 1; }

scripts/build-aar.sh "$work/out"
aar=$work/out/libtalvixid-sdk-standin-$version.aar
[ -f "$aar" ] || { echo "aar-test: no $aar" >&2; ls "$work/out" >&2; exit 1; }

expected="AndroidManifest.xml
R.txt
assets/libtalvixid-sdk/NOTICE.txt
classes.jar
jni/arm64-v8a/libtalvixid-sdk.so
jni/armeabi-v7a/libtalvixid-sdk.so
jni/x86_64/libtalvixid-sdk.so
proguard.txt"
listed=$(jar tf "$aar" | grep -v '/$' | LC_ALL=C sort)
[ "$listed" = "$expected" ] || fail "entries are [$(xargs <<<"$listed")], not [$(xargs <<<"$expected")]"

mkdir -p "$work/x"
(cd "$work/x" && jar xf "$aar")

declare -A machine_of=([arm64-v8a]=AArch64 [armeabi-v7a]=ARM [x86_64]="Advanced Micro Devices X86-64")
for abi in arm64-v8a armeabi-v7a x86_64; do
  lib=$work/x/jni/$abi/libtalvixid-sdk.so
  machine=$(readelf -h "$lib" | sed -n 's/^ *Machine: *//p')
  [ "$machine" = "${machine_of[$abi]}" ] || fail "$abi: the library is for $machine"
  aligns=$(readelf -lW "$lib" | awk '$1 == "LOAD" {print $NF}' | sort -u | xargs)
  [ "$aligns" = 0x4000 ] || fail "$abi: LOAD segments aligned to [$aligns], not 0x4000"
  readelf -SW "$lib" | grep -q ' \.symtab ' && fail "$abi: the packed library is not stripped"
  strings -a "$lib" | grep -xF "libtalvixid-sdk $version" >/dev/null ||
    fail "$abi: the library does not say 'libtalvixid-sdk $version'"
  symbols=$work/out/symbols/$abi/libtalvixid-sdk.so
  readelf -SW "$symbols" | grep -q ' \.symtab ' || fail "$abi: $symbols has no symbol table"
  id=$(readelf -n "$lib" | sed -n 's/^ *Build ID: //p')
  grep -qxF "$abi $id" "$work/out/symbols/build-ids.txt" ||
    fail "$abi: build id $id is not in build-ids.txt"
  [ "$(readelf -n "$symbols" | sed -n 's/^ *Build ID: //p')" = "$id" ] ||
    fail "$abi: the unstripped copy carries another build id"
done

cmp -s "$work/x/proguard.txt" talvixid-sdk.pro || fail "proguard.txt differs from talvixid-sdk.pro"
java scripts/CheckAarManifest.java "$work/x/AndroidManifest.xml" 21 vn.talvix.sdk.natives.standin \
  "$version" || fail "the manifest"
grep -q '<!-- stand-in: ' "$work/x/AndroidManifest.xml" || fail "the manifest does not say stand-in"
[ ! -s "$work/x/R.txt" ] || fail "R.txt is not empty"
classes=$(jar tf "$work/x/classes.jar") || fail "classes.jar is no jar"
grep -q '\.class$' <<<"$classes" && fail "classes.jar holds classes"
grep -q '^openssl ' "$work/x/assets/libtalvixid-sdk/NOTICE.txt" || fail "NOTICE.txt lacks OpenSSL's licence"

java scripts/CheckMavenRepo.java "$work/out/repo" vn.talvix.sdk libtalvixid-sdk-standin "$version" \
  "$aar" || fail "the Maven repository"
grep -q '<description>Stand-in: ' \
  "$work/out/repo/vn/talvix/sdk/libtalvixid-sdk-standin/$version/libtalvixid-sdk-standin-$version.pom" ||
  fail "the POM does not say stand-in"

scripts/build-aar.sh "$work/again" >/dev/null
cmp -s "$aar" "$work/again/libtalvixid-sdk-standin-$version.aar" || fail "a second build gives other bytes"
diff -r "$work/out/repo" "$work/again/repo" >/dev/null || fail "a second build gives another Maven repository"

# Glibc builds are never a release: each is refused for every rule it breaks, and nothing is
# written. Bionic imports, alignment and exports they pass (the cross checks see to it).
rc=0
out=$(scripts/build-aar.sh --release "$work/release" 2>&1) || rc=$?
declare -A refusals_of=([arm64-v8a]="android-note needed symbol-versions"
  [armeabi-v7a]="android-note float-abi needed symbol-versions"
  [x86_64]="android-note needed symbol-versions")
for abi in arm64-v8a armeabi-v7a x86_64; do
  named=$(sed -n "s|^check-release: jni/$abi/libtalvixid-sdk.so: \([a-z-]*\): .*|\1|p" <<<"$out" |
    LC_ALL=C sort -u | xargs)
  [ "$named" = "${refusals_of[$abi]}" ] ||
    fail "$abi: the release mode refused the stand-in for [$named], not [${refusals_of[$abi]}]"
done
((rc == 1)) && [ -z "$(ls -A "$work/release")" ] ||
  fail "the release mode took the stand-ins (exit $rc): $out"

rc=0
scripts/check-release.sh "$aar" >/dev/null 2>&1 || rc=$?
((rc == 1)) || fail "check-release.sh on the stand-in AAR itself ended with $rc, not 1"

# The release command needs an NDK, and says so before it builds anything.
for ndk in "" "$work"; do
  rc=0
  out=$(env ANDROID_NDK="$ndk" scripts/release-android.sh 2>&1) || rc=$?
  ((rc == 2)) && grep -q 'install the Android NDK' <<<"$out" && ! grep -q 'build-deps' <<<"$out" ||
    fail "release-android.sh with ANDROID_NDK='$ndk' ended with $rc: $out"
done

# A library in the wrong ABI's folder would crash only on a device: the script refuses it.
if out=$(scripts/build-aar.sh "$work/swapped" arm64-v8a=build-cross-armhf 2>&1); then
  fail "the script packed armhf's library as arm64-v8a"
elif ! grep -q 'arm64-v8a: .* is ELF32 ARM, not ELF64 AArch64' <<<"$out"; then
  fail "for armhf's library as arm64-v8a the script said: $out"
fi

if ((failures)); then
  echo "aar-test: $failures check(s) failed" >&2
  exit 1
fi
echo "aar-test: $(basename "$aar") is $(stat -c %s "$aar") bytes, 3 ABIs, all checks passed;" \
  "the release mode refuses it"
