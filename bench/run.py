#!/usr/bin/env python3
"""Transport and native-call benchmark (scripts/bench.sh builds and runs this).

Starts nginx as a child process on a free loopback port, with a certificate made for this run, keep-alive and gzip for JSON, serving three fixed answers: a 609-byte token answer for the
login, a user profile, and a 20 KB maintenance list. Then runs every client as a process of its
own, one at a time, all of them once per round, over several rounds, and prints one table: median
requests per second, CPU per request of the client process, latency p50/p99, the ratio to the
row's floor (median and min-max over rounds), connections and full TLS handshakes counted in
nginx's log, time to the first answer, and peak resident memory. The goals below the table are
checked on the same figures.

The library under test is the local flavour: every client process gets TALVIXID_LOCAL_PORT,
TALVIXID_LOCAL_ADDRESSES and TALVIXID_LOCAL_CA_FILE pointing at this run's nginx and CA.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

TOKEN_ANSWER_SIZE = 609
BIG_ANSWERS = {"64k": 64 * 1024, "1m": 1024 * 1024}  # served as /big/<name>.json
MAINTENANCE_LIST_SIZE = 20 * 1024
MAINTENANCE_IP = "198.51.100.250"  # the last entry of the list: the whole list is searched


def read_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_certificates(d):
    """A CA and a server certificate for 127.0.0.1, new for every run; no key outlives it."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *ec, "-keyout", f"{d}/ca.key", "-out", f"{d}/ca.pem",
         "-days", "2", "-subj", "/CN=talvixid bench CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", *ec, "-keyout", f"{d}/server.key", "-out", f"{d}/server.csr",
         "-subj", "/CN=127.0.0.1"])
    with open(f"{d}/server.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    run(["openssl", "x509", "-req", "-in", f"{d}/server.csr", "-CA", f"{d}/ca.pem",
         "-CAkey", f"{d}/ca.key", "-CAcreateserial", "-out", f"{d}/server.pem", "-days", "2",
         "-extfile", f"{d}/server.ext"])
    # The roots an app would ship: the system's bundle with the run's CA added (about 200 KB).
    system = "/etc/ssl/certs/ca-certificates.crt"
    with open(f"{d}/roots.pem", "w") as out:
        if os.path.exists(system):
            out.write(open(system).read())
        out.write(open(f"{d}/ca.pem").read())
    # The same roots as a phone keeps them: one file each, named by the old subject hash.
    cacerts = f"{d}/cacerts"
    shutil.rmtree(cacerts, ignore_errors=True)
    os.makedirs(cacerts)
    pems = open(f"{d}/roots.pem").read().split("-----END CERTIFICATE-----")
    used = {}
    for pem in pems:
        if "-----BEGIN CERTIFICATE-----" not in pem:
            continue
        pem = pem[pem.index("-----BEGIN CERTIFICATE-----"):] + "-----END CERTIFICATE-----\n"
        h = subprocess.run(["openssl", "x509", "-noout", "-subject_hash_old"], input=pem,
                           capture_output=True, text=True, check=True).stdout.strip()
        with open(f"{cacerts}/{h}.{used.get(h, 0)}", "w") as f:
            f.write(pem)
        used[h] = used.get(h, 0) + 1


def token_answer():
    head = '{"access_token":"'
    tail = '","token_type":"Bearer","expires_in":300,"refresh_token":"r.bench","scope":"openid"}'
    return head + "a" * (TOKEN_ANSWER_SIZE - len(head) - len(tail)) + tail


def maintenance_list():
    entries = []
    i = 0
    size = 2
    while True:
        ip = f"10.{i // 250}.{i % 250}.{i % 7 + 1}"
        entry = json.dumps({"ip": ip, "bao_tri": i % 3 == 0,
                            "thong_bao": "Hệ thống đang bảo trì, vui lòng quay lại sau."},
                           ensure_ascii=False, separators=(",", ":"))
        if size + len(entry.encode()) + 200 > MAINTENANCE_LIST_SIZE:
            break
        entries.append(entry)
        size += len(entry.encode()) + 1
        i += 1
    last = json.dumps({"ip": MAINTENANCE_IP, "bao_tri": True, "thong_bao": "Bảo trì định kỳ"},
                      ensure_ascii=False, separators=(",", ":"))
    text = "[" + ",".join(entries + [last]) + "]"
    return text + " " * (MAINTENANCE_LIST_SIZE - len(text.encode()))


NGINX_CONF = """
worker_processes 2;
daemon off;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
  log_format bench '$connection $ssl_session_reused $request_method $uri $status';
  access_log {d}/access.log bench;
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  types {{ application/json json; }}
  default_type application/json;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  gzip on;
  gzip_types application/json;
  gzip_min_length 0;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {d}/server.pem;
    ssl_certificate_key {d}/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:bench:1m;
    ssl_session_tickets on;
    location = /user.api/Auth/login {{ return 200 '{token}'; }}
    location = /realms/talvixgame/protocol/openid-connect/userinfo {{ return 200 '{profile}'; }}
    location = /maintenance.json {{ root {d}/www; }}
    location /big/ {{ root {d}/www; }}
  }}
}}
"""

def big_answer(size):
    """A JSON list of records with pseudo-random text: gzip saves about a quarter, as on real
    answers, rather than nearly all of a repeated byte."""
    import random
    rng = random.Random(size)
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"
    parts, total = [], 2
    while True:
        record = '{"id":%d,"v":"%s"}' % (len(parts), "".join(rng.choice(alphabet) for _ in range(100)))
        if total + len(record) + 1 > size:
            break
        parts.append(record)
        total += len(record) + 1
    text = "[" + ",".join(parts) + "]"
    return text + " " * (size - len(text))


PROFILE = ('{"sub":"5b0d0c7e-bench","preferred_username":"bench-user","name":"Bench User",'
           '"email":"bench@example.com","email_verified":true}')


def start_nginx(d, port):
    os.makedirs(f"{d}/tmp", exist_ok=True)
    os.makedirs(f"{d}/www", exist_ok=True)
    with open(f"{d}/www/maintenance.json", "w") as f:
        f.write(maintenance_list())
    os.makedirs(f"{d}/www/big", exist_ok=True)
    for name, size in BIG_ANSWERS.items():
        with open(f"{d}/www/big/{name}.json", "w") as f:
            f.write(big_answer(size))
    with open(f"{d}/nginx.conf", "w") as f:
        f.write(NGINX_CONF.format(d=d, port=port, token=token_answer(), profile=PROFILE))
    open(f"{d}/access.log", "w").close()
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    proc = subprocess.Popen([nginx, "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/nginx-error.log"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        if proc.poll() is not None:
            sys.exit(f"nginx did not start; see {d}/nginx-error.log")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("nginx did not listen in time")


def log_counts(d, start, end):
    """Connections and full handshakes among the log lines a client produced."""
    with open(f"{d}/access.log", "rb") as f:
        f.seek(start)
        lines = f.read(end - start).decode(errors="replace").splitlines()
    reused = {}
    for line in lines:
        parts = line.split()
        if len(parts) >= 2:
            reused.setdefault(parts[0], parts[1])
    return len(reused), sum(1 for r in reused.values() if r != "r")


class Row:
    def __init__(self, name, what, argv, floor=None):
        self.name, self.what, self.argv, self.floor = name, what, argv, floor
        self.results = []  # one dict per round


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measure(row, d, env):
    log = f"{d}/access.log"
    before = os.path.getsize(log)
    proc = subprocess.Popen(row.argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    out = proc.stdout.read().decode()
    _, status, usage = os.wait4(proc.pid, 0)
    if status != 0 or not out.strip():
        sys.exit(f"{row.name} failed (status {status}): {' '.join(row.argv)}")
    result = json.loads(out.strip().splitlines()[-1])
    time.sleep(0.05)  # nginx writes its line after sending the answer
    result["conns"], result["full"] = log_counts(d, before, os.path.getsize(log))
    result["rss_kb"] = usage.ru_maxrss
    result["rps"] = result["n"] / result["wall"]
    result["cpu_us"] = result["cpu"] / result["n"] * 1e6
    row.results.append(result)
    return result


def med(values):
    return statistics.median(values) if values else float("nan")


def ratios(row, rows, key):
    if row.floor is None:
        return []
    floor = rows[row.floor]
    return [a[key] / b[key] for a, b in zip(row.results, floor.results) if b[key]]


def fmt_ratio(values):
    if not values:
        return "-"
    return f"{med(values):.2f} ({min(values):.2f}-{max(values):.2f})"


class Build:
    """One build of the library and its clients: rows are named "<row>" for the first build and
    "<label>:<row>" for the others, floors always within the same build."""

    def __init__(self, label, path):
        self.label, self.path = label, path
        self.env = read_env(os.path.join(path, "bench", "bench.env"))

    def name(self, row, first):
        return row if first else f"{self.label}:{row}"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build-bench",
                   help="build directory with the bench targets (the system-library build)")
    p.add_argument("--static-build", default="build-bench-static",
                   help="the static shipping build's directory; its library rows run too when it "
                        "exists ('' for none)")
    p.add_argument("--quick", action="store_true", help="short windows, for development")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--seconds", type=float, help="measured window per client and round")
    p.add_argument("--threads", type=int, default=4, help="K: threads and requests in flight")
    p.add_argument("--rss-calls", type=int, help="login calls of the resident-memory check")
    p.add_argument("--only", help="comma-separated row names to run")
    p.add_argument("--json", help="also write every measurement to this file")
    p.add_argument("--port", type=int, help="loopback port for nginx (default: a free one)")
    p.add_argument("--wrap", help="command put before every client, e.g. 'perf record -g -o F'")
    a = p.parse_args()
    seconds = a.seconds or (0.4 if a.quick else 1.5)
    warmup = 0.2 if a.quick else 0.4
    rss_calls = a.rss_calls or (10000 if a.quick else 100000)

    builds = [Build("system", a.build)]
    if a.static_build and os.path.exists(os.path.join(a.static_build, "bench", "bench.env")):
        builds.append(Build("static", a.static_build))
    d, port = os.path.abspath(os.path.join(a.build, "bench-run")), a.port or free_port()
    os.makedirs(d, exist_ok=True)
    make_certificates(d)
    nginx = start_nginx(d, port)
    base = f"https://127.0.0.1:{port}/"
    roots, ca = f"{d}/roots.pem", f"{d}/ca.pem"
    # The local flavour's hosts, all three environments on this nginx, and its roots.
    client_env = dict(os.environ, TALVIXID_LOCAL_PORT=str(port),
                      TALVIXID_LOCAL_ADDRESSES="127.0.0.1,127.0.0.1,127.0.0.1",
                      TALVIXID_LOCAL_CA_FILE=ca)
    k = a.threads

    rows = []
    for b in builds:
        first = b is builds[0]
        env = b.env

        def native(mode, cafile=roots, extra=(), env=env):
            return [env["client"], mode, "--base", base, "--cafile", cafile, "--seconds",
                    str(seconds), "--warmup", str(warmup), "--threads", str(k), *extra]

        def java(mode, calls=0, env=env):
            return [env["java"], "-Xms64m", "-Xmx64m", "-XX:+UseSerialGC", "-XX:+AlwaysPreTouch",
                    "-cp", env["classpath"], "vn.talvix.bench.JavaBench", mode, base, ca,
                    env["library"], env["floor"], str(seconds), str(warmup), str(k), str(calls)]

        def row(name, what, argv, floor=None, everywhere=True):
            if first or everywhere:
                rows.append(Row(b.name(name, first), what, argv,
                                b.name(floor, first) if floor else None))

        row("curl", "raw libcurl, one reused handle (floor)", native("curl"))
        row("sync", "HttpClient::post, sequential", native("sync"), "curl")
        row("android", "the same on the platform's roots, read as on a phone",
            native("android", extra=("--roots-dir", f"{d}/cacerts")), "sync")
        row("pem", "HttpClient::post, roots as PEM text", native("pem"), "sync", everywhere=False)
        row("curl-threads", f"raw libcurl, {k} threads (floor)", native("curl-threads"))
        row("threads", f"HttpClient::post, {k} threads", native("threads"), "curl-threads")
        row("async", f"postAsync, {k} in flight", native("async"), "threads")
        row("curl-multi", f"raw curl_multi on one thread, {k} in flight, futures as postAsync",
            native("curl-multi"), "threads", everywhere=False)
        for big in BIG_ANSWERS:
            path = ["--path", f"big/{big}.json"]
            row(f"curl-{big}", f"raw libcurl GET, {big.upper()}B answer (floor)",
                native("curl-get", ca, path))
            row(f"get-{big}", f"HttpClient::get, {big.upper()}B answer", native("get", ca, path),
                f"curl-{big}")
            row(f"api-maint-{big}", f"ApiService::checkMaintenance, {big.upper()}B list",
                native("api-maint", ca, path), f"curl-{big}", everywhere=False)
        row("curl-maint", "raw libcurl GET, 20 KB list (floor)", native("curl-maint", ca),
            everywhere=False)
        row("api-maint", "ApiService::checkMaintenance", native("api-maint", ca), "curl-maint",
            everywhere=False)
        row("burst", "16 threads at once, then sequential", native("burst"), everywhere=False)
        row("burst-warm", "1 request, 16 threads, sequential", native("burst-warm"),
            everywhere=False)
        row("floor-login", "JNI floor: raw POST (floor)", java("floor-login"))
        row("login", "native login from Java", java("login"), "floor-login")
        row("floor-userinfo", "JNI floor: raw GET profile (floor)", java("floor-userinfo"),
            everywhere=False)
        row("userinfo", "native getUserInfo from Java", java("userinfo"), "floor-userinfo",
            everywhere=False)
        row("floor-maint", "JNI floor: raw GET 20 KB list (floor)", java("floor-maint"),
            everywhere=False)
        row("maint", "native checkMaintenance from Java", java("maint"), "floor-maint",
            everywhere=False)
        row("preloaded", "native login, host classes loaded first", java("preloaded"),
            "floor-login", everywhere=False)
        row("locked", f"native login, {k} Java threads", java("locked"), everywhere=False)
        row("okhttp", "OkHttp 3.13 POST, sequential", java("okhttp"), "floor-login",
            everywhere=False)
        row("okhttp-threads", f"OkHttp 3.13 POST, {k} threads", java("okhttp-threads"),
            "curl-threads", everywhere=False)
    if a.only:
        wanted = set(a.only.split(","))
        rows = [r for r in rows if r.name in wanted]
        for r in rows:
            if r.floor not in wanted:
                r.floor = None
    if a.wrap:
        for r in rows:
            r.argv = a.wrap.split() + r.argv
    by_name = {r.name: r for r in rows}
    started = time.time()
    rss = native_rss = floor_rss = None
    try:
        for rnd in range(a.rounds):
            # Rotated each round, so that no client always runs right after the same other one.
            order = rows[rnd % len(rows):] + rows[:rnd % len(rows)] if rows else []
            for row_ in order:
                measure(row_, d, client_env)
            print(f"round {rnd + 1}/{a.rounds} done ({time.time() - started:.0f} s)",
                  file=sys.stderr)
        if not a.only or "rss" in a.only.split(","):
            env = builds[0].env
            java_rss = [env["java"], "-Xms64m", "-Xmx64m", "-XX:+UseSerialGC",
                        "-XX:+AlwaysPreTouch", "-cp", env["classpath"], "vn.talvix.bench.JavaBench",
                        None, base, ca, env["library"], env["floor"], str(seconds), str(warmup),
                        str(k), str(rss_calls)]
            rss = Row("rss", f"{rss_calls} native logins",
                      [x if x is not None else "rss" for x in java_rss])
            measure(rss, d, client_env)
            # The same logins without the JVM: whose is a growth?
            native_rss = Row("native-rss", f"{rss_calls} ApiService::login calls",
                             [env["client"], "native-rss", "--base", base, "--cafile", roots,
                              "--calls", str(rss_calls)])
            measure(native_rss, d, client_env)
            # And the JVM with the JNI floor's raw exchange in place of the library.
            floor_rss = Row("floor-rss", f"{rss_calls} JNI floor logins",
                            [x if x is not None else "floor-rss" for x in java_rss])
            measure(floor_rss, d, client_env)
    finally:
        nginx.send_signal(signal.SIGQUIT)
        try:
            nginx.wait(timeout=10)
        except subprocess.TimeoutExpired:
            nginx.kill()

    print(f"\n{a.rounds} rounds, {seconds:g} s per client and round, K = {k}, "
          f"{os.cpu_count()} CPUs ({len(os.sched_getaffinity(0))} usable), builds: "
          + ", ".join(f"{b.label} ({b.path})" for b in builds)
          + f", {time.time() - started:.0f} s in all\n")
    print("| row | what | req/s | CPU µs/req | p50 µs | p99 µs | req/s vs floor | CPU vs floor "
          "| csw/req | migr/req | conns | full TLS | first ms | peak RSS MB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")

    def opt(res, key, digits=2):
        values = [x[key] for x in res if key in x]
        return f"{med(values):.{digits}f}" if values else "-"

    for r in rows:
        res = r.results
        print(f"| {r.name} | {r.what} | {med([x['rps'] for x in res]):.0f} "
              f"| {med([x['cpu_us'] for x in res]):.0f} | {med([x['p50_us'] for x in res]):.0f} "
              f"| {med([x['p99_us'] for x in res]):.0f} | {fmt_ratio(ratios(r, by_name, 'rps'))} "
              f"| {fmt_ratio(ratios(r, by_name, 'cpu_us'))} | {opt(res, 'csw')} "
              f"| {opt(res, 'migr')} "
              f"| {med([x['conns'] for x in res]):.0f} | {med([x['full'] for x in res]):.0f} "
              f"| {med([x['first_ms'] for x in res]):.1f} "
              f"| {max(x['rss_kb'] for x in res) / 1024:.1f} |")
    plain = [r for r in rows if ":" not in r.name]
    onload = [x["onload_ms"] for r in plain for x in r.results
              if x.get("onload_ms", -1) >= 0 and r.name != "preloaded"]
    warm_onload = [x["onload_ms"] for x in by_name["preloaded"].results] if "preloaded" in by_name else []
    loader = [x["loader_ms"] for r in plain for x in r.results if x.get("loader_ms", -1) >= 0]
    if onload:
        print(f"\nSystem.load after the loader: median {med(onload):.2f} ms "
              f"(min {min(onload):.2f}, max {max(onload):.2f}); the dynamic loader alone: "
              f"median {med(loader):.2f} ms")
    if warm_onload:
        print(f"System.load after the loader, the host classes already loaded (as on Android): "
              f"median {med(warm_onload):.2f} ms (min {min(warm_onload):.2f}, "
              f"max {max(warm_onload):.2f})")

    def growth(row, cpu=True):
        x = row.results[0]
        text = (f"{x['rss_before_kb'] / 1024:.1f} MB -> {x['rss_after_kb'] / 1024:.1f} MB "
                f"({x['rss_after_kb'] - x['rss_before_kb']:+d} KB)")
        return text + (f", {x['cpu'] / x['n'] * 1e6:.0f} µs CPU per call" if cpu else "")

    if rss is not None:
        print(f"Resident memory over {rss_calls} native logins after {rss_calls // 10} of warm-up: "
              f"{growth(rss)}")
    if floor_rss is not None:
        print(f"The same JVM calling the JNI floor instead of the library: "
              f"{growth(floor_rss, cpu=False)}")
    if native_rss is not None:
        print(f"The same in a process without a JVM (ApiService::login): {growth(native_rss)}")

    goals = []

    def goal(text, ok):
        goals.append((text, ok))

    for b in builds:
        first = b is builds[0]
        tag = "" if first else f"[{b.label}] "

        def n(row):
            return b.name(row, first)

        def rmed(name, key):
            name = n(name)
            return med([x[key] for x in by_name[name].results]) if name in by_name else None

        def rat(name, key):
            name = n(name)
            if name not in by_name or not by_name[name].floor:
                return None
            return med(ratios(by_name[name], by_name, key))

        if rat("sync", "rps") is not None:
            goal(f"{tag}HttpClient sync >= 0.97x raw libcurl req/s: {rat('sync', 'rps'):.3f}",
                 rat("sync", "rps") >= 0.97)
            goal(f"{tag}HttpClient sync <= 1.05x raw libcurl CPU/req: "
                 f"{rat('sync', 'cpu_us'):.3f}", rat("sync", "cpu_us") <= 1.05)
        if rat("threads", "cpu_us") is not None:
            goal(f"{tag}HttpClient::post, {k} threads <= 1.2x raw libcurl's {k} threads CPU/req: "
                 f"{rat('threads', 'cpu_us'):.3f}", rat("threads", "cpu_us") <= 1.2)
        if rat("android", "cpu_us") is not None:
            first_ratio = rmed("android", "first_ms") / rmed("sync", "first_ms")
            goal(f"{tag}first request on the platform's roots <= 1.2x the bundle file's: "
                 f"{first_ratio:.2f} ({rmed('android', 'first_ms'):.1f} ms against "
                 f"{rmed('sync', 'first_ms'):.1f} ms from process start)", first_ratio <= 1.2)
            goal(f"{tag}later requests on the platform's roots <= 1.02x CPU/req: "
                 f"{rat('android', 'cpu_us'):.3f}", rat("android", "cpu_us") <= 1.02)
        for big in BIG_ANSWERS:
            if rat(f"get-{big}", "cpu_us") is not None:
                goal(f"{tag}HttpClient::get of {big.upper()}B <= 1.2x raw libcurl CPU/req: "
                     f"{rat(f'get-{big}', 'cpu_us'):.3f}", rat(f"get-{big}", "cpu_us") <= 1.2)
        if rat("async", "rps") is not None:
            goal(f"{tag}postAsync, {k} in flight >= 0.9x {k} sync threads' req/s: "
                 f"{rat('async', 'rps'):.3f} ({rmed('async', 'csw'):.2f} context switches and "
                 f"{rmed('async', 'migr'):.2f} migrations per request, the threads "
                 f"{rmed('threads', 'csw'):.2f} and {rmed('threads', 'migr'):.2f})",
                 rat("async", "rps") >= 0.9)
        if rat("curl-multi", "rps") is not None:
            print_note = (f"{tag}the same hand-off to futures from one curl_multi thread: "
                          f"{rat('curl-multi', 'rps'):.3f}x the sync threads' req/s")
            goals.append((print_note, None))
        if rat("login", "rps") is not None:
            own = rmed("login", "cpu_us") - rmed("floor-login", "cpu_us")
            goal(f"{tag}login native >= 0.95x JNI floor req/s: {rat('login', 'rps'):.3f}",
                 rat("login", "rps") >= 0.95)
            goal(f"{tag}login native's own work <= 10 µs CPU/call: {own:.1f} µs", own <= 10)
        if rat("maint", "cpu_us") is not None:
            goal(f"{tag}checkMaintenance native <= 1.2x JNI floor CPU/call (20 KB): "
                 f"{rat('maint', 'cpu_us'):.3f}", rat("maint", "cpu_us") <= 1.2)
        if rat("api-maint", "cpu_us") is not None:
            goal(f"{tag}ApiService::checkMaintenance <= 1.2x raw libcurl CPU/call (20 KB): "
                 f"{rat('api-maint', 'cpu_us'):.3f}", rat("api-maint", "cpu_us") <= 1.2)
        for big in BIG_ANSWERS:
            if rat(f"api-maint-{big}", "cpu_us") is not None:
                goal(f"{tag}ApiService::checkMaintenance of {big.upper()}B <= 1.2x raw libcurl "
                     f"CPU/req: {rat(f'api-maint-{big}', 'cpu_us'):.3f}",
                     rat(f"api-maint-{big}", "cpu_us") <= 1.2)
        if rat("pem", "cpu_us") is not None:
            goal(f"{tag}PEM roots <= 1.05x the file's CPU/req: {rat('pem', 'cpu_us'):.3f}",
                 rat("pem", "cpu_us") <= 1.05)
            first_ratio = rmed("pem", "first_ms") / rmed("sync", "first_ms")
            goal(f"{tag}PEM roots' first request <= 1.5x the file's: {first_ratio:.2f}",
                 first_ratio <= 1.5)
        if n("locked") in by_name:
            p50, p99 = rmed("locked", "p50_us"), rmed("locked", "p99_us")
            goal(f"{tag}{k} Java threads on a locked native: p99 <= 4x p50: {p99 / p50:.2f}",
                 p99 <= 4 * p50)
        for name in ("burst", "burst-warm"):
            if n(name) in by_name:
                full = max(x["full"] for x in by_name[n(name)].results)
                goal(f"{tag}{name}: full handshakes = 1 for the one host: {full}", full == 1)
    if onload:
        goal(f"JNI_OnLoad <= 3 ms (System.load after the loader): {med(onload):.2f} ms",
             med(onload) <= 3)
    if warm_onload:
        goal(f"JNI_OnLoad <= 3 ms with the host classes loaded: {med(warm_onload):.2f} ms",
             med(warm_onload) <= 3)
    if rss is not None:
        delta = rss.results[0]["rss_after_kb"] - rss.results[0]["rss_before_kb"]
        goal(f"resident memory flat within 1 MB over {rss_calls} calls: {delta:+d} KB",
             delta <= 1024)
    if native_rss is not None:
        delta = native_rss.results[0]["rss_after_kb"] - native_rss.results[0]["rss_before_kb"]
        goal(f"the library's own resident memory flat within 1 MB over {rss_calls} calls "
             f"(no JVM): {delta:+d} KB", delta <= 1024)
    if goals:
        print("\nGoals:")
        for text, ok in goals:
            print(f"- {'   ' if ok is None else '[x]' if ok else '[ ]'} {text}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({r.name: r.results for r in rows + ([rss] if rss else [])}, f, indent=1)


if __name__ == "__main__":
    main()
