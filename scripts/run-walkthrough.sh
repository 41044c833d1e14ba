#!/usr/bin/env bash
# Runs the sample app's walk-through of every native against a fresh local identity server:
# usage: scripts/run-walkthrough.sh <build dir>
# The build dir must hold the server, the local flavour of the library and the sample jars.
# A random client secret is made for this run and handed to both sides through the
# environment (never on a command line, never printed). Exits 0 only when every step went as
# expected and the JVM printed no CheckJNI warning.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: run-walkthrough.sh <build dir>}" && pwd)
. "$root/scripts/env.sh"
. "$root/scripts/walkthrough-env.sh"

work=$(mktemp -d)
log="$work/server.log"
listed_ip=203.0.113.7
TALVIXID_CLIENT_SECRET=$(od -An -tx1 -N24 /dev/urandom | tr -d ' \n')
export TALVIXID_CLIENT_SECRET

# Port 0: a free one, read back from the server's first line, so that the walk-through never
# meets a server a developer already runs.
"$server" --port 0 --cert-dir "$cert_dir" \
  --maintenance "$listed_ip=Hệ thống đang bảo trì, vui lòng quay lại sau." >"$log" 2>&1 &
server_pid=$!
cleanup() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Listening once the server says so; give up if it exits or takes more than ten seconds.
for _ in $(seq 100); do
  grep -q " listening on " "$log" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q " listening on " "$log"; then
  echo "the local identity server did not start:" >&2
  cat "$log" >&2
  exit 1
fi
head -n 1 "$log"
port=$(sed -n 's|.* listening on https://127\.0\.0\.1:\([0-9]*\) .*|\1|p' "$log" | head -n 1)
[ -n "$port" ] || { echo "cannot read the server's port from its console" >&2; exit 1; }
# The local flavour reads its hosts and CA from these: production on the server's address.
export TALVIXID_LOCAL_PORT="$port" TALVIXID_LOCAL_ADDRESSES=127.0.0.1,127.0.0.2,127.0.0.3
export TALVIXID_LOCAL_CA_FILE="$cert_dir/ca.pem"

status=0
java -Xcheck:jni -Dtalvixid.library="$library" -cp "$classpath" vn.talvix.sample.Walkthrough \
  --maintenance-url "https://127.0.0.1:$port/maintenance.json" --listed-ip "$listed_ip" \
  --otp-log "$log" 2>&1 | tee "$work/walkthrough.out" || status=$?
# pipefail hands over java's status; CheckJNI only warns, so its warnings are looked for too.
if grep -qE "$jni_warnings" "$work/walkthrough.out"; then
  echo "CheckJNI reported warnings" >&2
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "--- server console ---" >&2
  cat "$log" >&2
fi
exit "$status"
