#!/usr/bin/env bash
# scripts/make_sample_db.sh on each kind of sqlite-test/data.db it may find:
# missing, empty (as a lookup leaves it), a database without tables, one
# with tables (ours or another), and a file that is not a database. Each
# runs in a copy of the script and the sample beside it, so the tree's own
# database is never involved.
#   make_sample_db_test.sh <source dir>
set -euo pipefail
src=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A fresh tree with the script and the sample; prints its database path.
tree() {
  local dir="$work/$1"
  mkdir -p "$dir/scripts" "$dir/sqlite-test"
  cp "$src/scripts/make_sample_db.sh" "$dir/scripts/"
  cp "$src/sqlite-test/data.sql" "$dir/sqlite-test/"
  echo "$dir/sqlite-test/data.db"
}

run() {
  bash "$(dirname "$(dirname "$1")")/scripts/make_sample_db.sh" 2>"$work/stderr"
}

# The sample's four accounts, by guid, as the fill must leave them.
want_guids=$(grep -o "'[0-9a-f-]\{36\}'" "$src/sqlite-test/data.sql" | tr -d "'" | sort)
[[ $(wc -l <<<"$want_guids") -eq 4 ]] || fail "the sample does not list 4 guids"

check_filled() {
  local case=$1 db=$2
  local got
  got=$(sqlite3 "$db" "SELECT guid FROM account ORDER BY guid" 2>&1) || true
  [[ $got == "$want_guids" ]] || fail "$case: accounts after the run: $got"
}

# Missing, empty, or a database with no table in it: filled.
db=$(tree missing)
run "$db" || fail "missing: the script failed: $(cat "$work/stderr")"
check_filled missing "$db"

db=$(tree empty)
: >"$db"
run "$db" || fail "empty: the script failed: $(cat "$work/stderr")"
check_filled empty "$db"
grep -q "had no tables" "$work/stderr" || fail "empty: said $(cat "$work/stderr")"

db=$(tree no_tables)
sqlite3 "$db" "PRAGMA user_version = 7"  # a database file with a header and no table
[[ -s $db ]] || fail "no_tables: the fixture is not a database file"
run "$db" || fail "no_tables: the script failed: $(cat "$work/stderr")"
check_filled no_tables "$db"

# Any table, the sample's own included: the file is left byte for byte.
for case in other_table filled_before; do
  db=$(tree "$case")
  if [[ $case == other_table ]]; then
    sqlite3 "$db" "CREATE TABLE notes(x); INSERT INTO notes VALUES ('keep me')"
  else
    run "$db" || fail "$case: the first run failed"
    sqlite3 "$db" "DELETE FROM account"
  fi
  cp "$db" "$work/before"
  run "$db" || fail "$case: the script failed: $(cat "$work/stderr")"
  cmp -s "$db" "$work/before" || fail "$case: the database was changed"
done

# Not a database: left as it is, and the script says why and fails.
db=$(tree not_a_database)
echo "not a database" >"$db"
cp "$db" "$work/before"
if run "$db"; then fail "not_a_database: the script succeeded"; fi
cmp -s "$db" "$work/before" || fail "not_a_database: the file was changed"
grep -q "file is not a database" "$work/stderr" || fail "not_a_database: said $(cat "$work/stderr")"

# A fill that fails part way leaves no table behind, so a later run fills it.
db=$(tree broken_sample)
echo "INSERT INTO nowhere VALUES (1);" >>"$(dirname "$db")/data.sql"
if run "$db"; then fail "broken_sample: the script succeeded"; fi
tables=$(sqlite3 "$db" "SELECT count(*) FROM sqlite_master WHERE type = 'table'")
[[ $tables == 0 ]] || fail "broken_sample: $tables tables left behind"

if ((failures > 0)); then
  echo "$failures failures" >&2
  exit 1
fi
echo "make_sample_db.sh: every case passed"
