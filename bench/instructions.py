#!/usr/bin/env python3
"""Instruction counts of the benchmark's clients under callgrind (scripts/bench.sh --instructions).

CPU time on a shared machine moves by tens of percent between runs; instructions do not. Against
the same loopback nginx as bench/run.py, for each build:

- `HttpClient::post` against raw libcurl, sequential and from K threads: bench_client runs a fixed
  number of requests twice (N and M per thread, a tenth more of warm-up each), and the
  difference of the two totals over the difference of the requests is one request's cost, the
  process start, the first handshake and the exit taken out;
- the native login against the JNI floor: JavaBench runs a short and a long window, and only the
  natives are counted (their inclusive cost over their calls), so the JVM's compiler and
  collector, which differ from run to run, stay out.

Each figure is the median of the rounds; libcurl's event loop makes a count move by a few
hundred instructions between runs (how often a read finds nothing yet).
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402  (nginx, certificates and the build's bench.env)


def callgrind(argv, out, env, toggle=None):
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}"]
    if toggle:
        cmd.append(f"--toggle-collect={toggle}")
    subprocess.run(cmd + argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=env)
    return open(out).read().splitlines()


def total(lines):
    for line in lines:
        if line.startswith(("totals:", "summary:")):
            return int(line.split()[1])
    sys.exit("callgrind wrote no total")


def natives(lines):
    """Calls of the Java_vn_talvix_* functions and their inclusive cost, from a callgrind file."""
    names = {}
    for line in lines:
        m = re.match(r"c?fn=\((\d+)\)\s*(.*)", line)
        if m and m.group(2):
            names[m.group(1)] = m.group(2)
    calls = cost = 0
    for i, line in enumerate(lines):
        m = re.match(r"cfn=\((\d+)\)", line)
        name = names.get(m.group(1), "") if m else ""
        if name.startswith("Java_vn_talvix") and not name.endswith("_preload"):
            calls += int(re.match(r"calls=(\d+)", lines[i + 1]).group(1))
            cost += int(lines[i + 2].split()[1])
    return calls, cost


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build-bench", help="the system-library build ('' for none)")
    p.add_argument("--static-build", default="build-bench-static",
                   help="the static shipping build ('' for none)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--threads", type=int, default=4)
    a = p.parse_args()
    builds = [run.Build("system", a.build)] if a.build else []
    if a.static_build and os.path.exists(os.path.join(a.static_build, "bench", "bench.env")):
        builds.append(run.Build("static", a.static_build))
    if not builds:
        sys.exit("no build to measure")
    d = os.path.abspath(os.path.join(builds[0].path, "bench-instructions"))  # not run.py's
    os.makedirs(d, exist_ok=True)
    run.make_certificates(d)
    port = run.free_port()
    nginx = run.start_nginx(d, port)
    base = f"https://127.0.0.1:{port}/"
    env = dict(os.environ, TALVIXID_LOCAL_PORT=str(port),
               TALVIXID_LOCAL_ADDRESSES="127.0.0.1,127.0.0.1,127.0.0.1",
               TALVIXID_LOCAL_CA_FILE=f"{d}/ca.pem")
    scratch = tempfile.mkdtemp(prefix="instructions-", dir=d)
    few, many = 200, 2200
    results = []  # (build, row, floor row, median per call)
    try:
        for b in builds:
            e = b.env

            def per_request(mode, threads):
                def count(n):
                    argv = [e["client"], mode, "--base", base, "--cafile", f"{d}/roots.pem",
                            "--threads", str(threads), "--requests", str(n)]
                    return total(callgrind(argv, f"{scratch}/{mode}-{n}.out", env))
                return (count(many) - count(few)) / ((many - few) * 1.1 * threads)

            def per_call(mode):
                def count(seconds):
                    argv = [e["java"], "-Xms64m", "-Xmx64m", "-XX:+UseSerialGC", "-cp",
                            e["classpath"], "vn.talvix.bench.JavaBench", mode, base, f"{d}/ca.pem",
                            e["library"], e["floor"], str(seconds), "1", "1", "0"]
                    return natives(callgrind(argv, f"{scratch}/{mode}-{seconds}.out", env,
                                             toggle="Java_vn_talvix_*"))
                (c1, i1), (c2, i2) = count(2), count(5)
                return (i2 - i1) / (c2 - c1)

            k = a.threads
            rows = [("curl", "raw libcurl, one reused handle", None, lambda: per_request("curl", 1)),
                    ("sync", "HttpClient::post, sequential", "curl",
                     lambda: per_request("sync", 1)),
                    ("curl-threads", f"raw libcurl, {k} threads", None,
                     lambda: per_request("curl-threads", k)),
                    ("threads", f"HttpClient::post, {k} threads", "curl-threads",
                     lambda: per_request("threads", k)),
                    ("floor-login", "JNI floor: raw POST (natives only)", None,
                     lambda: per_call("floor-login")),
                    ("login", "native login from Java (natives only)", "floor-login",
                     lambda: per_call("login"))]
            for name, what, floor, measure in rows:
                values = [measure() for _ in range(a.rounds)]
                results.append((b.label, name, what, floor, statistics.median(values), values))
                print(f"{b.label}: {name} done", file=sys.stderr)
    finally:
        nginx.send_signal(signal.SIGQUIT)
        nginx.wait(timeout=10)

    print(f"\n{a.rounds} rounds, median instructions per request or call, K = {a.threads}\n")
    print("| build | row | what | instructions | vs floor | rounds |")
    print("|---|---|---|---|---|---|")
    by = {(r[0], r[1]): r for r in results}
    goals = []
    for label, name, what, floor, value, values in results:
        ratio = value / by[(label, floor)][4] if floor else None
        print(f"| {label} | {name} | {what} | {value / 1000:.1f}k "
              f"| {'-' if ratio is None else f'{ratio:.3f}'} "
              f"| {', '.join(f'{v / 1000:.1f}k' for v in values)} |")
        limit = {"sync": 1.05, "threads": 1.05, "login": 1.06}.get(name)
        if ratio is not None and limit:
            goals.append((f"[{label}] {name} <= {limit}x its floor in instructions: {ratio:.3f}",
                          ratio <= limit))
    print("\nGoals:")
    for text, ok in goals:
        print(f"- {'[x]' if ok else '[ ]'} {text}")


if __name__ == "__main__":
    main()
