#!/usr/bin/env bash
# The concurrency tests (worker pool, connection pool, the bridge's natives side by side in a
# JVM) under ThreadSanitizer, built with clang into build-tsan/ against zlib, OpenSSL, libcurl and
# jansson built with ThreadSanitizer too (scripts/build-deps.sh --sanitize=thread, cached), so
# that the sanitizer sees their atomics and locks. Only the JVM stays uninstrumented: its entries
# in testing/tsan-suppressions.txt are the only ones.
#
#   scripts/concurrency-check.sh [--runs N]
#
# --runs N runs the tests N times in a row (default 1) and stops at the first failure, whose log
# it names; each run's log is build-tsan/runs/N.log. After scripts/install-deps.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=1
case "${1:-}" in
  "") ;;
  --runs)
    [[ "${2:-}" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [--runs N]" >&2; exit 2; }
    runs=$2
    ;;
  *) echo "usage: $0 [--runs N]" >&2; exit 2 ;;
esac
. scripts/env.sh

SECONDS=0
# clang: OpenSSL tells its reference counts to ThreadSanitizer only when __has_feature says the
# sanitizer is on, which GCC does not answer.
prefix=$(CC=clang CXX=clang++ TALVIXID_DEPS_JOBS=$jobs scripts/build-deps.sh --sanitize=thread host |
  tail -n 1)
echo "concurrency: dependency prefix $prefix (${SECONDS}s)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTALVIXID_TSAN=ON \
  -DTALVIXID_STATIC_DEPS=ON -DCMAKE_PREFIX_PATH="$prefix" >build-tsan.configure.log 2>&1 ||
  { tail -n 40 build-tsan.configure.log; exit 1; }
rm -f build-tsan.configure.log
cmake --build build-tsan -j "$jobs" --target talvixid_concurrency_tests
echo "concurrency: built (${SECONDS}s)"

export TSAN_OPTIONS="suppressions=$PWD/testing/tsan-suppressions.txt second_deadlock_stack=1"
mkdir -p build-tsan/runs
for ((run = 1; run <= runs; run++)); do
  started=$SECONDS
  log=build-tsan/runs/$run.log
  if ((runs == 1)); then
    # One run, as the test command has it: CTest's own output is the log.
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency
  elif ! ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L concurrency >"$log" 2>&1; then
    grep -E 'tests passed|SUMMARY: ThreadSanitizer' "$log" || true
    echo "concurrency: run $run of $runs FAILED after $((SECONDS - started))s; its log: $log"
    exit 1
  else
    echo "concurrency: run $run of $runs passed ($((SECONDS - started))s):" \
      "$(grep -E 'tests passed' "$log")"
  fi
done
echo "concurrency: $runs run(s) passed; ${SECONDS}s in all"
