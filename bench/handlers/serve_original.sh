#!/usr/bin/env bash
# Serving originals against nginx serving the same bytes from disk, in the same run:
#  1. wrk on GET /image/original/<alias> of a 200 KB original, and nginx on the same file;
#  2. one client (curl) streaming a 1 GB original, and the same file from nginx.
# `vexilo run` uses its defaults (glisk repository, file store) in a temporary folder, in dummy
# mode so that random bytes are stored as they come.
# Usage: bench/handlers/serve_original.sh [build-dir]   (defaults to build/)
# SERVICE names another binary with the same run sequence (a build whose start-up still lacks
# parts, such as build/tests/handlers/vex_handlers_service).
set -euo pipefail

build=${1:-build}
big_mb=${BIG_MB:-1024}
source "$(dirname "$0")/serve_common.sh"

head -c 200000 /dev/urandom >"$work/root/small.bin"
head -c $((big_mb << 20)) /dev/urandom >"$work/root/big.bin"
chmod 644 "$work/root/"*.bin

start_vexilo vexilo VEXILO__SERVER__DANGER_DUMMY_MODE=true VEXILO__MEDIA__MAX_FILE_SIZE=$((big_mb * 2))
small=$(upload "$work/root/small.bin")
big=$(upload "$work/root/big.bin")
start_nginx small.bin

speed() { curl -fsS -o /dev/null -w '%{speed_download}' "$1"; }

vex_rate=$(rate "http://127.0.0.1:$vex_port/image/original/$small")
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/small.bin")
vex_speed=$(speed "http://127.0.0.1:$vex_port/image/original/$big")
nginx_speed=$(speed "http://127.0.0.1:$nginx_port/big.bin")

echo "200 KB original: vexilo $vex_rate req/s, nginx $nginx_rate req/s"
echo "  ratio: $(ratio "$vex_rate" "$nginx_rate")"
echo "$big_mb MB original, one client: vexilo $(python3 -c "print(f'{$vex_speed/1e6:.0f}')") MB/s, nginx $(python3 -c "print(f'{$nginx_speed/1e6:.0f}')") MB/s"
echo "  ratio: $(ratio "$vex_speed" "$nginx_speed")"
