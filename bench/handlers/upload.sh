#!/usr/bin/env bash
# Uploads of a small PNG with wrk (a Lua script building the multipart POST), against the
# service on its defaults (glisk repository, file store) in a temporary folder:
#  1. dummy mode: the pipeline without the media tools (multipart, hashing, store, repository,
#     answer), requests/s and p99 at 64 connections, beside GET /healthz on the same service;
#  2. normal mode: the same upload with validation and discovery by the media tools, beside
#     one run of the tools on that file by hand.
# Usage: bench/handlers/upload.sh [build-dir]   (defaults to build/)
set -euo pipefail

build=${1:-build}
# SERVICE names another binary with the same run sequence (a build whose start-up still
# lacks parts, such as build/tests/handlers/vex_handlers_service).
bin=${SERVICE:-$build/vexilo}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
# The media tools run under one permit per processor less one: more clients only queue.
media_connections=${MEDIA_CONNECTIONS:-16}
duration=${DURATION:-10s}

for tool in wrk curl python3 convert ffprobe; do
  command -v "$tool" >/dev/null || { echo "upload.sh: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "upload.sh: build $bin first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

convert rose: "$work/rose.png"   # 70x46, about 6 KB

cat >"$work/upload.lua" <<'LUA'
local f = assert(io.open(os.getenv("PNG"), "rb"))
local png = f:read("*a")
f:close()
local b = "vexbenchboundary"
wrk.method = "POST"
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. b
wrk.body = "--" .. b .. "\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"rose.png\"\r\n" ..
  "Content-Type: image/png\r\n\r\n" .. png .. "\r\n--" .. b .. "--\r\n"
LUA

# Sets svc_port; runs in this shell (not a command substitution) so that its pid reaches
# `pids` and the service is stopped on exit.
start_service() {  # $1: dummy mode true/false
  local port dir
  port=$(free_port)
  dir="$work/service-$1"
  mkdir -p "$dir/tmp"
  TMPDIR="$dir/tmp" VEXILO__SERVER__ADDRESS="127.0.0.1:$port" VEXILO__SERVER__DANGER_DUMMY_MODE=$1 \
    VEXILO__STORE__TYPE=filesystem VEXILO__STORE__PATH="$dir/files" \
    VEXILO__REPO__TYPE=glisk VEXILO__REPO__PATH="$dir/repo" \
    VEXILO__TRACING__LOGGING__TARGETS=warn "$bin" run >"$dir/vexilo.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
  svc_port=$port
}

# "<requests/s> <p99> <non-2xx count>" of one wrk run with $1 connections.
run_wrk() {
  local out c=$1
  shift
  out=$(PNG="$work/rose.png" wrk -t"$threads" -c"$c" -d"$duration" --timeout 30s --latency "$@")
  awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} /Non-2xx/ {bad=$NF} END {print rps, p99, (bad==""?0:bad)}' <<<"$out"
}

report() {  # $1: label, $2: wrk figures
  read -r rps p99 bad <<<"$2"
  printf '  %-34s %10s req/s   p99 %8s   non-2xx %s\n' "$1" "$rps" "$p99" "$bad"
}

echo "upload of a $(stat -c %s "$work/rose.png")-byte PNG, $duration each"

load=$(cut -d' ' -f1-3 /proc/loadavg)
start_service true
dummy=$svc_port
curl -fsS -F "images[]=@$work/rose.png" "http://127.0.0.1:$dummy/image" >/dev/null
echo "dummy mode (no media tools), $connections connections:"
report "GET /healthz" "$(run_wrk "$connections" "http://127.0.0.1:$dummy/healthz")"
report "POST /image" "$(run_wrk "$connections" -s "$work/upload.lua" "http://127.0.0.1:$dummy/image")"

start_service false
normal=$svc_port
curl -fsS -F "images[]=@$work/rose.png" "http://127.0.0.1:$normal/image" >/dev/null
echo "normal mode (validation and discovery by the media tools), $media_connections connections:"
report "POST /image" "$(run_wrk "$media_connections" -s "$work/upload.lua" "http://127.0.0.1:$normal/image")"

# The media tools' own cost per upload, for comparison: an upload of this PNG starts ffprobe
# twice (validation, then details) and exiftool three times (two orientation checks and the
# metadata strip); the same commands by hand, one after the other.
tools=$(python3 - "$work/rose.png" <<'PY'
import subprocess, sys, time
f = sys.argv[1]
probe = ["ffprobe", "-v", "quiet", "-count_frames", "-show_entries",
         "stream=width,height,nb_read_frames,codec_name,pix_fmt:format=format_name", "-print_format", "json", f]
check = ["exiftool", "-n", "-s3", "-Orientation", "-"]
strip = ["exiftool", "-All=", "-", "-out", "-"]
n = 20
t = time.perf_counter()
for _ in range(n):
    for c in [probe, check, strip, probe, check]:
        subprocess.run(c, stdin=open(f, "rb"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(f"{(time.perf_counter() - t) / n * 1000:.1f}")
PY
)
echo "  the same tools by hand (2x ffprobe, 3x exiftool) in sequence: ${tools} ms per upload"
echo "  processors: $(nproc), load average before the runs: $load"
