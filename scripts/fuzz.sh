#!/usr/bin/env bash
# Builds every fuzz target in fuzz/ with clang, libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer (in build-fuzz/), runs each for SECONDS
# (default 600), and merges the inputs that found new coverage into the
# committed corpus fuzz/corpus/<target>. Crash inputs are kept in
# build-fuzz/artifacts/<target>/. Targets run FUZZ_JOBS at a time (default:
# the number of cores).
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default: every target)
# The last line printed is "N targets, M crashes"; the exit status is 1
# when M > 0.
set -euo pipefail
seconds=${1:-600}
shift || true
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --fuzz

targets=(request flags timeparse sqlite_value json_record lookup_search)
if (($# > 0)); then targets=("$@"); fi
build="$root/build-fuzz"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFUZZ=ON -DBUILD_BENCH=OFF \
    -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}" >&2

export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target's run: fuzz into a scratch corpus seeded from the committed one,
# then merge what adds coverage back into the committed corpus.
run_target() {
  local name=$1
  local work="$build/work/$name" artifacts="$build/artifacts/$name" log="$build/logs/$name.log"
  mkdir -p "$work" "$artifacts" "$build/logs"
  local before
  before=$(find "$artifacts" -type f | wc -l)
  "$build/fuzz_$name" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$work" "$root/fuzz/corpus/$name" >"$log" 2>&1 || true
  "$build/fuzz_$name" -merge=1 "$root/fuzz/corpus/$name" "$work" >"$log.merge" 2>&1 || true
  local after
  after=$(find "$artifacts" -type f | wc -l)
  echo $((after - before)) >"$log.crashes"
}

jobs=${FUZZ_JOBS:-$(nproc)}
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  echo "fuzzing $name for ${seconds}s" >&2
  run_target "$name" &
done
wait

crashes=0
printf '%-14s %10s %8s %8s %8s %8s\n' target execs/s cov ft corpus crashes
for name in "${targets[@]}"; do
  log="$build/logs/$name.log"
  found=$(cat "$log.crashes")
  crashes=$((crashes + found))
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corpus=$(find "$root/fuzz/corpus/$name" -type f | wc -l)
  printf '%-14s %10s %8s %8s %8s %8s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$corpus" "$found"
  if ((found > 0)); then
    echo "  crash inputs in $build/artifacts/$name/ (log: $log):" 
    grep -E 'ERROR|invariant broken|SUMMARY' "$log" | head -5 | sed 's/^/    /'
  fi
done
echo "${#targets[@]} targets, $crashes crashes"
((crashes == 0))
