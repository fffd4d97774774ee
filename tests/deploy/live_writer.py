#!/usr/bin/env python3
"""A program that writes the account table in place while lookupd serves it,
the way the operators' guide tells programs that write a WAL-mode file to:
a busy timeout, a truncating checkpoint before each write, and each update
one transaction.

Every EVERY_MS milliseconds it rewrites the tip_text of every row to the
next version "vN" (starting after the version it finds in row 1), for at
most SECONDS seconds, and prints each version once it is committed.

    live_writer.py DB EVERY_MS SECONDS
"""

import sqlite3
import sys
import time


def main():
    path, every, seconds = sys.argv[1], float(sys.argv[2]) / 1000, float(sys.argv[3])
    db = sqlite3.connect(path, isolation_level=None, timeout=5)
    version = int(db.execute("SELECT tip_text FROM account WHERE id = 1").fetchone()[0][1:])
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        version += 1
        db.execute("BEGIN IMMEDIATE")
        db.execute("UPDATE account SET tip_text = ?", ("v%d" % version,))
        db.execute("COMMIT")
        print(version, flush=True)
        time.sleep(every)
    db.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
