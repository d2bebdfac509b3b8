#!/usr/bin/env bash
# Measures what a newcomer's cold build costs: a fresh clone of HEAD is built with an empty
# compiler cache, and the CPU time (user + system) is divided by the lines of C++ in the tree.
# Then a second fresh clone in another folder is built with the same cache and its hit rate
# is printed. Usage: scripts/build-cost.sh [jobs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-$(nproc)}
work=$(mktemp -d /tmp/tandrel-cost.XXXXXX)
trap 'rm -rf "$work"' EXIT
export CCACHE_DIR=$work/ccache

build_clone() {  # build_clone <folder>: clone HEAD there and build it, timing the build
  git clone -q "$root" "$1"
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs /usr/bin/time -f "%U %S %e" -o "$1.time" \
    "$1/scripts/build.sh" >"$1.log" 2>&1 || { tail -n 30 "$1.log" >&2; exit 1; }
}

build_clone "$work/first"
lines=$(cd "$work/first" && git ls-files -z '*.cpp' '*.h' | xargs -0 cat | wc -l)
read -r user sys wall <"$work/first.time"
python3 - "$user" "$sys" "$wall" "$lines" <<'PY'
import sys
user, sys_, wall, lines = map(float, sys.argv[1:])
cpu = user + sys_
print(f"cold build: {cpu:.0f} CPU-s ({user:.0f} user + {sys_:.0f} system), {wall:.0f} s wall, "
      f"{lines:.0f} lines of C++: {cpu / lines * 1000:.1f} CPU-s per 1,000 lines (limit 50)")
PY

ccache -z >/dev/null
build_clone "$work/second"
ccache --print-stats | awk -F'\t' '
  $1 == "direct_cache_hit" || $1 == "preprocessed_cache_hit" { hit += $2 }
  $1 == "cache_miss" { miss += $2 }
  END { total = hit + miss; printf "second clone: %d of %d compiles from the cache (%.1f%%)\n", hit, total, total ? 100 * hit / total : 0 }'
