#!/usr/bin/env bash
# The sample app as a command-line tool, one row per command line: its exit status and the
# first line it prints, against a fresh local identity server on the production address only;
# then the table of failures it explains, each row with the hint it must print.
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
# One one-time password per address and one attempt at it: the hint table meets both limits.
"$server" --port "$port" --cert-dir "$cert_dir" --maintenance "203.0.113.7=Bảo trì" \
  --otp-issues 1 --otp-attempts 1 >"$work/server.log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q " listening on " "$work/server.log" && break
  sleep 0.1
done

failures=0
rows=0
# check STATUS FIRST-LINE-START ARGS...: runs the sample with ARGS (stdin empty), in the
# environment changed by the NAME=VALUE words in the array row_env, and with no file allowed to
# grow past row_file_limit blocks when that is set (the output comes through a pipe, which the
# limit does not reach).
row_env=()
row_file_limit=""
# A command line as this log shows it: a token given as an argument is masked.
masked() { sed -E 's/[0-9a-f]{32,}/<token>/g' <<<"$1"; }
check() {
  local want_status=$1 want_first=$2
  shift 2
  rows=$((rows + 1))
  local status=0 out
  out=$(
    [ -z "$row_file_limit" ] || ulimit -f "$row_file_limit"
    exec env "${row_env[@]}" java -Xcheck:jni -Dtalvixid.library="$library" -cp "$classpath" \
      vn.talvix.sample.Walkthrough "$@" </dev/null 2>&1
  ) || status=$?
  printf '%s\n' "$out" >"$work/out"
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
    echo "FAIL: $(masked "$*") -> ${problem#; }"
    sed 's/^/    /' "$work/out"
  else
    echo "ok:   ${row_env[*]}${row_env[*]:+ }$(masked "${*:-(the walk-through, stdin empty)}")"
  fi
  cp "$work/out" "$work/last"
}
last_has() { grep -qF "$1" "$work/last" || { failures=$((failures + 1)); echo "FAIL: no '$1' in:"; sed 's/^/    /' "$work/last"; }; }
# hint STATUS HINT-START [NAME=VALUE...] -- ARGS...: one row of the hint table: the sample,
# run with ARGS in the environment changed by the NAME=VALUE words, exits with STATUS and
# prints a line "hint: HINT-START...".
hint() {
  local want_status=$1 want_hint=$2
  shift 2
  row_env=()
  while [ "$1" != "--" ]; do row_env+=("$1"); shift; done
  shift
  check "$want_status" "" "$@"
  row_env=()
  grep -qF "hint: $want_hint" "$work/last" || {
    failures=$((failures + 1)); echo "FAIL: no 'hint: $want_hint' in:"; sed 's/^/    /' "$work/last"
  }
}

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
# A wrong password: the server answers an unknown username alike, so the hint says both, and
# the check it names tells them apart: 404 before the account is registered, 200 after.
memory_hint="hint: no account has this username on this server, or the password is wrong: the local server keeps accounts in memory only (it runs without --data), so a restart since the account was registered forgot it. forgot-password with this username tells which: 404 account_not_found means no account has it (register it); 200 means the account is there and the password is wrong"
check 1 "login: success=false status=400 " login "$user" pw-123456
last_has "$memory_hint"
check 1 "forgot-password: success=false status=404 " forgot-password "$user"
last_has "account_not_found"
check 0 "register: success=true status=201 " --session "$s" \
  register "Demo" "$user" "" 7 3 1994 "" pw-123456 pw-123456 0 local-captcha
last_has "no session yet (log in next); the username kept in $s"
# Another account for the same check once it exists ($user's one-time passwords are spent
# below).
check 0 "register: success=true status=201 " \
  register "Demo" "known.$user" "" 7 3 1994 "" pw-123456 pw-123456 0 local-captcha
check 1 "login: success=false status=400 " login "known.$user" not-the-password
last_has "$memory_hint"
check 0 "forgot-password: success=true status=200 " forgot-password "known.$user"
# A session file that cannot be written: the login went through, and the sample says where and
# why the session did not follow it.
check 1 "login: success=true status=200 " --session "$work/missing/session" login "$user" pw-123456
last_has "the session file $work/missing/session could not be written (its directory does not exist): login succeeded, but the next command will not find its session"
check 0 "login: success=true status=200 " --session "$s" login "$user" pw-123456
last_has "session saved in $s"
check 0 "userinfo: success=true status=200 " --session "$s" userinfo
check 0 "change-password: success=true status=200 " --session "$s" change-password pw-654321 pw-654321
check 0 "logout: success=true status=200 " --session "$s" logout
last_has "session ended and removed from $s"
check 2 "Walkthrough: $s holds no session: log in first" --session "$s" userinfo
# The file cannot be rewritten (no file may grow: a full disk, say). A sign-in leaves the
# session before it in the file; a logout takes the ended session's tokens off the disk with the
# file, so that the next command finds none rather than sending them to be refused.
check 0 "login: success=true status=200 " --session "$s" login "$user" pw-654321
row_file_limit=0
check 1 "login: success=true status=200 " --session "$s" login "$user" pw-654321
last_has "the session file $s could not be written (File too large): login succeeded, but the next command will not find its session (the file still holds the one it held before)"
check 1 "logout: success=true status=200 " --session "$s" logout
row_file_limit=""
last_has "the session file $s could not be written (File too large): logout succeeded, and the file was removed instead, so no command finds the ended session (nor the username it kept)"
[ ! -e "$s" ] && [ ! -e "$work/.session.tmp" ] || {
  failures=$((failures + 1)); echo "FAIL: $s or its temporary copy is still there"; }
check 2 "Walkthrough: $s holds no session: log in first" --session "$s" userinfo
# With the refresh token given and a session file that cannot exist, nothing keeps it.
check 0 "login: success=true status=200 " --session "$s" login "$user" pw-654321
check 1 "logout: success=true status=200 " --session "$work/missing/session" \
  logout "$(sed -n 's/^refresh_token=//p' "$s")"
last_has "could not be written (its directory does not exist): logout succeeded, and there is no such file, so no command finds the ended session"
check 0 "guest-login: success=true status=200 " --session "$s" guest-login device-1
check 0 "userinfo: success=true status=200 " --session "$s" userinfo
check 0 "maintenance: success=true status=200 " maintenance 203.0.113.7
# Only login reads the environment; nothing listens on the dev address here.
check 1 "login: success=false status=0 " --environment dev login "$user" pw-654321
last_has "hint: status 0: no answer came"
last_has "went to the dev deployment"
check 2 "Walk-through against the pro deployment"

# The failures the sample tells apart, one row each: exit status, the hint's start, the
# environment the row changes, the command line.
wrong=TALVIXID_CLIENT_SECRET=not-the-servers
# A CA the server's certificate does not come from.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=other-ca -keyout "$work/other-ca.key" -out "$work/other-ca.pem" 2>/dev/null
not_three="127.0.0.1:$port,127.0.0.2,127.0.0.3"
secret="the server refused the client secret (401): TALVIXID_CLIENT_SECRET here differs"
hint 1 "$secret" $wrong -- request-otp "$user"
# Its envelope shows status 0 by contract, but the server did answer.
if grep -qF "nothing listens" "$work/last"; then
  failures=$((failures + 1)); echo "FAIL: the hint says nothing listens:"; sed 's/^/    /' "$work/last"
fi
hint 1 "$secret" $wrong -- request-otp-register "new.$user"
hint 1 "$secret" $wrong -- guest-login device-2
hint 1 "$secret" $wrong -- logout a-refresh-token
hint 1 "the server does not know this refresh token (400 invalid_grant)" -- logout a-refresh-token
hint 1 "the server does not know this access token (401)" -- userinfo an-access-token
hint 1 "the server does not know this access token (401)" -- change-password a-token pw-1 pw-1
# The server allows one one-time password per address, and one attempt at it.
check 0 "request-otp: success=true status=200 " request-otp "$user"
hint 1 "too many wrong one-time passwords (429)" -- verify-otp "$user" "$(
  sed -n "s/^OTP for $user: \([0-9]*\) .*/\1/p" "$work/server.log" | tail -n 1 | tr 0-9 1-90)"
hint 1 "the server did answer request-otp, with a status its envelope does not show" \
  -- request-otp "$user"
last_has "429 when this address was sent too many one-time passwords (the server gives no wait for that: it issues --otp-issues, default 5, sign-in passwords per address in 15 minutes"
check 0 "request-otp-register: success=true status=200 " request-otp-register "new.$user"
hint 1 "the server refuses this for now (429 too_many_requests)" -- request-otp-register "new.$user"
hint 1 "status 0: the library cannot verify any server: its CA file $work/none (TALVIXID_LOCAL_CA_FILE, or the build's default when unset) does not exist" \
  TALVIXID_LOCAL_CA_FILE="$work/none" -- login "$user" pw-654321
hint 1 "status 0: the library cannot verify any server: its CA file $work (" \
  TALVIXID_LOCAL_CA_FILE="$work" -- login "$user" pw-654321
last_has ") is not a regular file."
hint 1 "status 0: the library cannot verify any server: its CA file $work/server.log (" \
  TALVIXID_LOCAL_CA_FILE="$work/server.log" -- login "$user" pw-654321
last_has ") holds no PEM certificate."
hint 1 "status 0: a server listens on 127.0.0.1:$port but no answer came from it: the TLS handshake" \
  TALVIXID_LOCAL_CA_FILE="$work/other-ca.pem" -- login "$user" pw-654321
# A malformed variable: the library takes its default, and the sample names it and does the
# same, so that both reach the server on the default addresses.
fallback="is not three host names or addresses separated by commas, so the library uses its default 127.0.0.1,127.0.0.2,127.0.0.3"
hint 0 "TALVIXID_LOCAL_ADDRESSES=\"$not_three\" $fallback" \
  TALVIXID_LOCAL_ADDRESSES="$not_three" -- maintenance 203.0.113.7
hint 0 "TALVIXID_LOCAL_ADDRESSES=\"$not_three\" $fallback" \
  TALVIXID_LOCAL_ADDRESSES="$not_three" -- login "$user" pw-654321
hint 0 "TALVIXID_LOCAL_PORT=\"+$port\" is not a port from 1 to 65535, so the library uses its default 18443" \
  TALVIXID_LOCAL_PORT="+$port" -- --maintenance-url "https://127.0.0.1:$port/maintenance.json" \
  maintenance 203.0.113.7
# A second server on the same port says why it cannot listen, and who holds the port.
rows=$((rows + 1))
second=0
"$server" --port "$port" --cert-dir "$cert_dir" >"$work/second.log" 2>&1 || second=$?
in_use="cannot listen on 127.0.0.1:$port: Address already in use (by pid $server_pid, talvixid-local-server)"
if [ "$second" -eq 2 ] && grep -qF "$in_use" "$work/second.log"; then
  echo "ok:   a second server on port $port"
else
  failures=$((failures + 1))
  echo "FAIL: a second server on port $port -> exit status $second, not 2, or no '$in_use' in:"
  sed 's/^/    /' "$work/second.log"
fi

# With the server on all three addresses, staging and dev answer too.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
"$server" --port "$port" --cert-dir "$cert_dir" --all-environments --data "$work/store.db" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q " listening on " "$work/server.log" && break
  sleep 0.1
done
# The session left from before the restart is one the new server never issued.
hint 1 "the server does not know this access token (401)" -- --session "$s" userinfo
check 0 "register: success=true status=201 " \
  register "Demo" "$user" "" 7 3 1994 "" pw-123456 pw-123456 0 local-captcha
check 0 "login: success=true status=200 " --environment staging login "$user" pw-123456
check 0 "login: success=true status=200 " --environment dev login "$user" pw-123456
hint 1 "the local server keeps its accounts in its data file (--data), so no restart forgot this one: no account has this username, or the password is wrong. forgot-password with this username tells which (it goes to the production address, 127.0.0.1: the same server when it runs with --all-environments)" \
  -- --environment staging login "$user" not-the-password
check 0 "forgot-password: success=true status=200 " forgot-password "$user"

# The session file holds tokens: only its owner may read it.
[ "$(stat -c %a "$s")" = 600 ] || { failures=$((failures + 1)); echo "FAIL: $s is mode $(stat -c %a "$s")"; }
if grep -qF "$(grep access_token "$s" | cut -d= -f2)" "$work/server.log"; then
  failures=$((failures + 1)); echo "FAIL: the server console shows a token"
fi

echo "$((rows - failures)) of $rows command lines as expected"
[ "$failures" -eq 0 ]
