#!/usr/bin/env python3
"""Lookups per second on one core, by table size, with and without an index
on the guid column, for the first row, the last row and a missing guid,
measured with wrk over loopback (see bench/README.md). With several
binaries, each case runs on each in turn, so that slow drifts of the
machine fall on all of them alike.

The service is pinned to CPU 0 and wrk to CPU 1. Besides lookups per
second of wall time, it prints the service's CPU time per lookup, read
from /proc: the per-core cost, which other busy processes on the machine
move much less than the wall-clock figure. With --bare, the plain C loop
bench/bare_lookup (the floor lookup, no HTTP) runs each case on CPU 0 too.
With --nginx, each binary also runs behind nginx (scripts/cluster.sh 1),
nginx on the service's core.

    bench/capacity.py [BINARY...] [--rows 1000,100000,1000000] [--index no,yes]
                      [--targets first,last,missing] [--seconds S] [--connections C]
                      [--rounds R] [--bare PATH] [--nginx]
"""

import argparse
import os
import re
import signal
import sqlite3
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "deploy"))
import lookupload  # noqa: E402
import updates  # noqa: E402

SERVICE_CPU, CLIENT_CPU = "0", "1"


def cpu_seconds(pids):
    """User and system time used so far by the processes `pids`."""
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def wrk(port, guid, seconds, connections, pids):
    url = "http://127.0.0.1:%d/id=%s" % (port, guid)
    cpu_before = cpu_seconds(pids)
    out = subprocess.run(
        ["taskset", "-c", CLIENT_CPU, "wrk", "-t1", "-c%d" % connections, "-d%ds" % seconds,
         "--timeout", "10s", "--latency", url],
        check=True, capture_output=True, text=True, timeout=seconds + 30).stdout
    cpu = cpu_seconds(pids) - cpu_before
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.MULTILINE).group(1)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.MULTILINE).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: \d+|Socket errors: .*", out)
    return ("%9.1f %9.1f %9s %9s" % (rate, 1e6 * cpu / max(requests, 1), p50, p99)
            + ("  " + errors.group(0) if errors else ""))


def direct(binary, work, guid, seconds, connections):
    port = lookupload.free_ports(1)
    with lookupload.Service(binary, work, port, work) as service:
        # -a: every thread of the service, which starts its threads early.
        subprocess.run(["taskset", "-a", "-pc", SERVICE_CPU, str(service.process.pid)],
                       check=True, stdout=subprocess.DEVNULL)
        return wrk(port, guid, seconds, connections, [service.process.pid])


def behind_nginx(binary, work, guid, seconds, connections):
    port = lookupload.free_ports(2)
    output_path = os.path.join(work, "cluster.out")
    env = dict(os.environ, LOOKUPD_BINARY=os.path.abspath(binary),
               CLUSTER_DIR=os.path.join(work, "run"))
    with open(output_path, "wb") as output:
        cluster = subprocess.Popen(
            ["taskset", "-c", SERVICE_CPU, "bash", os.path.join(ROOT, "scripts", "cluster.sh"),
             "1", str(port)], cwd=work, env=env, stdout=output, stderr=output)
    try:
        lookupload.wait_for(lambda: "serving on" in lookupload.read_text(output_path),
                            "cluster.sh serving")
        run = os.path.join(work, "run")
        master = int(lookupload.read_text(os.path.join(run, "nginx.pid")))
        workers = lookupload.read_text("/proc/%d/task/%d/children" % (master, master)).split()
        instance = int(lookupload.read_text(os.path.join(run, "lookupd-%d.pid" % (port + 1))))
        return wrk(port, guid, seconds, connections, [master, instance] + [int(w) for w in workers])
    finally:
        cluster.send_signal(signal.SIGTERM)
        cluster.wait(lookupload.WAIT_LIMIT)


def bare(program, work, guid, seconds):
    """The plain loop's rate on CPU 0, and its CPU time per lookup."""
    out = subprocess.run(["taskset", "-c", SERVICE_CPU, program, work, guid, "1", str(seconds)],
                         capture_output=True, text=True, timeout=seconds + 60)
    match = re.search(r"lookups_per_s (\S+) lookups (\d+) threads \d+ seconds (\S+) cores (\S+)",
                      out.stdout)
    if out.returncode != 0 or not match:
        return "%9s %9s  bare loop failed: %s" % ("-", "-", (out.stdout + out.stderr).strip()[:80])
    rate, cores = float(match.group(1)), float(match.group(4))
    return "%9.1f %9.1f" % (rate, 1e6 * cores / max(rate, 1e-9))


def make_table(work, rows, index):
    updates.make_workdir(work, rows)
    if index:
        with sqlite3.connect(os.path.join(work, updates.DB)) as db:
            db.execute("CREATE INDEX account_guid ON account(guid)")
        db.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="*", default=[os.path.join(ROOT, "build", "lookupd")])
    parser.add_argument("--rows", default="1000,100000,1000000")
    parser.add_argument("--index", default="no,yes")
    parser.add_argument("--targets", default="first,last,missing")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--bare", help="the bare_lookup program (see bench/README.md)")
    parser.add_argument("--nginx", action="store_true")
    args = parser.parse_args()
    print("service on CPU %s, wrk -t1 -c%d -d%ds on CPU %s; cpu us: the service's CPU time"
          " per lookup" % (SERVICE_CPU, args.connections, args.seconds, CLIENT_CPU))
    for i, binary in enumerate(args.binaries):
        print("binary %d: %s" % (i, binary))
    print("%8s %5s %7s %6s  %9s %9s %9s %9s" % ("rows", "index", "target", "binary", "req/s",
                                               "cpu us", "p50", "p99"))
    for rows in (int(r) for r in args.rows.split(",")):
        for index in args.index.split(","):
            with lookupload.ScratchDir() as work:
                make_table(work, rows, index == "yes")
                for target in args.targets.split(","):
                    guid = {"first": updates.guid(1), "last": updates.guid(rows),
                            "missing": "no-such-guid"}[target]
                    for _ in range(args.rounds):
                        for i, binary in enumerate(args.binaries):
                            print("%8d %5s %7s %6s  %s" % (
                                rows, index, target, i,
                                direct(binary, work, guid, args.seconds, args.connections)),
                                flush=True)
                            if args.nginx:
                                print("%8d %5s %7s %6s  %s" % (
                                    rows, index, target, "%d+ngx" % i,
                                    behind_nginx(binary, work, guid, args.seconds,
                                                 args.connections)), flush=True)
                        if args.bare and target != "missing":
                            print("%8d %5s %7s %6s  %s" % (rows, index, target, "bare",
                                                           bare(args.bare, work, guid,
                                                                args.seconds)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
