#!/usr/bin/env bash
# Builds the benchmark clients twice, against the system's libraries (build-bench/) and as the
# static shipping build (build-bench-static/, the dependency prefix of scripts/build-deps.sh),
# and runs them against a loopback nginx:
#   scripts/bench.sh            # the full run (3 rounds, under 6 minutes)
#   scripts/bench.sh --quick    # short windows, for development; see bench/run.py --help
#   scripts/bench.sh --instructions  # instruction counts under callgrind instead; see
#                                    # bench/instructions.py --help
# Not part of scripts/test.sh: speed is measured only here.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# What only the benchmark needs: the server, OkHttp for the comparison, the runner and callgrind.
bench_packages=(nginx-light libokhttp-java python3 valgrind)
missing=()
for p in "${bench_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
. scripts/env.sh
# The local flavour, pointed at the run's nginx through its TALVIXID_LOCAL_* settings.
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALVIXID_LOCAL_FLAVOUR=ON \
  -DTALVIXID_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench -j "$jobs" --target bench_all
# The shipping configuration: the same clients over the static libcurl, OpenSSL and zlib.
toolchain=cmake/toolchains/x86_64-linux-gnu.cmake
prefix=$(TALVIXID_DEPS_JOBS=$jobs scripts/build-deps.sh "$toolchain" | tail -n 1)
cmake -S . -B build-bench-static -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DTALVIXID_STATIC_DEPS=ON -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_ROOT_PATH="$prefix;/" -DTALVIXID_JVM_TESTS=ON -DTALVIXID_LOCAL_FLAVOUR=ON \
  -DTALVIXID_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build-bench-static -j "$jobs" --target bench_all
if [ "${1:-}" = --instructions ]; then
  shift
  exec python3 bench/instructions.py --build build-bench --static-build build-bench-static "$@"
fi
exec python3 bench/run.py --build build-bench --static-build build-bench-static "$@"
