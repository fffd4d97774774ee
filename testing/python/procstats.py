"""What /proc says about a running process: resident memory, threads and
the CPU time it has used. For the benchmarks' memory and CPU figures."""

import os


def status(pid):
    """(VmRSS in kB, threads) of `pid` from /proc/PID/status; None for a
    field that is missing. Raises OSError when the process is gone."""
    rss = threads = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def cpu_seconds(pids):
    """User and system time used so far by the processes `pids`; a process
    that has ended counts nothing."""
    ticks = 0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def children(pid):
    """The processes whose parent is `pid` (an nginx master's workers)."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []
