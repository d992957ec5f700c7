# Machinery of the serving benchmarks, sourced by them: a scratch folder removed on exit with
# every process started through `started`, free loopback ports, the service and nginx started
# on them, and wrk's rate and latency beside an event-loop lag probe.
# Reads: build (the build folder), and from the environment SERVICE, WORKERS, THREADS,
# CONNECTIONS, DURATION.
bin=${SERVICE:-$build/vexilo}
workers=${WORKERS:-4}
threads=${THREADS:-4}
connections=${CONNECTIONS:-64}
duration=${DURATION:-10s}

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -x "$bin" ] || { echo "$0: build $bin first" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup_hooks=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for h in "${cleanup_hooks[@]}"; do eval "$h" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/root" "$work/tmp"
# nginx's workers may run as another user: let them read the files.
chmod 755 "$work" "$work/root"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_vexilo NAME [VAR=value...]: `vexilo run` on a free port with its folders under
# $work/NAME and the extra environment, its event loops watched (VEXILO_LOOP_WATCH); sets
# vex_port and vex_log and waits until it is healthy.
start_vexilo() {
  local name=$1
  shift
  vex_port=$(free_port)
  vex_log="$work/$name.log"
  mkdir -p "$work/$name"
  env TMPDIR="$work/tmp" VEXILO__SERVER__ADDRESS="127.0.0.1:$vex_port" VEXILO__STORE__PATH="$work/$name/files" \
    VEXILO__REPO__PATH="$work/$name/repo" VEXILO_LOOP_WATCH=1 "$@" "$bin" run >"$vex_log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -fs "http://127.0.0.1:$vex_port/healthz" >/dev/null && return 0; sleep 0.1; done
  echo "$0: the service did not start; its log:" >&2
  cat "$work/$name.log" >&2
  exit 1
}

# stop_last: stops the process started last and waits for it.
stop_last() {
  local last=$((${#pids[@]} - 1))
  kill -TERM "${pids[$last]}" 2>/dev/null || true
  wait "${pids[$last]}" 2>/dev/null || true
  unset "pids[$last]"
}

# upload FILE: POST /image on the service; prints the alias.
upload() {
  curl -fsS -H 'Expect:' -F "images[]=@$1" "http://127.0.0.1:$vex_port/image" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["files"][0]["file"])'
}

# start_nginx: nginx serving $work/root on a free port, set in nginx_port; waits for FILE.
start_nginx() {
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
  for _ in $(seq 50); do curl -fs -o /dev/null "http://127.0.0.1:$nginx_port/$1" && return 0; sleep 0.1; done
}


# measure URL [LAG_PORT]: wrk on URL; sets m_rate (req/s), m_p50 and m_p99 (wrk's latency
# text). With LAG_PORT, lag_probe.py runs beside it on that port and m_lag holds the largest
# and the p99 answer time of the probe, in ms (waiting for a processor included), and the
# longest event-loop step on CPU that the service's loop watch logged meanwhile (in vex_log).
measure_url() {
  local out lag_file="$work/lag.out" log_from=0
  m_lag="n/a"
  if [ -n "${2:-}" ]; then
    log_from=$(wc -l <"$vex_log")
    python3 "$(dirname "${BASH_SOURCE[0]}")/lag_probe.py" "$2" "${duration%s}" >"$lag_file" 2>&1 &
    local probe=$!
  fi
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$1")
  if [ -n "${2:-}" ]; then
    wait "$probe" || true
    local step
    step=$(tail -n +$((log_from + 1)) "$vex_log" | grep -o 'Longest event-loop step in the last second: [0-9.]* ms' |
      awk '{print $(NF-1)}' | sort -g | tail -1 || true)  # a build without the loop watch logs none
    m_lag=$(awk -v step="${step:-n/a}" '{print "max " $1 " ms, p99 " $2 " ms; longest step on CPU " step " ms"}' "$lag_file")
  fi
  m_rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  m_p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  m_p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
}

ratio() { python3 -c "print(f'{float($1)/float($2):.2f}x')"; }
