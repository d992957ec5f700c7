#!/usr/bin/env bash
# The service's tests under AddressSanitizer and UndefinedBehaviorSanitizer, in one build
# folder (build-asan/): coroutine frames, parked handlers, child-process readers, libcurl
# callbacks, worker shutdown and abandoned generations cross lifetimes that only a sanitizer
# run checks well.
# The test programs run side by side; any report or failure fails the run loudly.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${VEXILO_ASAN_BUILD_DIR:-$top/build-asan}
tests=(
  core_test repo_test
  rivlet_test sync_test stream_test future_test tmp_file_test file_test trace_test metrics_test
  vex_process_test vex_discover_output_test vex_discover_test vex_validate_rules_test
  http_client_test trace_output_test prometheus_test
  vex_http_tests vex_startup_tests
  shelfwise_test file_store_test
  vex_process_map_test vex_generate_test
)
helpers=(vex_http_test_server vex_startup_test_server)

# Unoptimised: a coroutine-heavy source compiles about 2.7 times faster under the sanitizers
# at -O0 than at -O1 (the route handlers: 130 s and 3 GiB against 352 s and 4.3 GiB), and the
# build, not the run, is most of this check's time. The reports are the same.
# The heaviest sources take up to 3 GiB each and several come up together: one job per 3 GiB
# of available memory (at most one per processor); with no swap, more runs the memory out.
mem_gib=$(awk '/MemAvailable/ {print int($2 / 1048576)}' /proc/meminfo)
jobs=$(( mem_gib / 3 )); (( jobs < 1 )) && jobs=1; (( jobs > $(nproc) )) && jobs=$(nproc)

VEXILO_BUILD_DIR=$build "$top/scripts/build.sh" -DVEXILO_SANITIZE=ON -DVEXILO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" -- -j "$jobs" \
  "${tests[@]}" "${helpers[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
pids=()
for t in "${tests[@]}"; do
  exe=$(find "$build/tests" -type f -name "$t" -perm -u+x | head -n 1)
  if [ -z "$exe" ]; then echo "sanitize: $t was not built" >"$build/$t.log"; false & pids+=($!); continue; fi
  "$exe" --gtest_brief=1 >"$build/$t.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!tests[@]}"; do
  t=${tests[$i]}
  if wait "${pids[$i]}"; then
    echo "sanitize: $t passed"
  else
    echo "sanitize: $t FAILED under ASan+UBSan"; tail -n 60 "$build/$t.log"; failed=1
  fi
done
exit $failed
