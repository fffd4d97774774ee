"""A database written in place while it is served. Six clients look up the
first and the last row of a 2000-row table on kept-alive connections,
each reply checked byte for byte and its version never older than one the
same client saw before:

- in WAL mode with no writer, with a writer that commits every 20 ms, and
  with a writer killed mid-run (its commits left in the log) and a new one
  started: not one lookup may fail or come out wrong;
- with a rollback journal and the same writer, lookups do fail (the
  writer's lock), and a lock held for a while fails each lookup at once,
  without a wait;
- while the service is idle, the file's journal mode can be switched
  either way and the file vacuumed, and lookups go on.

    live_database_test.py BINARY
"""

import os
import signal
import subprocess
import sys
import sqlite3
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "python"))
import lookupload  # noqa: E402
import updates  # noqa: E402
from lookupload import Failure  # noqa: E402

ROWS = 2000
CLIENTS = 6
SECONDS = 4.0
WRITER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "live_writer.py")


class Writer:
    """live_writer.py as a process of its own, committing every 20 ms."""

    def __init__(self, work):
        self.process = subprocess.Popen(
            [sys.executable, WRITER, os.path.join(work, updates.DB), "20", str(SECONDS + 20)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.versions = []
        self._reader = threading.Thread(target=self._read)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.versions.append(int(line))

    def kill(self):
        """SIGKILL, as a crash would: no close, no checkpoint."""
        self.process.send_signal(signal.SIGKILL)
        return self._end()

    def stop(self):
        self.process.terminate()
        return self._end()

    def _end(self):
        try:
            self.process.wait(lookupload.WAIT_LIMIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._reader.join()
        error = self.process.stderr.read().decode(errors="replace")
        self.process.stderr.close()
        return error


def serve(binary, work, journal_mode, run):
    """Serves a fresh table in `journal_mode` in `work`, runs run(port,
    load) under six clients for SECONDS, and returns (the clients' tally,
    the service's log)."""
    updates.make_workdir(work, ROWS, journal_mode)
    port = lookupload.free_ports(1)
    with lookupload.Service(binary, work, port, work) as service:
        load = lookupload.Clients(port, CLIENTS, updates.lookups([1, ROWS]), limit=SECONDS + 30)
        with load:
            run(port)
            time.sleep(0.2)  # the clients see the last version
            tally = load.stop()
        return tally, lookupload.read_text(service.log_path)


def check_wal(binary, name, run):
    with lookupload.ScratchDir() as work:
        seen = {}
        tally, log = serve(binary, work, "wal", lambda port: run(work, seen))
    print("WAL mode, %s: %s" % (name, tally.summary()))
    if tally.failed or tally.wrong or "panic:" in log:
        raise Failure("WAL mode, %s: lookups failed: %s\nlog lines: %s"
                      % (name, tally.summary(),
                         [line for line in log.splitlines() if "panic:" in line][:5]))
    if tally.ok < 200:
        raise Failure("WAL mode, %s: only %d lookups" % (name, tally.ok))
    return tally, seen


def no_writer(work, seen):
    time.sleep(SECONDS)


def one_writer(work, seen):
    writer = Writer(work)
    time.sleep(SECONDS)
    seen["error"] = writer.stop()
    seen["versions"] = writer.versions


def writer_killed(work, seen):
    first = Writer(work)
    time.sleep(SECONDS / 2)
    seen["error"] = first.kill()
    seen["killed_at"] = first.versions[-1] if first.versions else 0
    wal = os.path.join(work, updates.DB + "-wal")
    seen["log_left"] = os.path.getsize(wal) if os.path.exists(wal) else 0
    time.sleep(0.3)  # lookups go on with no writer, the dead one's log in place
    second = Writer(work)
    time.sleep(SECONDS / 2)
    seen["error"] += second.stop()
    seen["versions"] = first.versions + second.versions


def check_writer_seen(name, tally, seen):
    if seen["error"]:
        raise Failure("%s: the writer failed:\n%s" % (name, seen["error"]))
    if len(seen["versions"]) < 20:
        raise Failure("%s: the writer made only %d commits" % (name, len(seen["versions"])))
    # The clients must have seen the commits, or their zero tells nothing:
    # up to the last one the writer reported, or the one after it, which
    # it may have committed before it was stopped and could report it.
    last = seen["versions"][-1]
    if len(tally.versions) < 10 or max(tally.versions) not in (last, last + 1):
        raise Failure("%s: the clients saw %d versions, the newest %s; the writer's last was %d"
                      % (name, len(tally.versions), max(tally.versions, default=None),
                         seen["versions"][-1]))


def check_rollback_journal(binary):
    """The same writer on a rollback-journal file: its locks fail lookups,
    each at once."""
    with lookupload.ScratchDir() as work:
        seen = {}
        tally, log = serve(binary, work, "delete", lambda port: one_writer(work, seen))
        print("rollback journal, a writer: %s" % tally.summary())
        if tally.failed == 0 or "panic: database is locked (5) (SQLITE_BUSY)" not in log:
            raise Failure("rollback journal: the writer's locks failed no lookup: %s"
                          % tally.summary())

        # A lock held for 2 s: lookups made one after another meanwhile
        # each fail at once; lookups that waited would fit only a few.
        port = lookupload.free_ports(1)
        with lookupload.Service(binary, work, port, work):
            locker = sqlite3.connect(os.path.join(work, updates.DB), isolation_level=None,
                                     timeout=5)
            locker.execute("BEGIN EXCLUSIVE")
            hold_until = time.monotonic() + 2.0
            client = lookupload.Clients(port, 1, updates.lookups([1]), limit=2.0)
            with client:
                time.sleep(max(0.0, hold_until - time.monotonic()))
                tally = client.stop()
            locker.execute("ROLLBACK")
            locker.close()
        print("rollback journal, a lock held for 2 s: %s" % tally.summary().split("\n")[0])
        if tally.ok or tally.failed < 50:
            raise Failure("a lock held for 2 s failed %d lookups (%d ok): they waited for it"
                          % (tally.failed, tally.ok))


def check_journal_mode_switch_while_idle(binary):
    with lookupload.ScratchDir() as work:
        updates.make_workdir(work, ROWS, "wal")
        path = os.path.join(work, updates.DB)
        port = lookupload.free_ports(1)
        with lookupload.Service(binary, work, port, work):
            pairs = updates.lookups([1, ROWS])
            steps = [("wal", None), ("delete", "PRAGMA journal_mode=DELETE"),
                     ("delete", "VACUUM"), ("wal", "PRAGMA journal_mode=WAL"), ("wal", "VACUUM")]
            for mode, sql in steps:
                if sql is not None:
                    result = subprocess.run(["sqlite3", path, sql], capture_output=True,
                                            timeout=lookupload.WAIT_LIMIT)
                    if result.returncode != 0 or result.stderr:
                        raise Failure("%s with the service idle: %r" % (sql, result.stderr))
                now = subprocess.run(["sqlite3", path, "PRAGMA journal_mode"], capture_output=True,
                                     timeout=lookupload.WAIT_LIMIT).stdout.strip().decode()
                if now != mode:
                    raise Failure("after %s the journal mode is %s, not %s" % (sql, now, mode))
                client = lookupload.Clients(port, 2, pairs, limit=5.0)
                with client:
                    time.sleep(0.3)
                    tally = client.stop()
                if tally.failed or tally.wrong or tally.ok == 0:
                    raise Failure("after %s: %s" % (sql, tally.summary()))
                time.sleep(0.1)  # idle again before the next switch
        print("journal mode switched both ways and vacuumed while idle: lookups go on")


def run(binary):
    check_wal(binary, "no writer", no_writer)
    tally, seen = check_wal(binary, "a writer every 20 ms", one_writer)
    check_writer_seen("a writer every 20 ms", tally, seen)
    tally, seen = check_wal(binary, "a writer killed, then a new one", writer_killed)
    check_writer_seen("a writer killed, then a new one", tally, seen)
    print("  the killed writer left a log of %d bytes after version %d"
          % (seen["log_left"], seen["killed_at"]))
    check_rollback_journal(binary)
    check_journal_mode_switch_while_idle(binary)


if __name__ == "__main__":
    sys.exit(lookupload.main_with_binary(run))
