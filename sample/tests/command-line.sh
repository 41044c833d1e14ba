#!/usr/bin/env bash
# The sample app as a command-line tool, one row per command line: its exit status and the
# first line it prints, against a fresh local identity server on the production address only.
# usage: sample/tests/command-line.sh <build dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: command-line.sh <build dir>}" && pwd)
. "$root/scripts/env.sh"
. "$root/scripts/walkthrough-env.sh"

work=$(mktemp -d)
TALVIXID_CLIENT_SECRET=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
# The port is this run's own (ctest starts the script under talvixid_with_local_port).
port=${TALVIXID_LOCAL_PORT:?run under talvixid_with_local_port or set TALVIXID_LOCAL_PORT}
export TALVIXID_CLIENT_SECRET TALVIXID_LOCAL_CA_FILE="$cert_dir/ca.pem"
"$server" --port "$port" --cert-dir "$cert_dir" --maintenance "203.0.113.7=Bảo trì" \
  >"$work/server.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q " listening on " "$work/server.log" && break
  sleep 0.1
done

failures=0
rows=0
# check STATUS FIRST-LINE-START ARGS...: runs the sample with ARGS (stdin empty).
check() {
  local want_status=$1 want_first=$2
  shift 2
  rows=$((rows + 1))
  local status=0
  java -Xcheck:jni -Dtalvixid.library="$library" -cp "$classpath" vn.talvix.sample.Walkthrough \
    "$@" </dev/null >"$work/out" 2>&1 || status=$?
  # The first line of the sample's own; the library's log lines (stderr) interleave.
  local first
  first=$(grep -v '^Talvix-HttpClient ' "$work/out" | head -n 1 || true)
  local problem=""
  [ "$status" -eq "$want_status" ] || problem="exit status $status, not $want_status"
  [[ "$first" == "$want_first"* ]] || problem="$problem; first line: $first"
  if grep -qE '^\s+at [a-z]|^Exception in thread|'"$jni_warnings" "$work/out"; then
    problem="$problem; a stack trace or CheckJNI warning"
  fi
  if [ -n "$problem" ]; then
    failures=$((failures + 1))
    echo "FAIL: $* -> ${problem#; }"
    sed 's/^/    /' "$work/out"
  else
    echo "ok:   ${*:-(the walk-through, stdin empty)}"
  fi
  cp "$work/out" "$work/last"
}
last_has() { grep -qF "$1" "$work/last" || { failures=$((failures + 1)); echo "FAIL: no '$1' in:"; sed 's/^/    /' "$work/last"; }; }

s="$work/session"
user="demo.$RANDOM@example.com"
usage="usage: Walkthrough [options] [operation args...]"

check 0 "$usage" --help
check 2 "Walkthrough: unknown environment prod (pro, staging or dev)" --environment prod login a b
check 2 "Walkthrough: --environment needs a value" --environment
check 2 "Walkthrough: unknown option --frobnicate" --frobnicate 1
check 2 "Walkthrough: unknown operation or wrong number of arguments: login a" login a
check 2 "Walkthrough: userinfo needs its token argument, or --session FILE" userinfo
check 2 "Walkthrough: $s holds no session: log in first" --session "$s" userinfo
check 2 "Walkthrough: --otp-log: cannot read $work/none" --otp-log "$work/none"
check 1 "login: success=false status=400 " login "$user" pw-123456
last_has "hint: the local server keeps accounts in memory only: register the account first"
check 0 "register: success=true status=201 " --session "$s" \
  register "Demo" "$user" "" 7 3 1994 "" pw-123456 pw-123456 0 local-captcha
check 0 "login: success=true status=200 " --session "$s" login "$user" pw-123456
last_has "session saved in $s"
check 0 "userinfo: success=true status=200 " --session "$s" userinfo
check 0 "change-password: success=true status=200 " --session "$s" change-password pw-654321 pw-654321
check 0 "logout: success=true status=200 " --session "$s" logout
check 2 "Walkthrough: $s holds no session: log in first" --session "$s" userinfo
check 0 "guest-login: success=true status=200 " --session "$s" guest-login device-1
check 0 "userinfo: success=true status=200 " --session "$s" userinfo
check 0 "maintenance: success=true status=200 " maintenance 203.0.113.7
# Only login reads the environment; nothing listens on the dev address here.
check 1 "login: success=false status=0 " --environment dev login "$user" pw-654321
last_has "hint: status 0: no answer came"
last_has "went to the dev deployment"
check 2 "Walk-through against the pro deployment"

# With the server on all three addresses, staging and dev answer too.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
"$server" --port "$port" --cert-dir "$cert_dir" --all-environments >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q " listening on " "$work/server.log" && break
  sleep 0.1
done
check 0 "register: success=true status=201 " \
  register "Demo" "$user" "" 7 3 1994 "" pw-123456 pw-123456 0 local-captcha
check 0 "login: success=true status=200 " --environment staging login "$user" pw-123456
check 0 "login: success=true status=200 " --environment dev login "$user" pw-123456

# The session file holds tokens: only its owner may read it.
[ "$(stat -c %a "$s")" = 600 ] || { failures=$((failures + 1)); echo "FAIL: $s is mode $(stat -c %a "$s")"; }
if grep -qF "$(grep access_token "$s" | cut -d= -f2)" "$work/server.log"; then
  failures=$((failures + 1)); echo "FAIL: the server console shows a token"
fi

echo "$((rows - failures)) of $rows command lines as expected"
[ "$failures" -eq 0 ]
