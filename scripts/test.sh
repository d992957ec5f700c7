#!/usr/bin/env bash
# Installs what is missing, builds everything (service, tests, benchmarks) and runs the tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXILO_BUILD_DIR:-$top/build}
jobs=$(nproc)

"$top/scripts/setup.sh"

t0=$(date +%s)
# One compile per 1.5 GiB of available memory, at most two per processor: the coroutine-heavy
# sources take well over a gigabyte each, and a build killed for memory fails the run.
mem_mib=$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo)
build_jobs=$(( mem_mib / 1536 )); (( build_jobs < 1 )) && build_jobs=1
(( build_jobs > jobs + 2 )) && build_jobs=$(( jobs + 2 ))
"$top/scripts/build.sh" -DVEXILO_TESTS=ON -DVEXILO_BENCH=ON -- -j "$build_jobs"
t1=$(date +%s)

# Tests and checks keep their temporary files under the build folder, wiped at every run, so
# a crashed test never leaves files in the system's /tmp.
export TMPDIR="$build/tmp"
rm -rf "$TMPDIR" && mkdir -p "$TMPDIR"

# A throw-away PostgreSQL server for the repository tests, stopped on exit.
pg_dir="$build/pg-server"
pg_line=$("$top/scripts/pg-server.sh" start "$pg_dir")
export "${pg_line?}"
trap '"$top/scripts/pg-server.sh" stop "$pg_dir"' EXIT

# The S3 peer of the object-store tests, for the whole run (the tests fail without it).
s3_state="$TMPDIR/s3rver"
VEXILO_S3_ENDPOINT=$("$top/scripts/s3-server.sh" start "$s3_state")
export VEXILO_S3_ENDPOINT
# Replaces the trap above: both servers are stopped on exit.
trap '"$top/scripts/s3-server.sh" stop "$s3_state"; "$top/scripts/pg-server.sh" stop "$pg_dir"' EXIT

cd "$build"
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 --output-junit "$build/ctest-results.xml" || status=$?
t2=$(date +%s)

# Extra checks that need their own build or harness (sanitizer builds, fuzzers, crash loops).
# Each scripts/ci/*.sh runs from the checkout root and fails the run by exiting non-zero.
cd "$top"
for check in scripts/ci/*.sh; do
  [ -e "$check" ] || continue
  echo "== $check"
  c0=$(date +%s)
  bash "$check" || { echo "FAILED: $check"; status=1; }
  echo "== $check: $(( $(date +%s) - c0 )) s"
done
t3=$(date +%s)

# The failed tests again, last, where a reader of the run's tail sees them.
[ "$status" -ne 0 ] && python3 "$top/scripts/failed-tests.py" "$build/ctest-results.xml"
echo "build: $((t1 - t0)) s, tests: $((t2 - t1)) s, extra checks: $((t3 - t2)) s"
exit $status
