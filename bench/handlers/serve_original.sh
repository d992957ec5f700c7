#!/usr/bin/env bash
# Serving originals against nginx serving the same bytes from disk, in the same run:
#  1. wrk on GET /image/original/<alias> of a 200 KB original, and nginx on the same file;
#  2. one client (curl) streaming a 1 GB original, and the same file from nginx.
# `vexilo run` uses its defaults (glisk repository, file store) in a temporary folder, in dummy
# mode so that random bytes are stored as they come.
# Usage: bench/handlers/serve_original.sh [build-dir]   (defaults to build/)
set -euo pipefail

build=${1:-build}
# SERVICE names another binary with the same run sequence (a build whose start-up still
# lacks parts, such as build/tests/handlers/vex_handlers_service).
bin=${SERVICE:-$build/vexilo}
workers=${WORKERS:-4}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}
big_mb=${BIG_MB:-1024}

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "serve_original.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "serve_original.sh: build $bin first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

mkdir -p "$work/root" "$work/tmp"
head -c 200000 /dev/urandom >"$work/root/small.bin"
head -c $((big_mb << 20)) /dev/urandom >"$work/root/big.bin"
# nginx's workers may run as another user: let them read the files.
chmod 755 "$work" "$work/root"
chmod 644 "$work/root/"*.bin

vex_port=$(free_port)
TMPDIR="$work/tmp" VEXILO__SERVER__ADDRESS="127.0.0.1:$vex_port" VEXILO__SERVER__DANGER_DUMMY_MODE=true \
  VEXILO__MEDIA__MAX_FILE_SIZE=$((big_mb * 2)) VEXILO__STORE__PATH="$work/files" VEXILO__REPO__PATH="$work/repo" \
  "$bin" run >"$work/vexilo.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -fs "http://127.0.0.1:$vex_port/healthz" >/dev/null && break; sleep 0.1; done

upload() {
  curl -fsS -H 'Expect:' -F "images[]=@$1" "http://127.0.0.1:$vex_port/image" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["files"][0]["file"])'
}
small=$(upload "$work/root/small.bin")
big=$(upload "$work/root/big.bin")

nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/root;
    location / { }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/small.bin" && break; sleep 0.1; done

rate() { wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'; }
speed() { curl -fsS -o /dev/null -w '%{speed_download}' "$1"; }

vex_rate=$(rate "http://127.0.0.1:$vex_port/image/original/$small")
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/small.bin")
vex_speed=$(speed "http://127.0.0.1:$vex_port/image/original/$big")
nginx_speed=$(speed "http://127.0.0.1:$nginx_port/big.bin")

echo "200 KB original: vexilo $vex_rate req/s, nginx $nginx_rate req/s"
python3 -c "print(f'  ratio: {float($vex_rate)/float($nginx_rate):.2f}x')"
echo "$big_mb MB original, one client: vexilo $(python3 -c "print(f'{$vex_speed/1e6:.0f}')") MB/s, nginx $(python3 -c "print(f'{$nginx_speed/1e6:.0f}')") MB/s"
python3 -c "print(f'  ratio: {float($vex_speed)/float($nginx_speed):.2f}x')"
