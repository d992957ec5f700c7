#!/usr/bin/env bash
# Serving a cached processed image against nginx serving the same bytes from disk, in the same
# run: wrk on GET /image/process.png?src=<alias>&thumbnail=N for a variant of about 10 KB that
# the first request generated and stored, and nginx on a copy of the variant's bytes. Every
# request of the service looks up the hash, records the variant's access time (a write),
# looks up the variant and its details, then streams the stored file (on PostgreSQL the hash,
# the variant and its details come from one statement, the access time from a batch).
# Once on the glisk repository, once on PostgreSQL 15 (a throw-away server of
# scripts/pg-server.sh; skipped when PG=0).
# Usage: bench/handlers/process_serve.sh [build-dir]   (defaults to build/)
set -euo pipefail

build=${1:-build}
source "$(dirname "$0")/serve_common.sh"
top=$(cd "$(dirname "$0")/../.." && pwd)

# Noise does not compress: a 41 by 41 PNG of it (16 bits a channel) is about 10 KB.
convert-im6.q16 -size 256x256 xc: +noise Random png:"$work/original.png"
query="thumbnail=41"

# measure NAME [VAR=value...]: the service on its repository, the variant made once, then
# wrk on it; prints the rate.
measure() {
  local name=$1
  shift
  start_vexilo "$name" "$@"
  local alias
  alias=$(upload "$work/original.png")
  local url="http://127.0.0.1:$vex_port/image/process.png?src=$alias&$query"
  curl -fsS -o "$work/root/variant-$name.png" "$url"
  chmod 644 "$work/root/variant-$name.png"
  variant_size=$(stat -c %s "$work/root/variant-$name.png")
  measure_url "$url" "$vex_port"
  vex_rate=$m_rate vex_p50=$m_p50 vex_p99=$m_p99 vex_lag=$m_lag
  stop_last
}

measure glisk
glisk_rate=$vex_rate glisk_p50=$vex_p50 glisk_p99=$vex_p99 glisk_lag=$vex_lag
start_nginx variant-glisk.png
measure_url "http://127.0.0.1:$nginx_port/variant-glisk.png"
nginx_rate=$m_rate

echo "$(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "cached $variant_size-byte variant, $connections connections (nginx p50 $m_p50, p99 $m_p99):"
echo "  glisk:      vexilo $glisk_rate req/s, nginx $nginx_rate req/s, ratio $(ratio "$glisk_rate" "$nginx_rate")"
echo "              p50 $glisk_p50, p99 $glisk_p99; event-loop lag (probe): $glisk_lag"

if [ "${PG:-1}" != 0 ]; then
  pg_dir="$work/pg"
  pg_url=$("$top/scripts/pg-server.sh" start "$pg_dir" | sed -n 's/^VEXILO_TEST_PG_URL=//p')
  cleanup_hooks+=("'$top/scripts/pg-server.sh' stop '$pg_dir' >/dev/null 2>&1")
  measure postgres VEXILO__REPO__TYPE=postgres VEXILO__REPO__URL="$pg_url"
  echo "  postgresql: vexilo $vex_rate req/s, nginx $nginx_rate req/s, ratio $(ratio "$vex_rate" "$nginx_rate")"
  echo "              p50 $vex_p50, p99 $vex_p99; event-loop lag (probe): $vex_lag"
fi
