#!/usr/bin/env bash
# Creates sqlite-test/data.db from sqlite-test/data.sql when it is missing.
# An existing database is never touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
db="$root/sqlite-test/data.db"
if [[ -e "$db" ]]; then
  exit 0
fi
sqlite3 "$db" < "$root/sqlite-test/data.sql"
echo "created $db" >&2
