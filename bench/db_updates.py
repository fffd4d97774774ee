#!/usr/bin/env python3
"""How many lookups fail or come out wrong while the database is updated
in each of several ways, with four clients looking up the first and the
last row (see bench/README.md).

    bench/db_updates.py [BINARY] [--rows N] [--seconds S]
"""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "deploy"))
import updates  # noqa: E402

PROCEDURES = [
    ("rename a new file over the old one", updates.rename_over, "delete"),
    ("WAL mode, no updates at all", None, "wal"),
    ("WAL mode, long write transaction in place", updates.in_place, "wal"),
    ("rollback journal, long write transaction in place", updates.in_place, "delete"),
    ("rollback journal, row by row without a transaction", updates.row_by_row, "delete"),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "lookupd"))
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    print("%d rows, 4 clients, %.0f s each" % (args.rows, args.seconds))
    print("%-52s %8s %9s %8s %7s %7s" % ("procedure", "updates", "lookups", "failed", "wrong", "bad %"))
    for name, procedure, mode in PROCEDURES:
        count, tally, _ = updates.under_load(args.binary, procedure, mode, args.rows, args.seconds)
        bad = tally.failed + tally.wrong
        print("%-52s %8d %9d %8d %7d %6.1f%%" % (name, count, tally.total(), tally.failed,
                                                 tally.wrong, 100.0 * bad / max(1, tally.total())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
