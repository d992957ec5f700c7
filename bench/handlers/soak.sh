#!/usr/bin/env bash
# Soak: the real service on one repository, driven by honest clients (soak.py) for a given time,
# with a table per window of the claims' latency (p50/p95/p99), the share of claims that ended
# only on the repository's 5 s re-read, the service's RSS and the repository folder's size.
#   glisk     glisk and the file store; REPO_CACHE (bytes) sets repo.cache_capacity, so that a
#             database that outgrows a small cache shows whether the memory levels off
#   postgres  a durable throw-away PostgreSQL (scripts/pg-server.sh) and s3rver
#             (scripts/s3-server.sh); the table adds the upload notifications that reached a
#             waiter per backgrounded upload
# The service runs on CPUS (taskset list, 3 processors by default: a pool of 24 connections);
# all traffic stays on loopback, at CLIENTS client threads (4 by default).
# Usage: bench/handlers/soak.sh glisk|postgres [build-dir]
#        DURATION=3600 WINDOW=300 CLIENTS=4 CPUS=0-2 REPO_CACHE=4194304
#        KEEP=N: the clients delete their oldest upload past N, so the database's size levels off
set -euo pipefail

repo=${1:?usage: soak.sh glisk|postgres [build-dir]}
build=${2:-build}
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${SERVICE:-$build/vexilo}
duration=${DURATION:-600}
window=${WINDOW:-60}
clients=${CLIENTS:-4}
cpus=${CPUS:-0-2}

for tool in curl python3 convert ffmpeg taskset; do
  command -v "$tool" >/dev/null || { echo "soak.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "soak.sh: build $bin first" >&2; exit 1; }

work=$(mktemp -d "${SOAK_DIR:-${TMPDIR:-/tmp}}/soak.XXXXXX")
pids=()
stops=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for s in "${stops[@]}"; do eval "$s" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The media: small and medium stills, an animation and a short MP4.
media=$work/media
mkdir -p "$media"
convert rose: "$media/small-rose.png"
convert -size 64x48 plasma:fractal "$media/small-plasma.jpg"
convert -size 1200x900 plasma:fractal -quality 85 "$media/medium-plasma.jpg"
convert -size 800x600 gradient:navy-gold "$media/medium-gradient.png"
convert -delay 10 -size 96x96 xc:red xc:green xc:blue xc:yellow -loop 0 "$media/anim.gif"
ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -pix_fmt yuv420p -c:v libx264 \
  "$media/clip.mp4"

port=$(free_port)
metrics_port=$(free_port)
mkdir -p "$work/tmp"
env_common=(TMPDIR="$work/tmp" VEXILO__SERVER__ADDRESS="127.0.0.1:$port"
  VEXILO__METRICS__PROMETHEUS_ADDRESS="127.0.0.1:$metrics_port" VEXILO__TRACING__LOGGING__TARGETS=warn)
case "$repo" in
  glisk)
    repo_dir=$work/glisk
    env_repo=(VEXILO__REPO__TYPE=glisk VEXILO__REPO__PATH="$repo_dir"
      VEXILO__REPO__CACHE_CAPACITY="${REPO_CACHE:-67108864}"
      VEXILO__STORE__TYPE=filesystem VEXILO__STORE__PATH="$work/files")
    ;;
  postgres)
    repo_dir=
    url=$("$top/scripts/pg-server.sh" start "$work/pg" durable | sed -n 's/^VEXILO_TEST_PG_URL=//p')
    stops+=("'$top/scripts/pg-server.sh' stop '$work/pg'")
    endpoint=$("$top/scripts/s3-server.sh" start "$work/s3")
    stops+=("'$top/scripts/s3-server.sh' stop '$work/s3'")
    env_repo=(VEXILO__REPO__TYPE=postgres VEXILO__REPO__URL="$url"
      VEXILO__STORE__TYPE=object_storage VEXILO__STORE__ENDPOINT="$endpoint"
      VEXILO__STORE__USE_PATH_STYLE=true VEXILO__STORE__BUCKET_NAME=vexilo
      VEXILO__STORE__REGION=us-east-1 VEXILO__STORE__ACCESS_KEY=S3RVER VEXILO__STORE__SECRET_KEY=S3RVER)
    ;;
  *) echo "soak.sh: the repository is glisk or postgres" >&2; exit 2 ;;
esac

env "${env_common[@]}" "${env_repo[@]}" taskset -c "$cpus" "$bin" run >"$work/vexilo.log" 2>&1 &
pid=$!
pids+=("$pid")
for _ in $(seq 200); do curl -fs "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
curl -fs "http://127.0.0.1:$port/healthz" >/dev/null || { echo "soak.sh: the service did not start:" >&2; cat "$work/vexilo.log" >&2; exit 1; }

echo "soak on $repo: ${duration}s in windows of ${window}s, $clients clients, service on CPUs $cpus (pid $pid)"
python3 "$(dirname "$0")/soak.py" "$port" "$pid" "$media" "$duration" "$window" "$clients" "$repo_dir" \
  "$([ "$repo" = postgres ] && echo "$metrics_port")"
# The service's own warnings (the invalid uploads and early closes give some) and errors.
echo "service log: $(grep -cE '^[0-9T:.-]+Z +WARN' "$work/vexilo.log" || true) warnings," \
  "$(grep -cE '^[0-9T:.-]+Z +ERROR' "$work/vexilo.log" || true) errors"
grep -E '^[0-9T:.-]+Z +ERROR' "$work/vexilo.log" | tail -10 || true
