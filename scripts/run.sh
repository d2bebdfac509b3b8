#!/usr/bin/env bash
# Installs what is missing, builds tandrel and starts it reading requests on standard input.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
"$root/scripts/build.sh" tandrel >&2
build=${TANDREL_BUILD_DIR:-$root/build}
exec "$build/tandrel/tandrel"
