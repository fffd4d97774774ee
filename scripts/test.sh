#!/usr/bin/env bash
# Builds and runs the tests on three builds: every test on a normal build;
# on a build with AddressSanitizer and UndefinedBehaviorSanitizer and on one
# with ThreadSanitizer, every test but the deployment ones (label deploy:
# Python and shell driving the package, where an instrumented binary finds
# nothing the normal one does not) and those of the scripts (label scripts:
# no binary of ours in them at all). Any sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

# The boot test's Debian root takes minutes to make on a fresh machine,
# mostly waiting for the mirror: make it while the first build compiles.
# The test makes it itself if this fails, and says why.
boot_root_log=$(mktemp)
setsid python3 "$root/tests/deploy/bootroot.py" >"$boot_root_log" 2>&1 &
boot_root_pid=$!
trap 'kill -- "-$boot_root_pid" 2>/dev/null || true; rm -f "$boot_root_log"' EXIT

# run_suite <build dir> <ctest label filter...> -- [cmake options for the first configure...]
run_suite() {
  local dir=$1
  shift
  local filter=()
  while [[ $1 != -- ]]; do
    filter+=("$1")
    shift
  done
  shift
  local started=$SECONDS
  "$root/scripts/build.sh" "$dir" all "$@"
  (cd "$root/$dir" && ctest --output-on-failure -j "$(nproc)" "${filter[@]}")
  echo "$dir: built and tested in $((SECONDS - started)) s"
}

# The instrumented builds compile at -O1, as the sanitizers' documentation
# advises, and with line tables only, which is all their reports need
# (file and line): both make compiling faster.
sanitized_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

run_suite build --
wait "$boot_root_pid" || echo "making the boot test's root ahead failed: $(tail -3 "$boot_root_log")"

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize --label-exclude '^(deploy|scripts)$' -- -DSANITIZE=ON "${sanitized_flags[@]}"

TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-tsan --label-exclude '^(deploy|scripts)$' -- -DSANITIZE=thread "${sanitized_flags[@]}"

echo "all tests passed on the normal build, and all but the deployment and script tests on the address and the thread sanitizer builds"
