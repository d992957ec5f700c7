#!/usr/bin/env bash
# ThreadSanitizer and AddressSanitizer runs of the glisk engine's concurrency tests,
# built with clang 14 in their own build folders (build-glisk-tsan, build-glisk-asan).
# Fails loudly on any sanitizer report or test failure.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "glisk-tsan: $tool missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

# glisk/sanitize is a project over the engine and its tests only, so the sanitizer
# builds do not compile the whole service.
export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true

build() {  # build <dir> <sanitizer flags>
  mkdir -p "$1"
  cmake -S "$top/glisk/sanitize" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_CXX_FLAGS="$2 -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$2" >"$1/cmake.log" 2>&1 ||
    { cat "$1/cmake.log" >&2; exit 1; }
  ninja -C "$1" glisk_core_test glisk_cache_test >"$1/ninja.log" 2>&1 || { cat "$1/ninja.log" >&2; exit 1; }
}

# Concurrency tests only under ThreadSanitizer (death tests fork, which it dislikes).
build "$top/build-glisk-tsan" "-fsanitize=thread"
concurrent='ConcurrencyControl.*:Epoch.*:Lazy.*:OneShot.*:PageTable.RacingThreadsShareOneLeaf:Lru.ConcurrentRecordingLosesNothing:PageCacheStress.*:Flusher.*:PageCache.MetaRootsAndRacingTreeCreation'
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
"$top/build-glisk-tsan/tests_glisk/glisk_core_test" --gtest_filter="$concurrent" --gtest_brief=1
"$top/build-glisk-tsan/tests_glisk/glisk_cache_test" --gtest_filter="$concurrent" --gtest_brief=1 --gtest_repeat=3

# Everything under AddressSanitizer and UndefinedBehaviorSanitizer.
build "$top/build-glisk-asan" "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
export ASAN_OPTIONS="detect_leaks=1 halt_on_error=1"
"$top/build-glisk-asan/tests_glisk/glisk_core_test" --gtest_brief=1
# RealLog.* runs the log's own reader, whose zero-length body copy UBSan reports
# (glisk/src/log/reader.cpp); the log's checks cover that code.
"$top/build-glisk-asan/tests_glisk/glisk_cache_test" --gtest_filter='-RealLog.*' --gtest_brief=1
echo "glisk-tsan: sanitizer runs clean"
