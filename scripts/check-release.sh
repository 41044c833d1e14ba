#!/usr/bin/env bash
# Refuses an AAR's native libraries unless a device's loader and an app's build would take them,
# reading each jni/<abi>/*.so of an AAR (or of the directory it is unpacked into):
#
#   scripts/check-release.sh [--api N] AAR|DIR
#
# Rules, each named in its refusals:
#   needed           NEEDED entries are Android's libc.so, libm.so, libdl.so, liblog.so, or the
#                    C++ runtime (libc++_shared.so) shipped beside the library in its folder;
#   symbol-versions  no glibc or GNU runtime symbol versions (GLIBC_*, GLIBCXX_*, CXXABI_*, GCC_*):
#                    bionic defines none, so the loader finds no symbol of such a version;
#   android-note     the ABI note of Android's start files (.note.android.ident) for API N;
#   float-abi        armeabi-v7a is softfp: no hard-float e_flags, no Tag_ABI_VFP_args in
#                    VFP registers;
#   bionic-imports   every C library import exists in bionic at API N on that ABI
#                    (scripts/check-bionic-imports.sh);
#   page-alignment   LOAD segments aligned to 16 KB (Android 15 and later on 16 KB-page devices);
#   exports          libtalvixid-sdk.so exports exactly the names of cmake/exports.map.
# API defaults to 21, the AAR's minSdk. Prints one line per refusal,
# "check-release: jni/<abi>/<lib>: <rule>: <what was found>", and exits 1 on any; exit 2 for
# usage or unreadable input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/env.sh"  # jar, to unpack an AAR
readelf=${READELF:-readelf}

usage() { echo "usage: $0 [--api N] AAR|DIR" >&2; exit 2; }
api=21
if [ "${1:-}" = --api ]; then
  api=${2:-}
  shift 2 || usage
fi
(($# == 1)) && [[ "$api" =~ ^[0-9]+$ ]] || usage
input=$1

tree=$input
if [ -f "$input" ]; then
  tree=$(mktemp -d "${TMPDIR:-/tmp}/talvixid-check-release.XXXXXX")
  trap 'rm -rf "$tree"' EXIT
  archive=$(cd "$(dirname "$input")" && pwd)/$(basename "$input")
  (cd "$tree" && jar xf "$archive") ||
    { echo "check-release: cannot unpack $input" >&2; exit 2; }
fi
[ -d "$tree/jni" ] || { echo "check-release: $input holds no jni/ folder" >&2; exit 2; }

# The exported names, from the version script the library is linked with.
exports=$(sed -n '/global:/,/local:/{s/^ *\([A-Za-z0-9_]*\);$/\1/p}' "$root/cmake/exports.map" |
  LC_ALL=C sort)
android_needed="libc.so libm.so libdl.so liblog.so"

refusals=0
checked=0
refused=""
refuse() {
  echo "check-release: $name: $1: $2"
  refusals=$((refusals + 1))
  [[ " $refused " == *" $name "* ]] || refused="$refused $name"
}

check_library() {
  local lib=$1 abi=$2 folder
  folder=$(dirname "$lib")
  local dynamic versions notes header
  if ! header=$("$readelf" -hW "$lib" 2>/dev/null); then
    refuse elf "not an ELF file"
    return
  fi
  dynamic=$("$readelf" -dW "$lib")
  versions=$("$readelf" -VW "$lib")
  notes=$("$readelf" -nW "$lib")

  local needed
  while read -r needed; do
    [ -n "$needed" ] || continue
    if [[ " $android_needed " == *" $needed "* ]]; then
      continue
    elif [ "$needed" = libc++_shared.so ]; then
      [ -f "$folder/$needed" ] || refuse needed "NEEDED $needed, a C++ runtime not shipped beside it"
    else
      refuse needed "NEEDED $needed, not Android's ($android_needed) nor shipped beside it"
    fi
  done < <(sed -n 's/.*(NEEDED) *Shared library: \[\(.*\)\]$/\1/p' <<<"$dynamic")

  # Version names that the library needs (from .gnu.version_r) or defines (.gnu.version_d).
  local gnu
  gnu=$(grep -oE '(Name|Parent [0-9]+): *[A-Za-z0-9_.+]+' <<<"$versions" |
    sed 's/.*: *//' | grep -E '^(GLIBC|GLIBCXX|CXXABI|GCC)_' | LC_ALL=C sort -uV | xargs || true)
  [ -z "$gnu" ] || refuse symbol-versions "needs or defines $gnu, which bionic does not define"

  # "Android  0x00000084  NT_VERSION" then "description data: 15 00 00 00 ...": the first word
  # of the description is the API level the library was built for (little-endian on every ABI).
  local note_api
  note_api=$(awk '
    /^Displaying notes found in: / { in_note = ($NF == ".note.android.ident") }
    in_note && /description data:/ {
      sub(/.*description data: */, ""); split($0, b, " ")
      print b[4] b[3] b[2] b[1]; exit
    }' <<<"$notes")
  if [ -z "$note_api" ]; then
    refuse android-note "no .note.android.ident (the ABI note that the NDK's start files add)"
  elif ((16#$note_api != api)); then
    refuse android-note "the ABI note says API $((16#$note_api)), not $api"
  fi

  if [ "$abi" = armeabi-v7a ]; then
    local hard=""
    grep -q 'Flags:.*hard-float ABI' <<<"$header" && hard="e_flags hard-float ABI"
    grep -q 'Tag_ABI_VFP_args: VFP registers' < <("$readelf" -A "$lib") &&
      hard="${hard:+$hard, }Tag_ABI_VFP_args: VFP registers"
    [ -z "$hard" ] || refuse float-abi "hard-float ($hard); armeabi-v7a is softfp"
  fi

  local column out
  case "$abi" in
    arm64-v8a) column=arm64 ;;
    armeabi-v7a) column=armhf ;;
    x86_64) column=x86_64 ;;
    *) column="" ;;
  esac
  if [ -z "$column" ]; then
    refuse bionic-imports "no bionic table for ABI $abi"
  elif ! out=$(READELF=$readelf "$root/scripts/check-bionic-imports.sh" "$lib" "$column" "$api" 2>&1); then
    while read -r line; do
      refuse bionic-imports "$line"
    done < <(sed -n 's/^  //p' <<<"$out")
    grep -q '^  ' <<<"$out" || refuse bionic-imports "$out"
  fi

  local offset vaddr align
  while read -r offset vaddr align; do
    offset=$((offset)) vaddr=$((vaddr)) align=$((align))
    if ((align < 16384 || align % 16384 != 0)); then
      refuse page-alignment "a LOAD segment aligned to $align bytes, not to 16 KB"
    elif (((offset - vaddr) % 16384 != 0)); then
      refuse page-alignment "a LOAD segment's offset and address differ modulo 16 KB"
    fi
  done < <("$readelf" -lW "$lib" | awk '$1 == "LOAD" { print $2, $3, $NF }')

  if [ "$(basename "$lib")" = libtalvixid-sdk.so ]; then
    local defined extra missing
    defined=$("$readelf" -W --dyn-syms "$lib" |
      awk '$1 ~ /^[0-9]+:$/ {
        gsub(/\[[^]]*\] */, "")  # annotations such as [VARIANT_PCS] after the visibility
        $0 = $0
        if ($7 != "UND" && $5 != "LOCAL") { sub(/@.*/, "", $8); print $8 }
      }' |
      LC_ALL=C sort -u)
    if [ "$defined" != "$exports" ]; then
      extra=$(LC_ALL=C comm -23 <(echo "$defined") <(echo "$exports") | xargs)
      missing=$(LC_ALL=C comm -13 <(echo "$defined") <(echo "$exports") | xargs)
      refuse exports "exports $(grep -c . <<<"$defined" || true) names, not those of \
cmake/exports.map; unexpected: [$extra], missing: [$missing]"
    fi
  fi
}

shopt -s nullglob
for lib in "$tree"/jni/*/*.so; do
  abi=$(basename "$(dirname "$lib")")
  name=jni/$abi/$(basename "$lib")
  checked=$((checked + 1))
  check_library "$lib" "$abi"
done
((checked)) || { echo "check-release: no jni/<abi>/*.so in $input" >&2; exit 2; }
if ((refusals)); then
  echo "check-release: refused: $refusals problem(s) in$refused ($(wc -w <<<"$refused") of" \
    "$checked libraries in $input)" >&2
  exit 1
fi
echo "check-release: $checked libraries pass the Android release checks at API $api"
