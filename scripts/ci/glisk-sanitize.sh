#!/usr/bin/env bash
# The glisk engine's tests under ThreadSanitizer (the concurrency tests) and under
# AddressSanitizer + UndefinedBehaviorSanitizer (everything), built with clang 14 from the
# engine-only project glisk/sanitize, one build folder per sanitizer. Fails loudly on any
# sanitizer report or test failure. GLISK_SANITIZE_JOBS limits the parallel compile jobs.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "glisk-sanitize: $tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
tests=(glisk_core_test glisk_cache_test glisk_log_test glisk_tree_test)

build() {  # build <dir> <sanitizer flags>
  mkdir -p "$1"
  cmake -S "$top/glisk/sanitize" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_CXX_FLAGS="$2 -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$2" >"$1/cmake.log" 2>&1 ||
    { cat "$1/cmake.log" >&2; exit 1; }
  ninja -C "$1" ${GLISK_SANITIZE_JOBS:+-j"$GLISK_SANITIZE_JOBS"} "${tests[@]}" >"$1/ninja.log" 2>&1 || { cat "$1/ninja.log" >&2; exit 1; }
}

# Concurrency tests only under ThreadSanitizer (death tests fork, which it dislikes).
build "$top/build-glisk-tsan" "-fsanitize=thread"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
engine='ConcurrencyControl.*:Epoch.*:Lazy.*:OneShot.*:PageTable.RacingThreadsShareOneLeaf:Lru.ConcurrentRecordingLosesNothing:PageCacheStress.*:Flusher.*:PageCache.MetaRootsAndRacingTreeCreation'
log='LogWrite.*:WriteIntervals.*:-LogWrite.KindsFollowPageAndBlobStatus'
trees='TreeStress.*:Watch.*:Transaction.*:DbOpen.RacingOpensOfOneNewNameShareOneTree:TreePoint.RacingInsertsOfOneKeyEachReturnWhatTheyReplaced:TreeShape.RacingHoistsOfOneRootInstallExactlyOne:TreeIter.WalkAcrossConcurrentSplitsAndMergesYieldsStableKeysOnceInOrder'
"$top/build-glisk-tsan/tests_glisk/glisk_core_test" --gtest_filter="$engine" --gtest_brief=1
"$top/build-glisk-tsan/tests_glisk/glisk_cache_test" --gtest_filter="$engine" --gtest_brief=1 --gtest_repeat=3
"$top/build-glisk-tsan/tests_glisk/glisk_log_test" --gtest_filter="$log" --gtest_brief=1 --gtest_repeat=2
GLISK_STRESS_OPS=3000 "$top/build-glisk-tsan/tests_glisk/glisk_tree_test" --gtest_filter="$trees" --gtest_brief=1 --gtest_repeat=2

# Everything under AddressSanitizer and UndefinedBehaviorSanitizer (the crash loop runs
# unsanitized in glisk-crash.sh: it kills its writer on purpose).
build "$top/build-glisk-asan" "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1"
"$top/build-glisk-asan/tests_glisk/glisk_core_test" --gtest_brief=1
"$top/build-glisk-asan/tests_glisk/glisk_cache_test" --gtest_brief=1
"$top/build-glisk-asan/tests_glisk/glisk_log_test" --gtest_filter='-CrashLoop.*:CrashWriter.*' --gtest_brief=1
GLISK_MODEL_OPS=150000 "$top/build-glisk-asan/tests_glisk/glisk_tree_test" --gtest_filter='-TreeCrash*' --gtest_brief=1
echo "glisk-sanitize: sanitizer runs clean"
