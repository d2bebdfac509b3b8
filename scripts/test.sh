#!/usr/bin/env bash
# Installs what is missing, builds tandrel and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
build=${TANDREL_BUILD_DIR:-$root/build}
# The real coding agents some tests talk to (offline, in a network namespace of their own).
"$root/scripts/install-peers.sh" || echo "test: the coding agents could not be installed; their tests skip" >&2
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 300
if [ -x "$root/scripts/fuzz.sh" ] && [ "${TANDREL_SKIP_FUZZ:-0}" != 1 ]; then
  "$root/scripts/fuzz.sh"
fi
