#!/usr/bin/env bash
# Builds the multipart parser's libFuzzer target with clang 14 (ASan + UBSan) and runs it
# briefly. MULTIPART_FUZZ_SECONDS sets the run time (default 20). Fails on any crash, leak,
# trap or a parse that depends on how the body was cut into chunks.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
seconds=${MULTIPART_FUZZ_SECONDS:-20}
command -v clang++-14 >/dev/null || { echo "multipart-fuzz: clang++-14 missing (scripts/setup.sh installs it)" >&2; exit 1; }
cxx=(clang++-14)
if command -v ccache >/dev/null; then
  cxx=(ccache clang++-14)
  export CCACHE_BASEDIR=$top CCACHE_NOHASHDIR=true
fi
out="$top/build-multipart-fuzz"
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -DBOOST_ASIO_NO_DEPRECATED -I"$top/src" -I"$top/rivlet/include")
objs=()
for src in src/multipart/machine.cpp src/core/bytes.cpp src/core/mime.cpp; do
  obj="$out/$(basename "$src" .cpp).o"
  "${cxx[@]}" "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$src" -o "$obj" &
  objs+=("$obj")
done
wait
name=parser_fuzz
clang++-14 "${flags[@]}" tests/multipart/fuzz/$name.cpp "${objs[@]}" -lfmt -lpthread -o "$out/$name"
rm -rf "$out/corpus" && mkdir -p "$out/corpus" && cp tests/multipart/fuzz/seeds/* "$out/corpus/"
echo "multipart-fuzz: $name for ${seconds}s"
"$out/$name" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
  -print_final_stats=0 -artifact_prefix="$out/" "$out/corpus" 2>"$out/$name.log" || {
  tail -50 "$out/$name.log" >&2
  echo "multipart-fuzz: $name failed" >&2
  exit 1
}
echo "multipart-fuzz: ran clean"
