#!/usr/bin/env bash
# Runs the transfer benchmarks several times, interleaved, both free and pinned to two cores
# (taskset -c 0,1), and prints the median of each ratio against its in-run baseline.
#   scripts/bench-ratios.sh [runs=5] [benchmark names...]
# Names: mux sync-push mcp local-events grep (all by default). Uses the build in ./build
# (TANDREL_BUILD_DIR), which must be built already.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TANDREL_BUILD_DIR:-$root/build}/zv-local-run
runs=${1:-5}
[ $# -gt 0 ] && shift
names=("$@")
[ ${#names[@]} -eq 0 ] && names=(mux sync-push mcp local-events grep)

# Each benchmark's command and the ratio lines it prints, as "label<TAB>sed expression".
command_of() {
  case "$1" in
    mux) echo "$build/mux-bench 512 1024" ;;
    sync-push) echo "$build/sync-push-bench" ;;
    mcp) echo "$build/mcp-bench" ;;
    local-events) echo "$build/local-events-bench" ;;
    grep) echo "$build/grep-bench" ;;
    *) echo "bench-ratios: unknown benchmark $1" >&2; exit 2 ;;
  esac
}
ratios_of() {
  case "$1" in
    mux) sed -n 's/^mux \/ bare: *\([0-9.]*\).*/mux\t\1/p' ;;
    sync-push) sed -n 's/^ratio: *\([0-9.]*\).*/sync-push\t\1/p' ;;
    mcp) sed -n 's/^through the channel and host:.*(\([0-9.]*\) of direct).*/mcp\t\1/p' ;;
    local-events) sed -n 's/.*ratio \([0-9.]*\)$/local-events\t\1/p' ;;
    grep) sed -n -e 's/^literal.*ratio \([0-9.]*\).*/grep-literal\t\1/p' \
                 -e 's/^Unicode class.*ratio \([0-9.]*\).*/grep-unicode\t\1/p' ;;
  esac
}

results=$(mktemp)
trap 'rm -f "$results"' EXIT
for ((run = 1; run <= runs; run++)); do
  for name in "${names[@]}"; do
    for how in free pinned; do
      prefix=()
      [ "$how" = pinned ] && prefix=(taskset -c 0,1)
      # shellcheck disable=SC2046
      out=$("${prefix[@]}" $(command_of "$name") 2>/dev/null || true)
      printf '%s\n' "$out" | ratios_of "$name" | sed "s/^/$how\t/" >>"$results"
    done
  done
  echo "bench-ratios: run $run of $runs done" >&2
done

python3 - "$results" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    how, label, value = line.split("\t")
    rows.setdefault(label, {}).setdefault(how, []).append(float(value))
print(f"{'benchmark':<14} {'free':>6} {'pinned':>7}   runs (free | pinned)")
for label, by in rows.items():
    free, pinned = by.get("free", []), by.get("pinned", [])
    med = lambda v: f"{statistics.median(v):.2f}" if v else "-"
    show = lambda v: " ".join(f"{x:.2f}" for x in v)
    print(f"{label:<14} {med(free):>6} {med(pinned):>7}   {show(free)} | {show(pinned)}")
EOF
