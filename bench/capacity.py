#!/usr/bin/env python3
"""Lookups per second on one core, by table size, measured with wrk over
loopback (see bench/README.md): one instance alone, and one instance
behind nginx (scripts/cluster.sh 1) with nginx on the same core.

The service side is pinned to CPU 0 and wrk to CPU 1. Besides lookups per
second of wall time, it prints lookups per CPU second the service side
used (read from /proc): the per-core capacity, which other busy processes
on the machine move much less than the wall-clock figure. Each table's
wanted row is the last one: a lookup scans the whole table, as one for a
missing guid does.

    bench/capacity.py [BINARY] [--rows 4,1000,100000] [--seconds S] [--connections C]
"""

import argparse
import os
import re
import signal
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


def wrk(port, rows, seconds, connections, pids):
    url = "http://127.0.0.1:%d/id=%s" % (port, updates.guid(rows))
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
    return ("%8.0f %9.0f %9s %9s" % (rate, requests / max(cpu, 0.01), p50, p99)
            + ("  " + errors.group(0) if errors else ""))


def direct(binary, work, rows, seconds, connections):
    port = lookupload.free_ports(1)
    with lookupload.Service(binary, work, port, work) as service:
        # -a: every thread of the service, which starts its threads early.
        subprocess.run(["taskset", "-a", "-pc", SERVICE_CPU, str(service.process.pid)],
                       check=True, stdout=subprocess.DEVNULL)
        return wrk(port, rows, seconds, connections, [service.process.pid])


def behind_nginx(binary, work, rows, seconds, connections):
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
        return wrk(port, rows, seconds, connections, [master, instance] + [int(w) for w in workers])
    finally:
        cluster.send_signal(signal.SIGTERM)
        cluster.wait(lookupload.WAIT_LIMIT)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "lookupd"))
    parser.add_argument("--rows", default="4,1000,100000")
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=8)
    args = parser.parse_args()
    print("service side on CPU %s, wrk -t1 -c%d -d%ds on CPU %s, wanted row last"
          % (SERVICE_CPU, args.connections, args.seconds, CLIENT_CPU))
    print("%8s  %-38s  %-38s" % ("", "one instance", "one instance + nginx"))
    print("%8s  %8s %9s %9s %9s  %8s %9s %9s %9s"
          % ("rows", "req/s", "req/cpu-s", "p50", "p99", "req/s", "req/cpu-s", "p50", "p99"))
    for rows in (int(r) for r in args.rows.split(",")):
        with lookupload.ScratchDir() as work:
            updates.make_workdir(work, rows)
            alone = direct(args.binary, work, rows, args.seconds, args.connections)
            proxied = behind_nginx(args.binary, work, rows, args.seconds, args.connections)
        print("%8d  %s  %s" % (rows, alone, proxied))
    return 0


if __name__ == "__main__":
    sys.exit(main())
