#!/usr/bin/env python3
"""Lookups per second that one instance serves on one core, by table size,
measured with wrk over loopback (see bench/README.md).

The instance is pinned to one CPU and wrk to another, so the figure is per
core of the service. Each table's wanted row is the last one: a lookup
scans the whole table, as one for a missing guid does.

    bench/capacity.py [BINARY] [--rows 4,1000,100000] [--seconds S] [--connections C]
"""

import argparse
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "deploy"))
import lookupload  # noqa: E402
import updates  # noqa: E402


def measure(binary, rows, seconds, connections, service_cpu, client_cpu):
    with lookupload.ScratchDir() as work:
        updates.make_workdir(work, rows)
        port = lookupload.free_ports(1)
        service = lookupload.Service(binary, work, port, work)
        try:
            subprocess.run(["taskset", "-a", "-pc", str(service_cpu), str(service.process.pid)],
                           check=True, stdout=subprocess.DEVNULL)
            url = "http://127.0.0.1:%d/id=%s" % (port, updates.guid(rows))
            out = subprocess.run(
                ["taskset", "-c", str(client_cpu), "wrk", "-t1", "-c%d" % connections,
                 "-d%ds" % seconds, "--timeout", "10s", "--latency", url],
                check=True, capture_output=True, text=True, timeout=seconds + 30).stdout
        finally:
            service.stop()
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.MULTILINE).group(1)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.MULTILINE).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return rate, p50, p99, errors.group(0) if errors else "none"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "lookupd"))
    parser.add_argument("--rows", default="4,1000,100000")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=8)
    args = parser.parse_args()
    print("one instance on CPU 0, wrk -t1 -c%d -d%ds on CPU 1, wanted row last"
          % (args.connections, args.seconds))
    print("%8s %12s %10s %10s  %s" % ("rows", "lookups/s", "p50", "p99", "errors"))
    for rows in (int(r) for r in args.rows.split(",")):
        rate, p50, p99, errors = measure(args.binary, rows, args.seconds, args.connections, 0, 1)
        print("%8d %12.0f %10s %10s  %s" % (rows, rate, p50, p99, errors))
    return 0


if __name__ == "__main__":
    sys.exit(main())
