#!/usr/bin/env bash
# Request rate of GET /healthz on our server against nginx serving an empty static file, both
# on loopback with the same worker count, under wrk with the same threads and connections.
# Usage: bench/http/run.sh [build-dir]   (defaults to build/); prints both rates and the ratio.
set -euo pipefail

build=${1:-build}
server_bin="$build/bench/http/vex_http_bench_server"
workers=${WORKERS:-4}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$server_bin" ] || { echo "run.sh: build $server_bin first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Our server: the port is chosen by the kernel and printed on the first line.
"$server_bin" "$workers" >"$work/port" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
vex_port=$(head -n1 "$work/port")

# nginx: a free port from the kernel, an empty file, no logging.
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/root" "$work/tmp"
: >"$work/root/healthz"
cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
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
sleep 0.5

rate() {
  wrk -t"$threads" -c"$connections" -d"$duration" "$1" | awk '/Requests\/sec/ {print $2}'
}
vex_rate=$(rate "http://127.0.0.1:$vex_port/healthz")
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/healthz")
echo "vexilo /healthz: $vex_rate req/s"
echo "nginx  /healthz: $nginx_rate req/s"
python3 -c "print(f'ratio: {float($vex_rate)/float($nginx_rate):.2f}x')"
