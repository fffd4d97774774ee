#!/usr/bin/env bash
# Fills sqlite-test/data.db from sqlite-test/data.sql when it has no tables:
# when it is missing, or when it is the empty file that a lookup leaves
# behind if the service ran before the sample was made (opening a missing
# database creates it). A database with any table is never touched. A file
# that is not a database is left as it is, and the script fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
db="$root/sqlite-test/data.db"
made=created
if [[ -e "$db" ]]; then
  # Opened read-only: looking writes nothing to it.
  if ! tables=$(sqlite3 -readonly "$db" "SELECT count(*) FROM sqlite_master WHERE type = 'table'" 2>&1); then
    echo "$db: $tables; left as it is" >&2
    exit 1
  fi
  if ((tables > 0)); then
    exit 0
  fi
  made="filled (it had no tables)"
fi
# One transaction: a fill that fails part way leaves no half-made table,
# which the next run would take for a database to keep.
{
  echo "BEGIN;"
  cat "$root/sqlite-test/data.sql"
  echo "COMMIT;"
} | sqlite3 -bail "$db"
echo "$made $db" >&2
