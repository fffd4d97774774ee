#!/usr/bin/env bash
# Configures (once) and builds one build directory.
#   build.sh <dir> <target|all> [cmake options for the first configure...]
set -euo pipefail
dir=$1
target=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! -f "$root/$dir/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
cmake --build "$root/$dir" -j "$(nproc)" --target "$target"
