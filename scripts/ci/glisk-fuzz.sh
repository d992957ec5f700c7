#!/usr/bin/env bash
# Builds the glisk engine's libFuzzer targets with clang 14 (ASan + UBSan) and runs each briefly.
# GLISK_FUZZ_SECONDS sets the time per target (default 20), GLISK_FUZZ_JOBS the parallel
# compile jobs (default: one per core). Fails on any crash, leak or trap.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
seconds=${GLISK_FUZZ_SECONDS:-20}
command -v clang++-14 >/dev/null || { echo "glisk-fuzz: clang++-14 missing (scripts/setup.sh installs it)" >&2; exit 1; }
cxx=(clang++-14)
if command -v ccache >/dev/null; then
  cxx=(ccache clang++-14)
  export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
fi
out="$top/build-glisk-fuzz"
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -I"$top/glisk/src" -I"$top/glisk/include" -I"$top/tests/glisk")
jobs_max=${GLISK_FUZZ_JOBS:-$(nproc)}
# The engine's sources once, as a library of objects shared by the targets.
objs=()
jobs=()
for src in "$top"/glisk/src/core/*.cpp "$top"/glisk/src/log/*.cpp "$top"/glisk/src/cache/*.cpp "$top"/glisk/src/tree/*.cpp; do
  obj="$out/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  # Rebuilt when the source or any engine header changed since; compiled side by side.
  if [ ! -f "$obj" ] || [ "$src" -nt "$obj" ] || [ -n "$(find "$top/glisk/src" "$top/glisk/include" -name '*.h' -newer "$obj" | head -1)" ]; then
    if ((${#jobs[@]} >= jobs_max)); then
      wait "${jobs[0]}" || { echo "glisk-fuzz: compiling the engine failed" >&2; exit 1; }
      jobs=("${jobs[@]:1}")
    fi
    "${cxx[@]}" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$src" -o "$obj" &
    jobs+=($!)
  fi
  objs+=("$obj")
done
for j in "${jobs[@]+"${jobs[@]}"}"; do wait "$j" || { echo "glisk-fuzz: compiling the engine failed" >&2; exit 1; }; done
for target in "$top"/tests/glisk/fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  clang++-14 "${flags[@]}" "$target" "${objs[@]}" -lz -lpthread -o "$out/$name"
  mkdir -p "$out/corpus-$name"
  echo "glisk-fuzz: $name for ${seconds}s"
  "$out/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=1024 -print_final_stats=0 -artifact_prefix="$out/" \
    "$out/corpus-$name" 2>"$out/$name.log" || { tail -50 "$out/$name.log" >&2; echo "glisk-fuzz: $name failed" >&2; exit 1; }
done
echo "glisk-fuzz: all targets ran clean"
