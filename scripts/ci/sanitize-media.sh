#!/usr/bin/env bash
# Builds the child-process runner and media discovery with their tests under
# AddressSanitizer and UndefinedBehaviorSanitizer (in the runtime's build-asan/, so the
# shared libraries are built once) and runs them: the runner's background task, reader and
# kill-on-drop paths are coroutine lifetimes that only a sanitizer checks well.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${VEXILO_ASAN_BUILD_DIR:-$top/build-asan}
tests=(vex_process_test vex_discover_output_test vex_discover_test)

VEXILO_BUILD_DIR=$build "$top/scripts/build.sh" -DVEXILO_SANITIZE=ON -DVEXILO_BENCH=OFF -- "${tests[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=0
for t in "${tests[@]}"; do
  exe=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then echo "sanitize-media: $t was not built"; failed=1; continue; fi
  if ! "$exe" --gtest_brief=1 >"$build/$t.log" 2>&1; then
    echo "sanitize-media: $t FAILED under ASan+UBSan"; tail -n 60 "$build/$t.log"; failed=1
  else
    echo "sanitize-media: $t passed"
  fi
done
exit $failed
