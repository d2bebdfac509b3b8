#!/usr/bin/env bash
# Configures and builds tandrel into ./build (or $TANDREL_BUILD_DIR) with Ninja: everything, or
# only the targets named as arguments (scripts/run.sh builds the helper alone).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TANDREL_BUILD_DIR:-$root/build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build "$build" --target "$@"
else
  cmake --build "$build"
fi
