#!/usr/bin/env bash
# Builds the AAR from the three cross checks' outputs (scripts/build-aar.sh) and checks what an
# app's build and a device will read from it: exactly the expected entries; in each ABI folder an
# ELF of that machine with 16 KB-aligned LOAD segments and the same build id as its unstripped
# copy beside the archive; proguard.txt equal to talvixid-sdk.pro; a manifest that parses with
# minSdk 21; an empty classes.jar. A second build must give the same bytes, and the script must
# refuse a library of another machine in an ABI's place.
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

scripts/build-aar.sh "$work/out"
aar=$work/out/libtalvixid-sdk.aar

expected="AndroidManifest.xml
NOTICE.txt
R.txt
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
  symbols=$work/out/symbols/$abi/libtalvixid-sdk.so
  readelf -SW "$symbols" | grep -q ' \.symtab ' || fail "$abi: $symbols has no symbol table"
  id=$(readelf -n "$lib" | sed -n 's/^ *Build ID: //p')
  grep -qxF "$abi $id" "$work/out/symbols/build-ids.txt" ||
    fail "$abi: build id $id is not in build-ids.txt"
  [ "$(readelf -n "$symbols" | sed -n 's/^ *Build ID: //p')" = "$id" ] ||
    fail "$abi: the unstripped copy carries another build id"
done

cmp -s "$work/x/proguard.txt" talvixid-sdk.pro || fail "proguard.txt differs from talvixid-sdk.pro"
java scripts/CheckAarManifest.java "$work/x/AndroidManifest.xml" 21 || fail "the manifest"
[ ! -s "$work/x/R.txt" ] || fail "R.txt is not empty"
classes=$(jar tf "$work/x/classes.jar") || fail "classes.jar is no jar"
grep -q '\.class$' <<<"$classes" && fail "classes.jar holds classes"
grep -q '^openssl ' "$work/x/NOTICE.txt" || fail "NOTICE.txt lacks OpenSSL's licence"

scripts/build-aar.sh "$work/again" >/dev/null
cmp -s "$aar" "$work/again/libtalvixid-sdk.aar" || fail "a second build gives other bytes"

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
echo "aar-test: $(stat -c %s "$aar") bytes, 3 ABIs, all checks passed"
