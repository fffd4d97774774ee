#!/usr/bin/env bash
# Builds the service and runs it from the top of the tree, where it finds
# sqlite-test/data.db. Arguments go to the service, e.g. scripts/run.sh -p 8080
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" build lookupd >&2
"$root/scripts/make_sample_db.sh"
cd "$root"
exec "$root/build/lookupd" "$@"
