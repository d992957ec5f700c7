#!/usr/bin/env bash
# Configures and builds the tree into build/ (or $VEXILO_BUILD_DIR).
# Usage: scripts/build.sh [extra cmake -D options] [-- ninja targets]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXILO_BUILD_DIR:-$top/build}

# ccache keys on paths relative to the checkout, so a fresh clone elsewhere hits the cache.
export CCACHE_BASEDIR=$top
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
# Debug info would otherwise tie each object to its build folder and defeat sharing.
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}

cmake_args=()
targets=()
seen_sep=0
for a in "$@"; do
  if [ "$a" = "--" ]; then seen_sep=1; continue; fi
  if ((seen_sep)); then targets+=("$a"); else cmake_args+=("$a"); fi
done

cmake -S "$top" -B "$build" -G Ninja "${cmake_args[@]}" >/dev/null
ninja -C "$build" "${targets[@]}"
