#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server for the tests and benchmarks.
#
#   scripts/pg-server.sh start DIR [durable]
#                                    initialises a cluster in DIR, starts it on a free loopback
#                                    port and prints the line VEXILO_TEST_PG_URL=postgres://...;
#                                    "durable" keeps fsync, synchronous_commit and full-page
#                                    writes on, for the tests that count what survives a restart
#   scripts/pg-server.sh restart DIR [SECONDS]
#                                    stops it at once (sessions are cut, as in a crash) and
#                                    starts it again on the same port and data, SECONDS later
#   scripts/pg-server.sh stop DIR    stops it and removes DIR
#
# The server runs as the postgres user when started by root (initdb refuses root), with C
# collation, a time zone other than UTC (so a session that forgets SET TIME ZONE shows it),
# room for several connection pools at once and, unless durable, no fsync (the data is thrown
# away). The durability settings live in the cluster's postgresql.conf, not on the server's
# command line, so that a test can change them with ALTER SYSTEM (a commit_delay, a
# synchronous standby) and a reload.
set -euo pipefail

bin=$(ls -d /usr/lib/postgresql/15/bin 2>/dev/null || true)
if [ -z "$bin" ]; then
  echo "pg-server: PostgreSQL 15 is not installed (scripts/setup.sh installs it)" >&2
  exit 1
fi

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# A random high port; a taken one makes the start fail and the next attempt picks another.
free_port() {
  echo $((20000 + RANDOM % 40000))
}

# Starts the cluster of DIR's data on the port.
start_server() {
  as_owner "$bin/pg_ctl" -D "$1/data" -l "$1/server.log" -w -t 60 start -o \
    "-p $2 -k $1 -c listen_addresses=127.0.0.1 -c max_connections=1000 -c timezone=America/Sao_Paulo" \
    >/dev/null 2>&1
}

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start DIR [durable] | restart DIR [SECONDS] | stop DIR" >&2
  exit 2
fi
# The server runs in a folder of its own and takes its paths from there: a relative DIR is
# taken from where the script was called.
case "$dir" in /*) ;; *) dir=$PWD/$dir ;; esac

case "$cmd" in
  start)
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ "$(id -u)" -eq 0 ]; then
      chown postgres:postgres "$dir"
      # A build folder below a private home cannot be reached by the postgres user: keep
      # the cluster in a folder of its own then, removed again by stop.
      if ! runuser -u postgres -- test -w "$dir"; then
        real=$(mktemp -d /tmp/vexilo-pg.XXXXXX)
        chown postgres:postgres "$real"
        echo "$real" >"$dir/location"
      fi
    fi
    data=$(cat "$dir/location" 2>/dev/null || echo "$dir")
    as_owner "$bin/initdb" -D "$data/data" --no-locale -E UTF8 -A trust -U postgres \
      >"$data/initdb.log" 2>&1 || { cat "$data/initdb.log" >&2; exit 1; }
    if [ "${3:-}" != durable ]; then
      printf 'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n' |
        as_owner tee -a "$data/data/postgresql.conf" >/dev/null
    fi
    for _ in 1 2 3 4 5 6 7 8; do
      port=$(free_port)
      if start_server "$data" "$port"; then
        echo "$port" >"$dir/port"
        echo "VEXILO_TEST_PG_URL=postgres://postgres@127.0.0.1:$port/postgres"
        exit 0
      fi
    done
    echo "pg-server: the server did not start; its log:" >&2
    cat "$data/server.log" >&2 || true
    exit 1
    ;;
  restart)
    data=$(cat "$dir/location" 2>/dev/null || echo "$dir")
    as_owner "$bin/pg_ctl" -D "$data/data" -m immediate -w stop >/dev/null
    sleep "${3:-0}"
    start_server "$data" "$(cat "$dir/port")"
    ;;
  stop)
    data=$(cat "$dir/location" 2>/dev/null || echo "$dir")
    if [ -d "$data/data" ]; then
      as_owner "$bin/pg_ctl" -D "$data/data" -m immediate -w stop >/dev/null 2>&1 || true
    fi
    if [ "$data" != "$dir" ]; then rm -rf "$data"; fi
    rm -rf "$dir"
    ;;
  *)
    echo "usage: $0 start|restart|stop DIR" >&2
    exit 2
    ;;
esac
