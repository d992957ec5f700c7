#!/usr/bin/env bash
# The S3 peer of the object-store tests: s3rver (pinned in tests/support/s3rver) on a free
# loopback port, with the bucket "vexilo" created, its data under a state directory.
#
#   scripts/s3-server.sh start <state-dir>   installs s3rver when missing, starts it, waits
#                                            until it answers and prints its endpoint URL
#   scripts/s3-server.sh stop <state-dir>    stops the server started there
#
# The endpoint is also written to <state-dir>/endpoint. s3rver takes any credentials; the
# tests use S3RVER / S3RVER.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
pkg=$top/tests/support/s3rver
cmd=${1:-}
state=${2:-}
if [ -z "$cmd" ] || [ -z "$state" ]; then
  echo "usage: $0 start|stop <state-dir>" >&2
  exit 2
fi
# A relative state folder is taken from where the script was called, for the stop as well.
case "$state" in /*) ;; *) state=$PWD/$state ;; esac

case "$cmd" in
  start)
    mkdir -p "$state/data"
    if [ ! -e "$pkg/node_modules/s3rver/bin/s3rver.js" ] ||
      ! cmp -s "$pkg/package-lock.json" "$pkg/node_modules/.vexilo-lock"; then
      (cd "$pkg" && npm ci --no-audit --no-fund --loglevel=error >&2 && cp package-lock.json node_modules/.vexilo-lock)
    fi
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    node "$pkg/node_modules/s3rver/bin/s3rver.js" -d "$state/data" -a 127.0.0.1 -p "$port" \
      --silent --configure-bucket vexilo >"$state/log" 2>&1 &
    echo $! >"$state/pid"
    endpoint="http://127.0.0.1:$port"
    for _ in $(seq 1 300); do
      if python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=2)' \
        "$endpoint/vexilo" 2>/dev/null; then
        echo "$endpoint" >"$state/endpoint"
        echo "$endpoint"
        exit 0
      fi
      if ! kill -0 "$(cat "$state/pid")" 2>/dev/null; then break; fi
      sleep 0.1
    done
    echo "s3-server: s3rver did not start; its log:" >&2
    cat "$state/log" >&2 || true
    kill "$(cat "$state/pid")" 2>/dev/null || true
    exit 1
    ;;
  stop)
    if [ -e "$state/pid" ]; then
      pid=$(cat "$state/pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      rm -f "$state/pid" "$state/endpoint"
    fi
    ;;
  *)
    echo "usage: $0 start|stop <state-dir>" >&2
    exit 2
    ;;
esac
