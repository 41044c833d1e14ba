#!/usr/bin/env bash
# Proves scripts/check-release.sh on libraries shaped as NDK builds are: the fixture of
# android/release-fixture/, linked with clang and lld against stub libc.so and liblog.so under
# Android's names, must pass on all three ABIs, and each variant that breaks one rule must be
# refused for that rule alone.
#
#   scripts/check-release-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

src=android/release-fixture
work=$(mktemp -d "${TMPDIR:-/tmp}/talvixid-check-release-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

declare -A target_of=([arm64-v8a]=aarch64-linux-android21 [armeabi-v7a]=armv7a-linux-androideabi21
  [x86_64]=x86_64-linux-android21)
# cc ABI|TRIPLE ARGS...: a shared library, without the C library's start files and libraries.
cc() {
  clang --target="${target_of[$1]:-$1}" -fuse-ld=lld -nostdlib -shared -fPIC -O1 -Wall "${@:2}"
}

# The stubs, per ABI, with the sonames the NDK's stub libraries carry.
for abi in "${!target_of[@]}"; do
  stubs=$work/stubs/$abi
  mkdir -p "$stubs/glibc"
  cc "$abi" -DSTUB_LIBC -Wl,-soname,libc.so -Wl,--version-script,$src/libc.map \
    -o "$stubs/libc.so" $src/stubs.c
  cc "$abi" -DSTUB_LIBC -Wl,-soname,libc.so -Wl,--version-script,$src/glibc.map \
    -o "$stubs/glibc/libc.so" $src/stubs.c
  cc "$abi" -DSTUB_LIBLOG -Wl,-soname,liblog.so -o "$stubs/liblog.so" $src/stubs.c
  # Shipped inside the AAR, so built as a release library itself.
  cc "$abi" -DSTUB_CXX -Wl,-soname,libc++_shared.so -Wl,-z,max-page-size=16384 \
    -o "$stubs/libc++_shared.so" $src/stubs.c $src/android-note.S "$stubs/libc.so"
done

# fixture CASE ABI [FLAGS...]: links the fixture into $work/CASE/jni/ABI/libtalvixid-sdk.so, as
# the NDK links a release (16 KB pages, the ABI note) unless FLAGS say otherwise. "-no-note"
# leaves the note out, "-glibc" links the glibc-versioned libc stub instead of bionic's, and
# "-hard-float" compiles for 32-bit ARM's hard-float ABI (clang refuses it for Android targets).
fixture() {
  local case=$1 abi=$2 target=$2 note=$src/android-note.S libc=$work/stubs/$2/libc.so flags=()
  shift 2
  for flag in "$@"; do
    case "$flag" in
      -no-note) note="" ;;
      -glibc) libc=$work/stubs/$abi/glibc/libc.so ;;
      -hard-float) target=armv7a-linux-gnueabihf ;;
      *) flags+=("$flag") ;;
    esac
  done
  mkdir -p "$work/$case/jni/$abi"
  cc "$target" -fvisibility=hidden -Wl,-z,max-page-size=16384 "${flags[@]}" \
    -o "$work/$case/jni/$abi/libtalvixid-sdk.so" $src/fixture.c $note "$libc" \
    "$work/stubs/$abi/liblog.so"
}

# expect CASE RULES...: the check refuses CASE for exactly RULES (none: it passes).
expect() {
  local case=$1 rc=0 out named
  shift
  out=$(scripts/check-release.sh "$work/$case" 2>&1) || rc=$?
  named=$(sed -n 's/^check-release: jni\/[^:]*: \([a-z-]*\): .*/\1/p' <<<"$out" |
    LC_ALL=C sort -u | xargs)
  if (($# == 0 && rc != 0)) || (($# && rc != 1)) || [ "$named" != "$*" ]; then
    echo "check-release-test: FAIL: $case: refused for [$named] (exit $rc), not [$*];" \
      "the check said:"$'\n'"$out" >&2
    failures=$((failures + 1))
  fi
}

for abi in arm64-v8a armeabi-v7a x86_64; do
  fixture bionic-shaped "$abi"
done
expect bionic-shaped

# The C++ runtime is accepted only beside the library that needs it.
fixture cxx-runtime-shipped arm64-v8a -DFIXTURE_CXX_RUNTIME "$work/stubs/arm64-v8a/libc++_shared.so"
cp "$work/stubs/arm64-v8a/libc++_shared.so" "$work/cxx-runtime-shipped/jni/arm64-v8a/"
expect cxx-runtime-shipped
fixture cxx-runtime-missing arm64-v8a -DFIXTURE_CXX_RUNTIME "$work/stubs/arm64-v8a/libc++_shared.so"
expect cxx-runtime-missing needed

# One broken property each: case, ABI, how it is built, the rule it must fail.
while read -r case abi flags rule; do
  # shellcheck disable=SC2086 # the flags are words
  fixture "$case" "$abi" $flags
  expect "$case" "$rule"
done <<'EOF'
glibc-versions    x86_64      -glibc                    symbol-versions
no-android-note   arm64-v8a   -no-note                  android-note
note-for-api-24   x86_64      -DFIXTURE_API=24          android-note
hard-float        armeabi-v7a -hard-float               float-abi
import-past-21    arm64-v8a   -DFIXTURE_LATE_IMPORT     bionic-imports
pages-of-4-kb     x86_64      -Wl,-z,max-page-size=4096 page-alignment
extra-export      armeabi-v7a -DFIXTURE_EXTRA_EXPORT    exports
EOF

if ((failures)); then
  echo "check-release-test: $failures check(s) failed" >&2
  exit 1
fi
echo "check-release-test: the bionic-shaped fixture passes on 3 ABIs; each broken rule refused"
