#!/usr/bin/env bash
# Serving originals against nginx serving the same bytes from disk, in the same run:
#  1. wrk on GET /image/original/<alias> of a 200 KB original, and nginx on the same file;
#  2. one client (curl) streaming a 1 GB original, and the same file from nginx;
#  3. wrk on the 200 KB original of a second service with its tracing filters at "warn", to
#     show what tracing at the default level costs (TRACING_OFF=0 skips it).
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
main_port=$vex_port main_log=$vex_log
if [ "${TRACING_OFF:-1}" != 0 ]; then
  start_vexilo quiet VEXILO__SERVER__DANGER_DUMMY_MODE=true VEXILO__TRACING__LOGGING__TARGETS=warn \
    VEXILO__TRACING__OPENTELEMETRY__TARGETS=warn
  quiet_port=$vex_port quiet_small=$(upload "$work/root/small.bin")
  vex_port=$main_port vex_log=$main_log
fi
start_nginx small.bin

speed() { curl -fsS -o /dev/null -w '%{speed_download}' "$1"; }

measure_url "http://127.0.0.1:$vex_port/image/original/$small" "$vex_port"
vex_rate=$m_rate vex_p50=$m_p50 vex_p99=$m_p99 vex_lag=$m_lag
measure_url "http://127.0.0.1:$nginx_port/small.bin"
nginx_rate=$m_rate nginx_p50=$m_p50 nginx_p99=$m_p99
if [ -n "${quiet_port:-}" ]; then
  measure_url "http://127.0.0.1:$quiet_port/image/original/$quiet_small"
  quiet_rate=$m_rate quiet_p50=$m_p50 quiet_p99=$m_p99
fi
vex_speed=$(speed "http://127.0.0.1:$vex_port/image/original/$big")
nginx_speed=$(speed "http://127.0.0.1:$nginx_port/big.bin")

echo "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg), $connections connections"
echo "200 KB original: vexilo $vex_rate req/s (p50 $vex_p50, p99 $vex_p99), nginx $nginx_rate req/s (p50 $nginx_p50, p99 $nginx_p99)"
echo "  ratio: $(ratio "$vex_rate" "$nginx_rate")"
echo "  event-loop lag under that load (probe): $vex_lag"
if [ -n "${quiet_port:-}" ]; then
  echo "  tracing filters at warn: vexilo $quiet_rate req/s (p50 $quiet_p50, p99 $quiet_p99); default over warn: $(ratio "$vex_rate" "$quiet_rate")"
fi
echo "$big_mb MB original, one client: vexilo $(python3 -c "print(f'{$vex_speed/1e6:.0f}')") MB/s, nginx $(python3 -c "print(f'{$nginx_speed/1e6:.0f}')") MB/s"
echo "  ratio: $(ratio "$vex_speed" "$nginx_speed")"
