#!/usr/bin/env bash
# Crash safety of the glisk log: the kill -9 loop. A writer process flushes and reports what it
# flushed; after each kill everything reported must be there. Fails loudly on any lost write.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
iterations=${GLISK_CRASH_ITERATIONS:-200}

build=${VEXILO_BUILD_DIR:-$top/build}
if [ ! -x "$build/tests/glisk/glisk_log_test" ]; then
  VEXILO_BUILD_DIR=$build scripts/build.sh -- glisk_log_test >/dev/null
fi
GLISK_CRASH_ITERATIONS=$iterations "$build/tests/glisk/glisk_log_test" \
  --gtest_filter='CrashLoop.*' --gtest_brief=1
echo "glisk-crash: $iterations kill -9 iterations, nothing reported as flushed was lost"
