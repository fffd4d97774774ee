#!/usr/bin/env python3
"""How many lookups fail or come out wrong while the database is updated
in each of several ways, with six clients looking up the first and the
last row (see bench/README.md).

    bench/db_updates.py [BINARY] [--rows N] [--seconds S] [--clients C]
"""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "testing", "python"))
import updates  # noqa: E402

PROCEDURES = [
    ("rename a new file over the old one", updates.rename_over, "delete"),
    ("WAL mode, no updates at all", None, "wal"),
    ("WAL mode, long write transaction in place", updates.in_place, "wal"),
    ("WAL mode, short write transaction", updates.short_write, "wal"),
    ("WAL mode, checkpoint and short write transaction", updates.checkpoint_and_short_write,
     "wal"),
    ("rollback journal, long write transaction in place", updates.in_place, "delete"),
    ("rollback journal, row by row without a transaction", updates.row_by_row, "delete"),
]


def measuring_log(procedure, sizes):
    """`procedure`, noting in `sizes` the size of the write-ahead log after
    each update (the largest is printed)."""
    if procedure is None:
        return None

    def step(workdir, count, version):
        procedure(workdir, count, version)
        wal = os.path.join(workdir, updates.DB + "-wal")
        sizes.append(os.path.getsize(wal) if os.path.exists(wal) else 0)
    return step


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "lookupd"))
    parser.add_argument("--rows", type=int, default=2000)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--clients", type=int, default=6)
    args = parser.parse_args()
    print("%d rows, %d clients, %.0f s each" % (args.rows, args.clients, args.seconds))
    print("%-52s %8s %9s %8s %7s %7s %8s" % ("procedure", "updates", "lookups", "failed", "wrong",
                                             "bad %", "log KB"))
    for name, procedure, mode in PROCEDURES:
        log_sizes = [0]
        count, tally, _ = updates.under_load(args.binary, measuring_log(procedure, log_sizes),
                                             mode, args.rows, args.seconds, clients=args.clients)
        bad = tally.failed + tally.wrong
        print("%-52s %8d %9d %8d %7d %6.1f%% %8d" % (
            name, count, tally.total(), tally.failed, tally.wrong,
            100.0 * bad / max(1, tally.total()), max(log_sizes) // 1024))
    return 0


if __name__ == "__main__":
    sys.exit(main())
