"""Helpers for the deployment tests and the benchmarks: scratch
working directories with a database, the service run as a child process,
and lookup clients that check every reply while other things happen.

Every wait here is bounded, so a broken service or proxy fails a test
instead of hanging it.
"""

import http.client
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

WAIT_LIMIT = 10.0  # seconds, for anything to start or stop


class Failure(Exception):
    """A check of the test failed; the message says which and why."""


def free_ports(count):
    """A base port B such that B ... B+count-1 can all be listened on now.

    Taken below the range the kernel hands out for outgoing connections
    and for port 0, so neither the proxy's connections nor another test's
    free port can take one of them while the instances restart."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        ephemeral_start = int(f.read().split()[0])
    rng = random.Random()
    for _ in range(200):
        base = rng.randrange(10240, ephemeral_start - count)
        if all(_port_free(base + i) for i in range(count)):
            return base
    raise Failure("no run of %d free ports" % count)


def _port_free(port):
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def accepts(port):
    """Whether something accepts TCP connections on 127.0.0.1:port."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_for(condition, what, limit=WAIT_LIMIT):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise Failure("%s: not within %.0f s" % (what, limit))


def main_with_binary(run):
    """The main of a check that takes BINARY: runs run(binary) and prints
    the failure, if any. Returns the exit status."""
    try:
        run(sys.argv[1])
    except Failure as e:
        print("FAIL: %s" % e)
        return 1
    return 0


def main_in_scratch(run, passed):
    """The main of a check that takes BINARY and SOURCE_DIR: runs
    run(binary, source, work) in a scratch directory, then prints `passed`,
    or the failure. Returns the exit status."""
    binary, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with ScratchDir() as work:
        try:
            run(binary, source, work)
        except Failure as e:
            print("FAIL: %s" % e)
            return 1
    print(passed)
    return 0


class ScratchDir:
    """A temporary working directory, removed on exit."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="lookupd-deploy-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Service:
    """One lookupd process serving `port` in `workdir`; standard error goes
    to a file in `logdir`."""

    def __init__(self, binary, workdir, port, logdir):
        self.port = port
        self.log_path = os.path.join(logdir, "lookupd-%d.log" % port)
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [os.path.abspath(binary), "-p", str(port)], cwd=workdir, stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=log)
        try:
            wait_for(lambda: self.process.poll() is None and accepts(port),
                     "lookupd serving on port %d" % port)
        except Failure:
            self.stop()
            raise Failure("lookupd did not serve on port %d; its log:\n%s"
                          % (port, read_text(self.log_path)))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(WAIT_LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class Tally:
    """What the clients saw, shared between their threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ok = 0
        self.failed = 0  # no reply, a status other than 200, an empty body
        self.wrong = 0   # a reply that is not one of the right ones
        self.examples = []  # the first few failures, for the message
        self.versions = set()  # every version seen in a right reply

    def record(self, outcome, detail="", version=None):
        with self.lock:
            setattr(self, outcome, getattr(self, outcome) + 1)
            if version is not None:
                self.versions.add(version)
            if outcome != "ok" and len(self.examples) < 5:
                self.examples.append("%s: %s" % (outcome, detail))

    def total(self):
        return self.ok + self.failed + self.wrong

    def summary(self):
        return "%d lookups: %d ok, %d failed, %d wrong%s" % (
            self.total(), self.ok, self.failed, self.wrong,
            "".join("\n  " + e for e in self.examples))


class Clients:
    """`count` clients, each on its own keep-alive connection to
    127.0.0.1:port, asking for the targets in `requests` in turn until
    stopped (or `limit` seconds have passed).

    `requests` is a list of (target, check); check(body) returns a version
    number (any int) when the body is right, None when it is wrong. An
    empty body counts as failed: the service answers a failed lookup with
    one. Versions must never go down within one client: each request starts
    after the previous reply, so an older version after a newer one means
    a half-done update was seen.
    """

    def __init__(self, port, count, requests, limit=30.0):
        self.tally = Tally()
        self._stop = threading.Event()
        self._limit = limit
        self._threads = [threading.Thread(target=self._run, args=(port, requests, i))
                         for i in range(count)]

    def __enter__(self):
        for thread in self._threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        for thread in self._threads:
            thread.join()
        return self.tally

    def _run(self, port, requests, index):
        deadline = time.monotonic() + self._limit
        connection = None
        newest = None
        i = index  # clients start at different targets
        while not self._stop.is_set() and time.monotonic() < deadline:
            target, check = requests[i % len(requests)]
            i += 1
            try:
                if connection is None:
                    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                connection.request("GET", target)
                reply = connection.getresponse()
                body = reply.read()
            except (OSError, http.client.HTTPException) as e:
                self.tally.record("failed", "%s: %r" % (target, e))
                if connection is not None:
                    connection.close()
                connection = None
                continue
            if reply.status != 200 or not body:
                self.tally.record("failed", "%s: status %d, %d body bytes"
                                  % (target, reply.status, len(body)))
                continue
            version = check(body)
            if version is None:
                self.tally.record("wrong", "%s: %r" % (target, body[:200]))
            elif newest is not None and version < newest:
                self.tally.record("wrong", "%s: version %d after %d" % (target, version, newest))
            else:
                newest = version
                self.tally.record("ok", version=version)
        if connection is not None:
            connection.close()


def exact(expected):
    """A check that accepts exactly the bytes `expected` (version 0)."""
    return lambda body: 0 if body == expected else None


def versioned(pattern):
    """A check for bodies matching the bytes regex `pattern` whole; its first
    group is the version."""
    regex = re.compile(pattern)

    def check(body):
        match = regex.fullmatch(body)
        return int(match.group(1)) if match else None
    return check
