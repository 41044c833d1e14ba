# Sourced by scripts/build-deps.sh and scripts/check-pins.sh: which Debian archive serves a suite,
# and a private apt state per suite, so that the machine's own apt configuration and lists stay
# as they are.
#
# The archives are the ones this machine's apt already uses (its deb822 .sources files, else its
# sources.list): a suite named *-security comes from the archive that serves the machine's own
# security suite, every other suite from its main archive. TALVIXID_DEBIAN_MIRROR and
# TALVIXID_DEBIAN_SECURITY_MIRROR name others.

# Prints "kind uri" for each archive in the machine's apt configuration, kind being "security"
# when the entry serves a *-security suite, else "main".
_apt_archives() {
  awk '
    function flush() {
      if (uris != "") {
        n = split(uris, u, " ")
        for (i = 1; i <= n; i++) print (security ? "security " : "main ") u[i]
      }
      uris = ""; security = 0
    }
    FNR == 1 { flush() }
    /^[ \t]*$/ { flush(); next }
    tolower($1) == "uris:" { for (i = 2; i <= NF; i++) uris = uris " " $i }
    tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i ~ /-security\/?$/) security = 1 }
    END { flush() }' /etc/apt/sources.list.d/*.sources 2>/dev/null
  awk '$1 == "deb" || $1 == "deb-src" {
      for (i = 2; i <= NF; i++) if ($i ~ /^https?:\/\//) {
        print ($(i + 1) ~ /-security\/?$/ ? "security " : "main ") $i; break } }' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
}

# The archive that serves SUITE.
debian_archive() {
  local suite=$1 kind=main override=${TALVIXID_DEBIAN_MIRROR:-}
  if [[ "$suite" == *-security ]]; then
    kind=security
    override=${TALVIXID_DEBIAN_SECURITY_MIRROR:-}
  fi
  if [ -n "$override" ]; then
    echo "$override"
    return
  fi
  local uri
  uri=$(_apt_archives | awk -v k="$kind" '$1 == k && $2 ~ /^https?:\/\// { print $2; exit }')
  if [ -z "$uri" ]; then
    echo "no Debian $kind archive in this machine's apt configuration (the URIs: of" \
      "/etc/apt/sources.list.d/*.sources, or /etc/apt/sources.list): set" \
      "TALVIXID_DEBIAN_$([ "$kind" = security ] && echo SECURITY_)MIRROR" >&2
    return 1
  fi
  echo "$uri"
}

# Sets apt_opts to a private apt state for SUITE under DIR (its source list naming the suite's
# archive) and refreshes its index when FORCE is 1 or it has never been fetched.
debian_apt_state() {
  local suite=$1 dir=$2 force=${3:-0} archive
  archive=$(debian_archive "$suite") || return 1
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive $suite main" \
    >"$dir/sources.list"
  apt_opts=(-o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache"
    -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User="$(id -un)" -q)
  if ((force)) || [ ! -f "$dir/updated" ]; then
    apt-get "${apt_opts[@]}" update >"$dir/update.log" 2>&1 ||
      { echo "apt-get update of $suite from $archive failed:" >&2; tail -n 20 "$dir/update.log" >&2; return 1; }
    touch "$dir/updated"
  fi
}

# The source versions of NAME that the apt state in apt_opts lists, one a line.
debian_versions() {
  apt-cache "${apt_opts[@]}" showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }'
}
