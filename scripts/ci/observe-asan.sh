#!/usr/bin/env bash
# The outgoing HTTP client's and the observability outputs' tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, in their own build folder (build-observe-asan): libcurl's socket
# and timer callbacks, paused transfers and dropped responses cross coroutine frames, and the
# exporters run threads of their own. Fails loudly on any report or failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

VEXILO_BUILD_DIR="$top/build-observe-asan" scripts/build.sh \
  -DVEXILO_SANITIZE=ON -DVEXILO_BENCH=OFF -- http_client_test trace_output_test prometheus_test
export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1"
"$top/build-observe-asan/tests/http_client/http_client_test" --gtest_brief=1
"$top/build-observe-asan/tests/trace/trace_output_test" --gtest_brief=1
"$top/build-observe-asan/tests/metrics/prometheus_test" --gtest_brief=1
echo "observe-asan: sanitizer run clean"
