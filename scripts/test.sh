#!/usr/bin/env bash
# Builds and runs every test three times: on a normal build, on a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, and on a build with
# ThreadSanitizer. Any sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

# run_suite <build dir> [cmake options for the first configure...]
run_suite() {
  local dir=$1
  shift
  local started=$SECONDS
  "$root/scripts/build.sh" "$dir" all "$@"
  (cd "$root/$dir" && ctest --output-on-failure -j "$(nproc)")
  echo "$dir: built and tested in $((SECONDS - started)) s"
}

run_suite build

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize -DSANITIZE=ON

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan -DSANITIZE=thread

echo "all tests passed on the normal, the address and the thread sanitizer builds"
