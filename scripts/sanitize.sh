#!/usr/bin/env bash
# Builds the suite with the sanitizers and runs it; any sanitizer report fails, leaks and the
# helper binary's own reports in the end-to-end tests included.
#   scripts/sanitize.sh [address|thread|all] [ctest arguments...]
# "address" builds into build-asan (address, leak and undefined behaviour), "thread" into
# build-tsan; "all" (the default) runs both. TANDREL_SANITIZE_JOBS sets the parallel tests
# (default 4), CMAKE_BUILD_PARALLEL_LEVEL the build's jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
supp=$root/scripts/sanitizers
which=${1:-all}
[ $# -gt 0 ] && shift
jobs=${TANDREL_SANITIZE_JOBS:-4}

# Halt at the first report so that the test that caused it fails; the same settings reach the
# helper and every other child through the environment.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0:check_initialization_order=1:detect_stack_use_after_return=0:strict_init_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp:print_suppressions=0"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"

# Markers of a report in any process's output, children's included.
report_pattern='ERROR: AddressSanitizer|ERROR: LeakSanitizer|WARNING: ThreadSanitizer|ThreadSanitizer: reported|runtime error:|SUMMARY: UndefinedBehaviorSanitizer'

run() {
  local name=$1 option=$2 build=$root/$3
  shift 3
  echo "sanitize: $name build in $build" >&2
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-D$option=ON" >/dev/null ||
      { echo "sanitize: $name: FAILED (configure)" >&2; return 1; }
  fi
  # Called from an || list, the function runs without errexit: each step's failure is checked.
  cmake --build "$build" || { echo "sanitize: $name: FAILED (build)" >&2; return 1; }
  local status=0
  ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 "$@" || status=$?
  # A report from a child whose exit status nobody checks still shows in the test's output.
  local log=$build/Testing/Temporary/LastTest.log
  if [ -f "$log" ] && grep -Eq "$report_pattern" "$log"; then
    echo "sanitize: $name: sanitizer reports in the test output (see $log):" >&2
    grep -En "$report_pattern" "$log" | head -50 >&2
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    echo "sanitize: $name: FAILED" >&2
  else
    echo "sanitize: $name: passed" >&2
  fi
  return "$status"
}

overall=0
case "$which" in
  address) run address TANDREL_SANITIZE build-asan "$@" || overall=1 ;;
  thread) run thread TANDREL_SANITIZE_THREAD build-tsan "$@" || overall=1 ;;
  all)
    run address TANDREL_SANITIZE build-asan "$@" || overall=1
    run thread TANDREL_SANITIZE_THREAD build-tsan "$@" || overall=1
    ;;
  *) echo "usage: scripts/sanitize.sh [address|thread|all] [ctest arguments...]" >&2; exit 2 ;;
esac
exit "$overall"
