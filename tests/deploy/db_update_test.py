"""Updating the database under load: replacing the file by a rename gives
no failed and no wrong lookup (also when the new file is a .backup of a
master in WAL mode, switched back as the operators' guide says), while
the clients of this test do notice the failures of a long write
transaction in place (so their zero means something).

Four clients look up the first and the last row of a 2000-row table, each
reply checked byte for byte and its version never older than one the same
client saw before.

    db_update_test.py BINARY
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "python"))
import lookupload  # noqa: E402
import updates  # noqa: E402
from lookupload import Failure  # noqa: E402

ROWS = 2000


def check_rename_over(binary):
    procedures = [("rename over the old file", updates.rename_over),
                  ("a .backup of a WAL master renamed over the old file",
                   updates.backup_of_wal_master)]
    for name, procedure in procedures:
        count, tally, log = updates.under_load(binary, procedure, "delete", ROWS, 3.0)
        print("%s: %d updates, %s" % (name, count, tally.summary()))
        if tally.failed or tally.wrong or "panic:" in log:
            raise Failure("%s: lookups failed: %s" % (name, tally.summary()))
        # Each update must have been seen, or the zero above tells nothing.
        if len(tally.versions) < 3:
            raise Failure("%s: the clients saw only versions %s of %d"
                          % (name, sorted(tally.versions), count))


def check_long_transaction_is_noticed(binary):
    count, tally, log = updates.under_load(
        binary, updates.in_place, "delete", ROWS, 5.0,
        stop_early=lambda tally: tally.failed > 0)
    print("long write transaction, rollback journal: %d updates, %s" % (count, tally.summary()))
    if tally.failed == 0:
        raise Failure("no failed lookup noticed during a long write transaction")
    if "panic: database is locked" not in log:
        raise Failure("the service did not log the lock it met")


def run(binary):
    check_rename_over(binary)
    check_long_transaction_is_noticed(binary)


if __name__ == "__main__":
    sys.exit(lookupload.main_with_binary(run))
