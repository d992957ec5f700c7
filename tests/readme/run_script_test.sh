#!/usr/bin/env bash
# scripts/run.sh as its users call it: the options that `vexilo` takes before its command are
# moved in front of `run`, the rest stays after it, and a storage subcommand keeps its own
# options (glisk's -c is its cache capacity, not the configuration file).
# Usage: run_script_test.sh SCRIPTS_RUN_SH
set -euo pipefail
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# A stand-in binary that prints the words it was given, one line.
printf '#!/bin/sh\necho "$@"\n' >"$dir/vexilo"
chmod +x "$dir/vexilo"

failed=0
check() {
  local expected=$1
  shift
  local got
  got=$(VEXILO_NO_BUILD=1 VEXILO_BUILD_DIR=$dir "$script" "$@")
  if [ "$got" != "$expected" ]; then
    echo "scripts/run.sh $*: ran 'vexilo $got', expected 'vexilo $expected'"
    failed=1
  fi
}
check "run"
check "run -a 127.0.0.1:8080" -a 127.0.0.1:8080
check "--log-format json run -a 127.0.0.1:8080" --log-format json -a 127.0.0.1:8080
check "-c vexilo.toml --save-to=saved.toml --log-targets info run --read-only" \
  --read-only -c vexilo.toml --save-to=saved.toml --log-targets info
check "-cvexilo.toml --opentelemetry-url http://collector:4317 --old-repo-path /old run --api-key k" \
  -cvexilo.toml --opentelemetry-url http://collector:4317 --api-key k --old-repo-path /old
check "--log-format json run filesystem -p files glisk -c 1024 -p repo" \
  --log-format json filesystem -p files glisk -c 1024 -p repo
exit $failed
