#!/usr/bin/env python3
"""A flood of long lookups: many clients ask for a guid that is not in a
large table, so every lookup scans all of it. Prints, per binary, the most
threads and resident memory the service reached, the replies the flood got,
how long a short lookup (the first row) took in the middle of it, and the
memory some time after (see bench/README.md).

    bench/scan_flood.py [BINARY ...] [--rows N] [--clients C] [--seconds S] [--settle S]
"""

import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "deploy"))
import lookupload  # noqa: E402
import updates  # noqa: E402

SAMPLE_EVERY = 0.5


def resident_kb(pid):
    match = re.search(r"^VmRSS:\s+(\d+)", lookupload.read_text("/proc/%d/status" % pid), re.M)
    return int(match.group(1)) if match else 0


def threads(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except FileNotFoundError:
        return 0


def timed_lookup(port, target, limit):
    """Seconds until the whole reply to one GET on a fresh connection, or
    None when it took longer than `limit`."""
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=limit) as conn:
        conn.sendall(b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % target.encode())
        try:
            while conn.recv(65536):
                pass
        except socket.timeout:
            return None
    return time.monotonic() - start


def flood(binary, work, args):
    port = lookupload.free_ports(1)
    missing = "/id=" + updates.guid(args.rows + 1)
    with lookupload.Service(binary, work, port, work) as service:
        pid = service.process.pid
        idle_kb = resident_kb(pid)
        most = {"kb": idle_kb, "threads": threads(pid)}
        sampling = threading.Event()

        def sample():
            while not sampling.wait(SAMPLE_EVERY):
                most["kb"] = max(most["kb"], resident_kb(pid))
                most["threads"] = max(most["threads"], threads(pid))

        sampler = threading.Thread(target=sample)
        sampler.start()
        client = subprocess.Popen(
            ["wrk", "-t2", "-c%d" % args.clients, "-d%ds" % args.seconds, "--timeout", "60s",
             "http://127.0.0.1:%d%s" % (port, missing)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(args.seconds / 2)
        short = timed_lookup(port, "/id=" + updates.guid(1), args.short_limit)
        out = client.communicate(timeout=args.seconds + 90)[0]
        replies = int(re.search(r"(\d+) requests in", out).group(1))
        time.sleep(args.settle)
        sampling.set()
        sampler.join()
        settled_kb = resident_kb(pid)
    short_text = "%.3f s" % short if short is not None else "over %d s" % args.short_limit
    return "%-28s %8d %9.1f %8d %13s %9.1f %9.1f" % (
        binary[-28:], most["threads"], most["kb"] / 1024, replies, short_text,
        idle_kb / 1024, settled_kb / 1024)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="*",
                        default=[os.path.join(ROOT, "build-release", "lookupd")])
    parser.add_argument("--rows", type=int, default=1000000)
    parser.add_argument("--clients", type=int, default=300)
    parser.add_argument("--seconds", type=int, default=15)
    parser.add_argument("--settle", type=int, default=40,
                        help="seconds after the flood before the last memory reading")
    parser.add_argument("--short-limit", type=int, default=120,
                        help="seconds the short lookup may take")
    args = parser.parse_args()
    if not 1 <= args.seconds <= 300 or not 1 <= args.clients <= 5000:
        parser.error("--seconds must be 1..300 and --clients 1..5000")
    with lookupload.ScratchDir() as work:
        updates.make_workdir(work, args.rows)
        print("%d clients for %d s asking for a guid missing from %d rows; "
              "memory again %d s after" % (args.clients, args.seconds, args.rows, args.settle))
        print("%-28s %8s %9s %8s %13s %9s %9s" % ("binary", "threads", "most MB", "replies",
                                                 "short lookup", "idle MB", "after MB"))
        for binary in args.binaries:
            print(flood(binary, work, args), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
