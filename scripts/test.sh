#!/usr/bin/env bash
# Builds and runs every test twice: on a normal build, then on a build with
# AddressSanitizer and UndefinedBehaviorSanitizer that fails on any report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

"$root/scripts/build.sh" build all
(cd "$root/build" && ctest --output-on-failure -j "$(nproc)")

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$root/scripts/build.sh" build-sanitize all -DSANITIZE=ON
(cd "$root/build-sanitize" && ctest --output-on-failure -j "$(nproc)")
echo "all tests passed on the normal and the sanitizer build"
