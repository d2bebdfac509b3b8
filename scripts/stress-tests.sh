#!/usr/bin/env bash
# Runs the built suite several times under load, with twice as many parallel tests as there
# are cores and no second try, and prints every failure with the run it happened in.
#   scripts/stress-tests.sh [runs] [ctest arguments...]     (runs defaults to 3)
# The suite must be built first (scripts/build.sh); TANDREL_BUILD_DIR picks another build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TANDREL_BUILD_DIR:-$root/build}
runs=${1:-3}
[ $# -gt 0 ] && shift
jobs=$(( $(nproc) * 2 ))
# Property tests run many more seeds here than in the normal suite.
export TANDREL_PLAN_SEEDS=${TANDREL_PLAN_SEEDS:-100000}
# The tests at a larger scale than the normal suite's take it when this is set.
export TANDREL_STRESS=1
logs=$(mktemp -d "${TMPDIR:-/tmp}/tandrel-stress.XXXXXX")

failures=0
for run in $(seq 1 "$runs"); do
  log=$logs/run-$run.log
  status=0
  ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 300 "$@" >"$log" 2>&1 || status=$?
  summary=$(grep -E '^[0-9]+% tests passed' "$log" || echo "no summary (ctest exited $status)")
  echo "stress: run $run of $runs: $summary"
  # ctest lists each failed test after "The following tests FAILED:" as "  <n> - <name> (<why>)".
  failed=$(sed -n '/^The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' || true)
  if [ -n "$failed" ]; then
    while IFS= read -r line; do
      echo "stress: run $run: FAILED ${line#"${line%%[![:space:]]*}"}"
      failures=$((failures + 1))
    done <<<"$failed"
  elif [ "$status" -ne 0 ]; then
    echo "stress: run $run: ctest exited $status"
    failures=$((failures + 1))
  fi
done
echo "stress: $failures failure(s) in $runs run(s); the output of each run is in $logs"
[ "$failures" -eq 0 ]
