#!/usr/bin/env bash
# Says, for each package that scripts/deps.lock pins, every newer version that Debian 13 serves
# (trixie, trixie-updates, trixie-security) and the suite that has it; exits 1 when a pin is
# behind, 0 when each pin is the newest.
#
#   scripts/check-pins.sh                     the listing
#   scripts/check-pins.sh --files NAME=VERSION [SUITE]
#                                             downloads that version into a scratch directory and
#                                             prints its deps.lock lines (SUITE: the newest that
#                                             has it)
#
# The index of each suite is fetched anew into a private apt state under the dependency cache
# (see scripts/build-deps.sh), from the archives of this machine's apt configuration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/debian-archive.sh
. "$root/scripts/debian-archive.sh"
suites=(trixie trixie-updates trixie-security)

cache=${TALVIXID_DEPS_CACHE:-/var/cache/talvixid-deps}
if ! mkdir -p "$cache" 2>/dev/null || [ ! -w "$cache" ]; then
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/talvixid-deps
  mkdir -p "$cache"
fi

usage() { echo "usage: $0 [--files NAME=VERSION [SUITE]]" >&2; exit 2; }

declare -A pinned pinned_suite
while read -r name suite version _; do
  case "$name" in '' | '#'*) continue ;; esac
  pinned[$name]=$version
  pinned_suite[$name]=$suite
done <"$root/scripts/deps.lock"

# "suite version" for every version of NAME in every suite, the indexes fetched once per run.
declare -A fresh=()
served() {
  local suite
  for suite in "${suites[@]}"; do
    if [ -z "${fresh[$suite]:-}" ]; then
      debian_apt_state "$suite" "$cache/apt-$suite" 1 || exit 1
      fresh[$suite]=1
    fi
    debian_apt_state "$suite" "$cache/apt-$suite"
    debian_versions "$1" | sed "s/^/$suite /"
  done
}

if [ "${1:-}" = --files ]; then
  [[ "${2:-}" == ?*=?* ]] || usage
  name=${2%%=*}
  version=${2#*=}
  suite=${3:-$(served "$name" | awk -v v="$version" '$2 == v { s = $1 } END { print s }')}
  [ -n "$suite" ] || { echo "check-pins: no suite of Debian 13 serves $name $version" >&2; exit 1; }
  debian_apt_state "$suite" "$cache/apt-$suite"
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/talvixid-pins.XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  (cd "$scratch" && apt-get "${apt_opts[@]}" source --download-only "$name=$version") \
    >"$scratch/fetch.log" 2>&1 || { tail -n 20 "$scratch/fetch.log" >&2; exit 1; }
  # The .dsc first, then the files it lists, in its order.
  dsc=$(cd "$scratch" && ls ./*.dsc | head -n 1)
  dsc=${dsc#./}
  files=("$dsc")
  while read -r _ _ file; do files+=("$file"); done < <(
    awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 } on' "$scratch/$dsc")
  for file in "${files[@]}"; do
    printf '%-8s %-16s %-33s %-50s %s\n' "$name" "$suite" "$version" "$file" \
      "$(sha256sum "$scratch/$file" | cut -d' ' -f1)"
  done
  exit 0
fi
(($# == 0)) || usage

behind=0
for name in zlib openssl curl jansson; do
  newer=$(served "$name" | while read -r suite version; do
    if dpkg --compare-versions "$version" gt "${pinned[$name]}"; then echo "$version ($suite)"; fi
  done | sort -u | xargs)
  if [ -n "$newer" ]; then
    echo "$name: pinned ${pinned[$name]} (${pinned_suite[$name]}); newer: $newer"
    behind=1
  else
    echo "$name: pinned ${pinned[$name]} (${pinned_suite[$name]}), the newest Debian 13 serves"
  fi
done
exit "$behind"
