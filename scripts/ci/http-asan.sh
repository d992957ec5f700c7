#!/usr/bin/env bash
# The HTTP layer's tests under AddressSanitizer and UndefinedBehaviorSanitizer, in their own
# build folder (build-http-asan): connection, body and worker lifetimes cross coroutine frames
# and threads, which only a sanitizer run checks. Fails loudly on any report or failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

VEXILO_BUILD_DIR="$top/build-http-asan" scripts/build.sh \
  -DVEXILO_SANITIZE=ON -DVEXILO_BENCH=OFF -- vex_http_tests vex_http_test_server
export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
"$top/build-http-asan/tests/http/vex_http_tests" --gtest_brief=1
echo "http-asan: sanitizer run clean"
