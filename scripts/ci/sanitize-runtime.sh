#!/usr/bin/env bash
# Builds the runtime libraries and their tests with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/) and runs them: use-after-free in coroutine code
# shows here first.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${VEXILO_ASAN_BUILD_DIR:-$top/build-asan}
tests=(rivlet_test sync_test stream_test future_test tmp_file_test file_test trace_test metrics_test)

VEXILO_BUILD_DIR=$build "$top/scripts/build.sh" -DVEXILO_SANITIZE=ON -DVEXILO_BENCH=OFF -- "${tests[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for t in "${tests[@]}"; do
  exe=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then echo "sanitize-runtime: $t was not built"; failed=1; continue; fi
  if ! "$exe" --gtest_brief=1 >"$build/$t.log" 2>&1; then
    echo "sanitize-runtime: $t FAILED under ASan+UBSan"; tail -n 60 "$build/$t.log"; failed=1
  else
    echo "sanitize-runtime: $t passed"
  fi
done
exit $failed
