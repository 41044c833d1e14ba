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
  }}
}}
"""

PROFILE = ('{"sub":"5b0d0c7e-bench","preferred_username":"bench-user","name":"Bench User",'
           '"email":"bench@example.com","email_verified":true}')


def start_nginx(d, port):
    os.makedirs(f"{d}/tmp", exist_ok=True)
    os.makedirs(f"{d}/www", exist_ok=True)
    with open(f"{d}/www/maintenance.json", "w") as f:
        f.write(maintenance_list())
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


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build-bench", help="build directory with the bench targets")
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
    seconds = a.seconds or (0.4 if a.quick else 2.0)
    warmup = 0.2 if a.quick else 0.5
    rss_calls = a.rss_calls or (10000 if a.quick else 100000)

    env = read_env(os.path.join(a.build, "bench", "bench.env"))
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

    def native(mode, cafile=roots, seconds=seconds):
        return [env["client"], mode, "--base", base, "--cafile", cafile, "--seconds", str(seconds),
                "--warmup", str(warmup), "--threads", str(k)]

    def java(mode, calls=0):
        return [env["java"], "-Xms64m", "-Xmx64m", "-XX:+UseSerialGC", "-XX:+AlwaysPreTouch",
                "-cp", env["classpath"], "vn.talvix.bench.JavaBench", mode, base, ca,
                env["library"], env["floor"], str(seconds), str(warmup), str(k), str(calls)]

    rows = [
        Row("curl", "raw libcurl, one reused handle (floor)", native("curl")),
        Row("sync", "HttpClient::post, sequential", native("sync"), "curl"),
        Row("pem", "HttpClient::post, roots as PEM text", native("pem"), "sync"),
        Row("curl-threads", f"raw libcurl, {k} threads (floor)", native("curl-threads")),
        Row("threads", f"HttpClient::post, {k} threads", native("threads"), "curl-threads"),
        Row("async", f"postAsync, {k} in flight", native("async"), "threads"),
        Row("curl-maint", "raw libcurl GET, 20 KB list (floor)", native("curl-maint", ca)),
        Row("api-maint", "ApiService::checkMaintenance", native("api-maint", ca), "curl-maint"),
        Row("burst", "16 threads at once, then sequential", native("burst")),
        Row("burst-warm", "1 request, 16 threads, sequential", native("burst-warm")),
        Row("floor-login", "JNI floor: raw POST (floor)", java("floor-login")),
        Row("login", "native login from Java", java("login"), "floor-login"),
        Row("floor-userinfo", "JNI floor: raw GET profile (floor)", java("floor-userinfo")),
        Row("userinfo", "native getUserInfo from Java", java("userinfo"), "floor-userinfo"),
        Row("floor-maint", "JNI floor: raw GET 20 KB list (floor)", java("floor-maint")),
        Row("maint", "native checkMaintenance from Java", java("maint"), "floor-maint"),
        Row("preloaded", "native login, host classes loaded first", java("preloaded"),
            "floor-login"),
        Row("locked", f"native login, {k} Java threads", java("locked")),
        Row("okhttp", "OkHttp 3.13 POST, sequential", java("okhttp"), "floor-login"),
        Row("okhttp-threads", f"OkHttp 3.13 POST, {k} threads", java("okhttp-threads"),
            "curl-threads"),
    ]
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
    try:
        for rnd in range(a.rounds):
            # Rotated each round, so that no client always runs right after the same other one.
            order = rows[rnd % len(rows):] + rows[:rnd % len(rows)]
            for row in order:
                measure(row, d, client_env)
            print(f"round {rnd + 1}/{a.rounds} done ({time.time() - started:.0f} s)",
                  file=sys.stderr)
        rss = native_rss = floor_rss = None
        if not a.only or "rss" in a.only.split(","):
            rss = Row("rss", f"{rss_calls} native logins", java("rss", rss_calls))
            measure(rss, d, client_env)
            # The same logins without the JVM: whose is a growth?
            native_rss = Row("native-rss", f"{rss_calls} ApiService::login calls",
                             native("native-rss") + ["--calls", str(rss_calls)])
            measure(native_rss, d, client_env)
            # And the JVM with the JNI floor's raw exchange in place of the library.
            floor_rss = Row("floor-rss", f"{rss_calls} JNI floor logins", java("floor-rss", rss_calls))
            measure(floor_rss, d, client_env)
    finally:
        nginx.send_signal(signal.SIGQUIT)
        try:
            nginx.wait(timeout=10)
        except subprocess.TimeoutExpired:
            nginx.kill()

    print(f"\n{a.rounds} rounds, {seconds:g} s per client and round, K = {k}, "
          f"{os.cpu_count()} CPUs, {time.time() - started:.0f} s in all\n")
    print("| row | what | req/s | CPU µs/req | p50 µs | p99 µs | req/s vs floor | CPU vs floor "
          "| conns | full TLS | first ms | peak RSS MB |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        res = r.results
        print(f"| {r.name} | {r.what} | {med([x['rps'] for x in res]):.0f} "
              f"| {med([x['cpu_us'] for x in res]):.0f} | {med([x['p50_us'] for x in res]):.0f} "
              f"| {med([x['p99_us'] for x in res]):.0f} | {fmt_ratio(ratios(r, by_name, 'rps'))} "
              f"| {fmt_ratio(ratios(r, by_name, 'cpu_us'))} "
              f"| {med([x['conns'] for x in res]):.0f} | {med([x['full'] for x in res]):.0f} "
              f"| {med([x['first_ms'] for x in res]):.1f} "
              f"| {max(x['rss_kb'] for x in res) / 1024:.1f} |")
    onload = [x["onload_ms"] for r in rows for x in r.results
              if x.get("onload_ms", -1) >= 0 and r.name != "preloaded"]
    warm_onload = [x["onload_ms"] for x in by_name["preloaded"].results] if "preloaded" in by_name else []
    loader = [x["loader_ms"] for r in rows for x in r.results if x.get("loader_ms", -1) >= 0]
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

    def rmed(name, key):
        return med([x[key] for x in by_name[name].results]) if name in by_name else None

    def rat(name, key):
        return med(ratios(by_name[name], by_name, key)) if name in by_name and by_name[name].floor else None

    if rat("sync", "rps") is not None:
        goal(f"HttpClient sync >= 0.97x raw libcurl req/s: {rat('sync', 'rps'):.3f}",
             rat("sync", "rps") >= 0.97)
        goal(f"HttpClient sync <= 1.05x raw libcurl CPU/req: {rat('sync', 'cpu_us'):.3f}",
             rat("sync", "cpu_us") <= 1.05)
    if rat("async", "rps") is not None:
        goal(f"postAsync, {k} in flight >= 0.95x {k} sync threads: {rat('async', 'rps'):.3f}",
             rat("async", "rps") >= 0.95)
    if rat("login", "rps") is not None:
        own = rmed("login", "cpu_us") - rmed("floor-login", "cpu_us")
        goal(f"login native >= 0.95x JNI floor req/s: {rat('login', 'rps'):.3f}",
             rat("login", "rps") >= 0.95)
        goal(f"login native's own work <= 10 µs CPU/call: {own:.1f} µs", own <= 10)
    if rat("maint", "cpu_us") is not None:
        goal(f"checkMaintenance native <= 1.2x JNI floor CPU/call (20 KB): "
             f"{rat('maint', 'cpu_us'):.3f}", rat("maint", "cpu_us") <= 1.2)
    if rat("api-maint", "cpu_us") is not None:
        goal(f"ApiService::checkMaintenance <= 1.2x raw libcurl CPU/call (20 KB): "
             f"{rat('api-maint', 'cpu_us'):.3f}", rat("api-maint", "cpu_us") <= 1.2)
    if rat("pem", "cpu_us") is not None:
        goal(f"PEM roots <= 1.05x the file's CPU/req: {rat('pem', 'cpu_us'):.3f}",
             rat("pem", "cpu_us") <= 1.05)
        first = rmed("pem", "first_ms") / rmed("sync", "first_ms")
        goal(f"PEM roots' first request <= 1.5x the file's: {first:.2f}", first <= 1.5)
    if "locked" in by_name:
        p50, p99 = rmed("locked", "p50_us"), rmed("locked", "p99_us")
        goal(f"{k} Java threads on a locked native: p99 <= 4x p50: {p99 / p50:.2f}",
             p99 <= 4 * p50)
    for name in ("burst", "burst-warm"):
        if name in by_name:
            full = max(x["full"] for x in by_name[name].results)
            goal(f"{name}: full handshakes = 1 for the one host: {full}", full == 1)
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
            print(f"- [{'x' if ok else ' '}] {text}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({r.name: r.results for r in rows + ([rss] if rss else [])}, f, indent=1)


if __name__ == "__main__":
    main()
