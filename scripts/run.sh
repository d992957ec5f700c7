#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it on its built-in defaults.
# Extra arguments go to `vexilo run`.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" -- vexilo
exec "${VEXILO_BUILD_DIR:-$top/build}/vexilo" run "$@"
