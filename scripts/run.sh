#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it on its built-in defaults.
# Extra arguments go to `vexilo run`, except the options that `vexilo` takes before its command
# (-c, --save-to, --log-format, --log-targets, --opentelemetry-url, --old-repo-path, ...):
# those given before the storage subcommand are moved in front of `run`, where they belong.
# With VEXILO_NO_BUILD=1 it runs the binary already in the build folder, installing and
# building nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${VEXILO_NO_BUILD:-}" != 1 ]; then
  "$top/scripts/setup.sh"
  "$top/scripts/build.sh" -- vexilo
fi

global=() own=()
while [ $# -gt 0 ]; do
  case $1 in
    # The storage subcommand: what follows is its own (glisk's -c is not the file's).
    filesystem | object-storage)
      own+=("$@")
      break
      ;;
    -c | --config-file | --save-to | --old-repo-path | --old-repo-cache-capacity | --log-format | \
      --log-targets | --console-address | --console-buffer-capacity | --opentelemetry-url | \
      --opentelemetry-service-name | --opentelemetry-targets)
      global+=("$1")
      shift
      if [ $# -gt 0 ]; then global+=("$1"); fi
      ;;
    -c?* | --config-file=* | --save-to=* | --old-repo-path=* | --old-repo-cache-capacity=* | \
      --log-format=* | --log-targets=* | --console-address=* | --console-buffer-capacity=* | \
      --opentelemetry-url=* | --opentelemetry-service-name=* | --opentelemetry-targets=*)
      global+=("$1")
      ;;
    *) own+=("$1") ;;
  esac
  [ $# -gt 0 ] && shift
done
exec "${VEXILO_BUILD_DIR:-$top/build}/vexilo" "${global[@]}" run "${own[@]}"
