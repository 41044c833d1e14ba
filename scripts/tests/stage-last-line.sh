#!/usr/bin/env bash
# The test command's progress line shows the first 100 characters of a step's last log line:
# never half a UTF-8 character, in the C locale as in a UTF-8 one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TALVIXID_LOG_DIR=$work . "$root/scripts/stages.sh"
stage_log=$work/step.log

repeat() { local i; for ((i = 0; i < $2; i++)); do printf '%s' "$1"; done; }
# Characters by an independent count: four bytes each in UTF-32; fails on invalid UTF-8.
characters() { printf '%s' "$1" | iconv -f UTF-8 -t UTF-32LE | wc -c | awk '{ print $1 / 4 }'; }

failures=0
# name, the line, the characters shown
cases=(
  "ASCII" "$(repeat a 150)" 100
  "two-byte characters" "$(repeat é 150)" 100
  "three-byte characters (cut -c1-100 splits the 34th)" "$(repeat ễ 150)" 100
  "four-byte characters" "$(repeat 😀 150)" 100
  "mixed, a character across byte 100" "x$(repeat 'Nguyễn Văn Ánh ' 10)" 100
  "a short line, whole" "Bảo trì hệ thống" 16
  "a line of 100 characters, whole" "$(repeat ữ 100)" 100
)
for locale in C C.UTF-8; do
  for ((i = 0; i < ${#cases[@]}; i += 3)); do
    name=${cases[i]} line=${cases[i + 1]} want=${cases[i + 2]}
    printf 'an earlier line\n%s\r\n' "$line" >"$stage_log"
    got=$(LC_ALL=$locale _stage_last_line)
    problem=""
    if ! count=$(characters "$got" 2>/dev/null); then
      problem="not valid UTF-8"
    elif [ "$count" != "$want" ]; then
      problem="$count characters, not $want"
    elif [[ "$line" != "$got"* ]]; then
      problem="not the start of the line"
    fi
    if [ -n "$problem" ]; then
      failures=$((failures + 1))
      echo "FAIL: LC_ALL=$locale, $name: $problem: $(printf '%s' "$got" | od -An -c | head -n 2)"
    else
      echo "ok:   LC_ALL=$locale, $name"
    fi
  done
done
[ "$failures" -eq 0 ]
