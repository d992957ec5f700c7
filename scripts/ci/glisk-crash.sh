#!/usr/bin/env bash
# Crash safety of the glisk log: the kill -9 loop (a writer process flushes and reports what
# it flushed; after each kill everything reported must be there), then the log's concurrency
# and durability tests under ThreadSanitizer and AddressSanitizer (clang 14, own build folders).
# Fails loudly on any lost write, sanitizer report or test failure.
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

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "glisk-crash: $tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
# glisk/sanitize is a project over the engine and its tests only.
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
sanitized() {  # sanitized <dir> <flags>
  cmake -S "$top/glisk/sanitize" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_CXX_FLAGS="$2 -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$2" >/dev/null
  ninja -C "$1" glisk_log_test >/dev/null
}
concurrent='LogWrite.*:WriteIntervals.*:-LogWrite.KindsFollowPageAndBlobStatus'

sanitized "$top/build-glisk-log-tsan" "-fsanitize=thread"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  "$top/build-glisk-log-tsan/tests_glisk/glisk_log_test" --gtest_filter="$concurrent" --gtest_brief=1 --gtest_repeat=2

sanitized "$top/build-glisk-log-asan" "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
ASAN_OPTIONS="detect_leaks=1 halt_on_error=1" \
  "$top/build-glisk-log-asan/tests_glisk/glisk_log_test" --gtest_filter='-CrashLoop.*:CrashWriter.*' --gtest_brief=1
echo "glisk-crash: $iterations kill -9 iterations and sanitizer runs clean"
