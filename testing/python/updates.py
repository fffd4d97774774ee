"""An account table whose rows carry a version, the ways of updating it
that the operators' README describes (and the naive one it warns against),
and the checks that tell which version a reply shows.

Every row is limitless, so a reply depends on the row and its version only.
"""

import base64
import os
import sqlite3
import subprocess
import time

import lookupload

DB = os.path.join("sqlite-test", "data.db")
TIP_PATH = "sqlite-test/tips/tip.txt"
TIP_BYTES = b"tip\n"
COLUMNS = ("id INTEGER, name TEXT, guid TEXT, limitless INTEGER, first_time INTEGER,"
           " end_time INTEGER, tip_text TEXT, tip_path TEXT, tip_format TEXT, coffee REAL,"
           " wechat TEXT")


def guid(row_id):
    return "00000000-0000-4000-8000-%012d" % row_id


def _rows(count, version):
    for row_id in range(1, count + 1):
        yield (row_id, "row %d" % row_id, guid(row_id), 1, 1700000000, 0, "v%d" % version,
               TIP_PATH, "text", 2.5, "wx")


def fill(path, count, version, journal_mode="delete"):
    """Creates the database at `path` with `count` rows at `version`."""
    with sqlite3.connect(path, isolation_level=None) as db:
        db.execute("PRAGMA journal_mode=%s" % journal_mode)
        db.execute("BEGIN")
        db.execute("CREATE TABLE account(%s)" % COLUMNS)
        db.executemany("INSERT INTO account VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                       _rows(count, version))
        db.execute("COMMIT")
    db.close()


def make_workdir(workdir, count, journal_mode="delete"):
    """A working directory for the service: the tip file and the database
    with `count` rows at version 0."""
    os.makedirs(os.path.join(workdir, "sqlite-test", "tips"))
    with open(os.path.join(workdir, TIP_PATH), "wb") as f:
        f.write(TIP_BYTES)
    fill(os.path.join(workdir, DB), count, 0, journal_mode)


def lookups(row_ids):
    """(target, check) pairs for the Clients: any version of each row."""
    tip = base64.b64encode(TIP_BYTES).decode()
    pairs = []
    for row_id in row_ids:
        pattern = ('{"id":%d,"name":"row %d","guid":"%s","enable":true,"tip_text":"v(\\d+)",'
                   '"tip_data":"%s","tip_format":"text","coffee":2.5,"wechat":"wx",'
                   '"remain_time":99999999999}' % (row_id, row_id, guid(row_id), tip))
        pairs.append(("/id=" + guid(row_id), lookupload.versioned(pattern.encode())))
    return pairs


# The update procedures. Each takes the working directory, the row count and
# the new version, and returns when the new version is in place.

def rename_over(workdir, count, version):
    """Builds a complete new file next to the old one, then renames it over
    the old one: a lookup opens either the old file or the new one."""
    path = os.path.join(workdir, DB)
    new = path + ".new"
    if os.path.exists(new):
        os.remove(new)
    fill(new, count, version)
    os.replace(new, path)


def backup_of_wal_master(workdir, count, version):
    """The same, with the new file copied by the sqlite3 shell's .backup
    from a master in WAL mode, as the operators' guide shows: the copy
    comes out in WAL mode, and the guide switches it back to the rollback
    journal before the rename."""
    master = os.path.join(workdir, "master.db")
    for leftover in (master, master + "-wal", master + "-shm"):
        if os.path.exists(leftover):
            os.remove(leftover)
    fill(master, count, version, "wal")
    path = os.path.join(workdir, DB)
    new = path + ".new"
    if os.path.exists(new):
        os.remove(new)
    subprocess.run(["sqlite3", master, '.backup "%s"' % new], check=True)
    mode = subprocess.run(["sqlite3", new, "PRAGMA journal_mode=DELETE"], check=True,
                          capture_output=True).stdout.strip()
    if mode != b"delete":
        raise lookupload.Failure("journal mode of the copy: %r" % mode)
    os.replace(new, path)


def in_place(workdir, count, version, hold=0.2):
    """One write transaction that rewrites every row and stays open `hold`
    seconds, as a long import would. Safe in WAL mode only."""
    with sqlite3.connect(os.path.join(workdir, DB), isolation_level=None, timeout=10) as db:
        db.execute("BEGIN IMMEDIATE")
        db.execute("UPDATE account SET tip_text = ?", ("v%d" % version,))
        time.sleep(hold)
        db.execute("COMMIT")
    db.close()


def short_write(workdir, count, version, checkpoint=False):
    """Rewrites every row in one short transaction, with a busy timeout.
    With `checkpoint`, first a truncating checkpoint, as the operators'
    guide tells a program that writes a WAL-mode file in place to do: it
    keeps the log short."""
    with sqlite3.connect(os.path.join(workdir, DB), isolation_level=None, timeout=5) as db:
        if checkpoint:
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        db.execute("BEGIN IMMEDIATE")
        db.execute("UPDATE account SET tip_text = ?", ("v%d" % version,))
        db.execute("COMMIT")
    db.close()


def checkpoint_and_short_write(workdir, count, version):
    short_write(workdir, count, version, checkpoint=True)


def row_by_row(workdir, count, version):
    """Rewrites the rows one statement at a time, without a transaction
    around them: lookups can see some rows new and others old."""
    with sqlite3.connect(os.path.join(workdir, DB), isolation_level=None, timeout=10) as db:
        for row_id in range(count, 0, -1):
            db.execute("UPDATE account SET tip_text = ? WHERE id = ?", ("v%d" % version, row_id))
    db.close()


def under_load(binary, procedure, journal_mode, rows, seconds, clients=4, stop_early=None,
               pause=0.02):
    """Serves a fresh database of `rows` rows in `journal_mode` and repeats
    `procedure` (None: no updates) for `seconds` while `clients` clients
    look up the first and the last row.

    `stop_early(tally)` may end the run sooner. Returns (updates made,
    the clients' Tally, the service's log)."""
    with lookupload.ScratchDir() as work:
        make_workdir(work, rows, journal_mode)
        port = lookupload.free_ports(1)
        with lookupload.Service(binary, work, port, work) as service:
            load = lookupload.Clients(port, clients, lookups([1, rows]), limit=seconds + 30)
            with load:
                version = 0
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline:
                    if stop_early is not None and stop_early(load.tally):
                        break
                    if procedure is not None:
                        version += 1
                        procedure(work, rows, version)
                    time.sleep(pause)
                # Let the clients see the last version before they stop.
                time.sleep(0.2)
                tally = load.stop()
        return version, tally, lookupload.read_text(service.log_path)
