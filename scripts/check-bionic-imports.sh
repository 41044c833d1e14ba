#!/usr/bin/env bash
# Fails when a glibc build of a shared library imports a C library symbol that Android's C
# library (bionic's libc, libm, libdl) does not offer at the app's minimum API level on that ABI.
# The cross builds here link against glibc, so nothing else would notice a dependency reaching
# for a function Android only gained later: on a device, such a strong import makes the library
# fail to load, and a weak one reads as NULL.
#
#   scripts/check-bionic-imports.sh [-v] LIBRARY arm64|armhf|x86_64 [API]
#
# API defaults to 21, the library's minimum. -v lists every import with its verdict on stderr.
# The table of bionic's symbols is android/bionic-api.tsv (see android/README.md for where it
# comes from; TALVIXID_BIONIC_TABLE overrides it). Names glibc's headers produce where bionic's headers
# write something else, and functions only a glibc build calls, are listed with their reasons in
# cmake/bionic-glibc-names.txt; each of them may also name what the code calls under bionic
# instead, which must itself be in bionic at API. Any other import that bionic lacks fails.
#
# Not checked, because the C library does not supply them on Android:
# - imports bound by their symbol version to libstdc++ (the NDK brings libc++, whose names
#   differ anyway) or to libgcc_s (the NDK links its compiler builtins and unwinder statically);
# - unversioned C++ names (_Z...): bionic's libc, libm and libdl export none;
# - unversioned __android_log_*: liblog, a library of its own;
# - weak _ITM_registerTMCloneTable, _ITM_deregisterTMCloneTable and __gmon_start__: hooks that
#   GCC's start files reference in every shared object and test for NULL (transactional memory,
#   profiling); the NDK's start files do not. Only weak ones: a strong reference would be real.
# Everything else is checked, unversioned or bound to an unknown library included.
#
# Prints "bionic imports at API 21: N symbols checked, all available" and exits 0, or names
# each offending symbol and why on stderr and exits 1. Exit 2: usage or missing input.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 [-v] LIBRARY arm64|armhf|x86_64 [API]" >&2; exit 2; }

verbose=0
if [ "${1:-}" = "-v" ]; then
  verbose=1
  shift
fi
(($# == 2 || $# == 3)) || usage
library=$1
abi=$2
api=${3:-21}
[[ "$api" =~ ^[0-9]+$ ]] || usage
case "$abi" in
  arm64) column=arm64 ;;
  armhf) column=arm ;;  # 32-bit ARM is one ABI to bionic (armeabi-v7a)
  x86_64) column=x86_64 ;;
  *) usage ;;
esac

table=${TALVIXID_BIONIC_TABLE:-$root/android/bionic-api.tsv}
names=$root/cmake/bionic-glibc-names.txt
readelf=${READELF:-readelf}
for file in "$library" "$table" "$names"; do
  [ -f "$file" ] || { echo "check-bionic-imports: no file $file" >&2; exit 2; }
done

# Imports, one "name bind file" line each. The version index that readelf prints after a
# versioned import leads, through .gnu.version_r, to the library that must supply it; "-" for
# an unversioned import, which the link did not tie to any library.
imports=$(
  {
    "$readelf" -W -V "$library"
    echo "--dynsym--"
    "$readelf" -W --dyn-syms "$library"
  } | awk '
    /^--dynsym--$/ { syms = 1; next }
    !syms && / File: / { for (i = 1; i < NF; i++) if ($i == "File:") file = $(i + 1) }
    !syms && / Name: .* Version: / { file_of[$NF] = file }
    syms && /^ *[0-9]+:/ {
      # Num: Value Size Type Bind Vis [annotations] Ndx Name [(index)]
      u = 0
      for (i = 7; i < NF; i++) if ($i == "UND") { u = i; break }
      if (!u) next
      name = $(u + 1); index_ = ""
      if ($(u + 2) ~ /^\([0-9]+\)$/) index_ = substr($(u + 2), 2, length($(u + 2)) - 2)
      sub(/@.*/, "", name)
      from = (index_ != "" && index_ in file_of) ? file_of[index_] : "-"
      print name, $5, from
    }' | sort -u
) || { echo "check-bionic-imports: $readelf cannot read $library" >&2; exit 2; }
[ -n "$imports" ] || { echo "check-bionic-imports: $library imports nothing" >&2; exit 2; }

# Per verdict one line: "ok NAME why" / "skip NAME why" / "fail NAME why". The table may list a
# symbol once per library and per group of ABIs: the first level of any row counts.
verdicts=$(
  awk -v column="$column" -v api="$api" -v table_file="$table" -v names_file="$names" \
      -v names_rel="cmake/bionic-glibc-names.txt" '
    function level(sym) { return (sym in first) ? first[sym] : (sym in listed ? "-" : "") }
    FILENAME == table_file {
      if (FNR == 1) {
        for (i = 1; i <= NF; i++) col[$i] = i
        if (!(column in col)) { print "check-bionic-imports: no column " column " in " table_file > "/dev/stderr"; exit 2 }
        next
      }
      if ($1 != "libc" && $1 != "libm" && $1 != "libdl") next
      listed[$2] = 1
      v = $(col[column])
      if (v != "-" && (!($2 in first) || v + 0 < first[$2] + 0)) first[$2] = v
      next
    }
    FILENAME == names_file {
      sub(/#.*/, "")
      if (NF == 0) next
      glibc_name[$1] = 1
      for (i = 2; i <= NF; i++) instead[$1] = instead[$1] " " $i
      next
    }
    {
      name = $1; bind = $2; from = $3
      if (from ~ /^libstdc\+\+\.so/) { print "skip", name, "C++ runtime (" from ")"; next }
      if (from ~ /^libgcc_s\.so/) { print "skip", name, "compiler runtime (" from ")"; next }
      if (from ~ /^liblog\.so/ || (from == "-" && name ~ /^__android_log_/)) {
        print "skip", name, "liblog"; next
      }
      if (from == "-" && name ~ /^_Z/) { print "skip", name, "C++ name"; next }
      if (from == "-" && bind == "WEAK" &&
          (name == "_ITM_registerTMCloneTable" || name == "_ITM_deregisterTMCloneTable" ||
           name == "__gmon_start__")) { print "skip", name, "weak hook of GCC start files"; next }
      lv = level(name)
      if (lv != "" && lv != "-" && lv + 0 <= api + 0) {
        print "ok", name, "API " lv; next
      }
      if (name in glibc_name) {
        n = split(instead[name], alt, " ")
        bad = ""
        for (i = 1; i <= n; i++) {
          l = level(alt[i])
          if (l == "" || l == "-" || l + 0 > api + 0) bad = bad " " alt[i]
        }
        if (bad != "") {
          print "fail", name, names_rel " says bionic builds call" bad \
            " instead, which bionic lacks at API " api " on " column
        } else {
          print "ok", name, "glibc name" (n ? ", bionic:" instead[name] : "")
        }
        next
      }
      if (lv == "") why = "not in bionic'\''s libc, libm or libdl (a glibc name? see " names_rel ")"
      else if (lv == "-") why = "bionic offers it on other ABIs, not on " column
      else why = "bionic has it from API " lv " on " column
      if (bind == "WEAK") {
        why = why "; a weak import, so NULL " (lv ~ /^[0-9]+$/ ? "below API " lv : "there") \
          ": if the code tests for that, list it in " names_rel " with the reason"
      } else if (lv ~ /^[0-9]+$/) {
        why = why "; a strong import: below API " lv " the library does not load"
      }
      print "fail", name, why
    }' FS='\t' "$table" FS=' ' "$names" FS=' ' - <<<"$imports"
)

((verbose)) && sed "s/^/  /" <<<"$verdicts" >&2
checked=$(grep -c -E '^(ok|fail) ' <<<"$verdicts" || true)
failed=$(grep -E '^fail ' <<<"$verdicts" || true)
if [ -n "$failed" ]; then
  count=$(wc -l <<<"$failed")
  echo "bionic imports at API $api: $count of $checked symbols that $library imports are not available on $column:" >&2
  # One line per symbol, "  NAME: why"
  sed -E 's/^fail ([^ ]+) /  \1: /' <<<"$failed" >&2
  exit 1
fi
echo "bionic imports at API $api: $checked symbols checked, all available"
