#!/usr/bin/env python3
"""Helpers of bench/http_load (standard library only).

  sample PID OUT MAX_SECONDS INTERVAL
                                record the peak VmRSS and thread count of PID
                                every INTERVAL s until SIGTERM or MAX_SECONDS;
                                writes "rss_kb threads" to OUT once started
                                and again at the end
  status PID                    print "rss_kb threads" of PID once
  wrk FILE                      print "rps p50_ms p99_ms errors" parsed from
                                the output of wrk --latency
  burst PORT PATH N TIMEOUT     N connections at once, each sends one GET PATH
                                (Connection: close); reads every reply
  longscan PORT SLOW FAST ROUNDS SLOW_CONNS TIMEOUT
                                per round SLOW_CONNS requests for SLOW in
                                flight, then times one request for FAST
  table RESULTS                 the final table from the results file
"""

import os
import resource
import select
import signal
import socket
import statistics
import sys
import time


def read_status(pid):
    rss = threads = None
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


def cmd_status(pid):
    rss, threads = read_status(int(pid))
    print(rss, threads)


def cmd_sample(pid, out, max_seconds, interval):
    pid, deadline, interval = int(pid), time.monotonic() + float(max_seconds), float(interval)
    peak = [0, 0]

    def sample():
        try:
            rss, threads = read_status(pid)
        except (OSError, TypeError):
            return False
        peak[0] = max(peak[0], rss or 0)
        peak[1] = max(peak[1], threads or 0)
        return True

    def write():
        with open(out + ".new", "w") as f:
            f.write(f"{peak[0]} {peak[1]}\n")
        os.replace(out + ".new", out)

    def finish(*_):
        sample()
        write()
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    signal.signal(signal.SIGINT, finish)
    sample()
    write()  # tells the caller that sampling runs
    while time.monotonic() < deadline and sample():
        time.sleep(interval)
    finish()


def to_ms(text):
    for suffix, factor in (("us", 0.001), ("ms", 1.0), ("s", 1000.0), ("m", 60000.0)):
        if text.endswith(suffix):
            return float(text[: -len(suffix)]) * factor
    raise ValueError(f"no unit in latency {text!r}")


def parse_wrk(path):
    rps = p50 = p99 = None
    errors = 0
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words:
                continue
            if words[0] == "Requests/sec:":
                rps = float(words[1])
            elif words[0] == "50%" and len(words) == 2:
                p50 = to_ms(words[1])
            elif words[0] == "99%" and len(words) == 2:
                p99 = to_ms(words[1])
            elif line.strip().startswith("Socket errors:"):
                # Socket errors: connect 0, read 0, write 0, timeout 0
                errors += sum(int(w.rstrip(",")) for w in words[3::2])
            elif line.strip().startswith("Non-2xx or 3xx responses:"):
                errors += int(words[-1])
    if rps is None or p50 is None or p99 is None:
        raise SystemExit(f"cannot parse wrk output {path}")
    return rps, p50, p99, errors


def cmd_wrk(path):
    rps, p50, p99, errors = parse_wrk(path)
    print(f"{rps:.1f} {p50:.3f} {p99:.3f} {errors}")


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def request(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode()


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_all(socks, deadline):
    """Reads every socket to its end; returns the bytes of each (None when
    the deadline passed first)."""
    received = {s: bytearray() for s in socks}
    open_socks = set(socks)
    for s in socks:
        s.setblocking(False)
    poller = select.poll()
    by_fd = {s.fileno(): s for s in socks}
    for s in socks:
        poller.register(s, select.POLLIN)
    while open_socks:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        for fd, _ in poller.poll(min(left, 1.0) * 1000):
            s = by_fd[fd]
            try:
                chunk = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                chunk = b""
            if chunk:
                received[s] += chunk
            else:
                poller.unregister(s)
                open_socks.discard(s)
    return [bytes(received[s]) if s not in open_socks else None for s in socks]


def is_full_reply(data):
    return data is not None and data.startswith(b"HTTP/1.1 200") and len(data) > 200


def cmd_burst(port, path, count, timeout):
    port, count, timeout = int(port), int(count), float(timeout)
    raise_fd_limit()
    deadline = time.monotonic() + timeout
    socks = []
    try:
        for _ in range(count):
            socks.append(connect(port))
        start = time.monotonic()
        payload = request(path)
        for s in socks:
            s.sendall(payload)
        replies = read_all(socks, deadline)
        seconds = time.monotonic() - start
    finally:
        for s in socks:
            s.close()
    ok = sum(1 for r in replies if is_full_reply(r))
    print(f"{ok} {seconds:.3f}")


def cmd_longscan(port, slow, fast, rounds, slow_conns, timeout):
    port, rounds, slow_conns, timeout = int(port), int(rounds), int(slow_conns), float(timeout)
    raise_fd_limit()
    latencies, in_flight = [], []
    for _ in range(rounds):
        deadline = time.monotonic() + timeout
        slow_socks = []
        try:
            for _ in range(slow_conns):
                s = connect(port)
                s.sendall(request(slow))
                slow_socks.append(s)
            time.sleep(0.02)  # let the scans start
            start = time.monotonic()
            fast_sock = connect(port)
            try:
                fast_sock.sendall(request(fast))
                reply = read_all([fast_sock], deadline)[0]
            finally:
                fast_sock.close()
            latency_ms = (time.monotonic() - start) * 1000
            # Scans that had not answered (not even in part) when the fast
            # reply was complete.
            ready = select.select(slow_socks, [], [], 0)[0]
            in_flight.append(slow_conns - len(ready))
            if not is_full_reply(reply):
                raise SystemExit("longscan: the fast lookup got no full reply")
            latencies.append(latency_ms)
            slow_replies = read_all(slow_socks, deadline)
            if not all(is_full_reply(r) for r in slow_replies):
                raise SystemExit("longscan: a slow lookup got no full reply in time")
        finally:
            for s in slow_socks:
                s.close()
    print(f"{statistics.median(latencies):.2f} {max(latencies):.2f} {min(in_flight)}")


# ---------------------------------------------------------------------------
# The table.

def load_results(path):
    """results lines: run service key value."""
    results = {}
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) != 4:
                continue
            run, service, key, value = words
            results.setdefault((service, key), {})[int(run)] = float(value)
    return results


def cmd_table(path):
    results = load_results(path)

    def runs(service, key):
        return results.get((service, key), {})

    def med(service, key):
        values = list(runs(service, key).values())
        return statistics.median(values) if values else None

    def med_ratio(per_run):
        values = [v for v in per_run if v is not None]
        return statistics.median(values) if values else None

    def per_run(fn, keys):
        common = None
        for service, key in keys:
            r = set(runs(service, key))
            common = r if common is None else common & r
        return [fn(run) for run in sorted(common or [])]

    services = []
    for service, _ in results:
        if service not in ("nginx", "bare", "ideal", "meta") and service not in services:
            services.append(service)
    services.sort(key=lambda s: {"after": 0, "lookupd": 0, "before": 1}.get(s, 2))

    rows = []  # scenario, rps, p50, p99, comparison, ratio, goal, met

    def fmt(v, digits=0):
        if v is None:
            return "-"
        return f"{v:,.{digits}f}"

    def met(ok):
        return "-" if ok is None else ("yes" if ok else "NO")

    def add(scenario, rps=None, p50=None, p99=None, comparison="-", ratio=None,
            goal="-", ok=None, ratio_text=None):
        rows.append([scenario, fmt(rps), fmt(p50, 2), fmt(p99, 2), comparison,
                     ratio_text if ratio_text is not None else
                     ("-" if ratio is None else f"{ratio:.2f}x"),
                     goal, met(ok)])

    def tail(label, service, scenario, tag, with_goal=True):
        ratio = med_ratio(per_run(
            lambda r: runs(service, f"{scenario}.p99")[r] / runs(service, f"{scenario}.p50")[r],
            [(service, f"{scenario}.p50"), (service, f"{scenario}.p99")]))
        if not with_goal:
            add(f"  {label} tail{tag}", comparison="p99 / p50", ratio=ratio)
            return
        add(f"  {label} tail{tag}", comparison="p99 / p50", ratio=ratio,
            goal="<= 3.0x", ok=None if ratio is None else ratio <= 3.0)

    def cpu_us(service, key, run):
        """CPU time per request in microseconds, in one run; None if unknown."""
        seconds = runs(service, f"{key}.cpu_s").get(run)
        rps = runs(service, f"{key}.rps").get(run)
        duration = med("meta", "duration")
        if seconds is None or not rps or not duration:
            return None
        return seconds / (rps * duration) * 1e6

    def bare_us(key, run):
        rate = runs("bare", f"{key}.t2").get(run)
        cores = runs("bare", f"{key}.t2.cores").get(run)
        return None if not rate or cores is None else cores / rate * 1e6

    def cpu_row(label, names, figures):
        """A row of CPU time per request: figures(run) gives the service's
        figure, then one for each of the references `names`; the ratio is
        the references' sum over the service's (medians of the runs)."""
        per = [figures(run) for run in sorted(runs(service, "other.rps"))]
        per = [f for f in per if None not in f and f[0] > 0]
        if not per:
            return
        medians = [statistics.median(f[i] for f in per) for i in range(len(names) + 1)]
        add(f"  {label} CPU per request{tag}",
            comparison=f"{medians[0]:.0f} us; " +
            " + ".join(f"{name} {v:.0f}" for name, v in zip(names, medians[1:])),
            ratio=statistics.median(sum(f[1:]) / f[0] for f in per))

    def composed(key, run):
        """The composed limit 1/(1/F + 1/N) of one lookup row in one run."""
        return 1 / (1 / runs("bare", f"{key}.t2")[run] + 1 / runs("nginx", f"{key}.rps")[run])

    lookups = [("row1", "row 1"), ("row1000", "row 1,000"), ("row950", "row 950 (20 KB tip)")]
    multi = len(services) > 1

    # References: nginx and the bare loop.
    add("nginx: empty 200", med("nginx", "empty.rps"), med("nginx", "empty.p50"),
        med("nginx", "empty.p99"))
    tail("nginx empty 200", "nginx", "empty", "", with_goal=False)
    for key, label in lookups:
        size = med("meta", f"{key}.bytes")
        add(f"nginx: fixed reply as {label}, {fmt(size)} B", med("nginx", f"{key}.rps"),
            med("nginx", f"{key}.p50"), med("nginx", f"{key}.p99"))
    for key, label in lookups:
        for threads in (1, 2):
            cores = med("bare", f"{key}.t{threads}.cores")
            add(f"bare loop {label}, {threads} thread{'s' if threads > 1 else ''}",
                med("bare", f"{key}.t{threads}"),
                comparison="-" if cores is None else f"{cores:.2f} of {threads} cores busy")
    for key, label in lookups:
        limit = med_ratio(per_run(lambda r, key=key: composed(key, r),
                                  [("bare", f"{key}.t2"), ("nginx", f"{key}.rps")]))
        add(f"composed limit {label}", limit, comparison="1/(1/F + 1/N)")
    for key, label in lookups:
        keys = [("ideal", f"{key}.rps"), ("bare", f"{key}.t2"), ("nginx", f"{key}.rps")]
        ratio = med_ratio(per_run(
            lambda r, key=key: runs("ideal", f"{key}.rps")[r] / composed(key, r), keys))
        add(f"ideal server {label}", med("ideal", f"{key}.rps"), med("ideal", f"{key}.p50"),
            med("ideal", f"{key}.p99"), "vs the composed limit", ratio)
    add("ideal server: /other, one thread", med("ideal", "other.rps"),
        med("ideal", "other.p50"), med("ideal", "other.p99"))
    tail("ideal server /other", "ideal", "other", "", with_goal=False)
    for side in ("nginx", "ideal"):
        add(f"{'nginx: empty 200' if side == 'nginx' else 'ideal server: /other'}"
            " beside the mixed lookups", med(side, "beside_other.rps"),
            med(side, "beside_other.p50"), med(side, "beside_other.p99"),
            "the mixed load's reference")

    for service in services:
        tag = f" [{service}]" if multi else ""
        nginx_empty = med("nginx", "empty.rps")
        ratio = med_ratio(per_run(
            lambda r: runs(service, "other.rps")[r] / runs("nginx", "empty.rps")[r],
            [(service, "other.rps"), ("nginx", "empty.rps")]))
        add(f"/other{tag}", med(service, "other.rps"), med(service, "other.p50"),
            med(service, "other.p99"), f"nginx empty {fmt(nginx_empty)}", ratio,
            ">= 0.70x", None if ratio is None else ratio >= 0.7)
        ratio = med_ratio(per_run(
            lambda r: runs(service, "other.rps")[r] / runs("ideal", "other.rps")[r],
            [(service, "other.rps"), ("ideal", "other.rps")]))
        add(f"  /other vs the ideal server{tag}",
            comparison=f"ideal {fmt(med('ideal', 'other.rps'))}", ratio=ratio)
        tail("/other", service, "other", tag)
        cpu_row("/other", ["nginx"],
                lambda r: [cpu_us(service, "other", r), cpu_us("nginx", "empty", r)])
        for key, label in lookups:
            keys = [(service, f"{key}.rps"), ("bare", f"{key}.t2"), ("nginx", f"{key}.rps")]
            ratio = med_ratio(per_run(
                lambda r, key=key: runs(service, f"{key}.rps")[r] / composed(key, r), keys))
            limit = med_ratio(per_run(lambda r, key=key: composed(key, r), keys))
            add(f"lookup {label}{tag}", med(service, f"{key}.rps"), med(service, f"{key}.p50"),
                med(service, f"{key}.p99"), f"composed {fmt(limit)}", ratio, ">= 0.90x",
                None if ratio is None else ratio >= 0.9)
            ideal_keys = [(service, f"{key}.rps"), ("ideal", f"{key}.rps")]
            ratio = med_ratio(per_run(
                lambda r, key=key: runs(service, f"{key}.rps")[r] / runs("ideal", f"{key}.rps")[r],
                ideal_keys))
            add(f"  lookup {label} vs the ideal server{tag}",
                comparison=f"ideal {fmt(med('ideal', f'{key}.rps'))}", ratio=ratio,
                goal=">= 0.90x", ok=None if ratio is None else ratio >= 0.9)
            tail(f"lookup {label}", service, key, tag)
            cpu_row(f"lookup {label}", ["bare loop", "nginx"], lambda r, key=key: [
                cpu_us(service, key, r), bare_us(key, r), cpu_us("nginx", key, r)])
            cpu_row(f"lookup {label}", ["ideal server"], lambda r, key=key: [
                cpu_us(service, key, r), cpu_us("ideal", key, r)])
        p99 = med(service, "mixed_other.p99")
        add(f"mixed: /other, 32 conns{tag}", med(service, "mixed_other.rps"),
            med(service, "mixed_other.p50"), p99, "p99 vs 2 ms",
            ratio_text="-" if p99 is None else f"{p99 / 2:.2f}x", goal="p99 <= 2 ms",
            ok=None if p99 is None else p99 <= 2.0)
        ratio = med_ratio(per_run(
            lambda r: runs(service, "mixed_lookup.rps")[r] / runs(service, "row1000.rps")[r],
            [(service, "mixed_lookup.rps"), (service, "row1000.rps")]))
        add(f"mixed: lookup row 1,000, 32 conns{tag}", med(service, "mixed_lookup.rps"),
            med(service, "mixed_lookup.p50"), med(service, "mixed_lookup.p99"),
            f"alone {fmt(med(service, 'row1000.rps'))}", ratio, ">= 0.40x",
            None if ratio is None else ratio >= 0.4)

        def mb(key):
            v = med(service, key)
            return None if v is None else v / 1024

        def mem_row(label, key, limit_mb=64):
            v = mb(key)
            add(f"{label}{tag}", comparison=f"{fmt(v, 1)} MB RSS, "
                f"{fmt(med(service, key.replace('rss', 'threads')))} threads",
                goal=f"<= {limit_mb} MB", ok=None if v is None else v <= limit_mb)

        add(f"memory idle{tag}", comparison=f"{fmt(mb('idle.rss'), 1)} MB RSS, "
            f"{fmt(med(service, 'idle.threads'))} threads")
        mem_row("memory peak during wrk loads", "load.rss")
        ok_count = med(service, "burst.ok")
        burst_n = med("meta", "burst.n")
        add(f"{fmt(burst_n)} simultaneous lookups, replies/s{tag}",
            (ok_count / med(service, "burst.seconds")) if ok_count and med(service, "burst.seconds") else None,
            comparison=f"{fmt(ok_count)} full replies in {fmt(med(service, 'burst.seconds'), 2)} s",
            ok=None if ok_count is None or burst_n is None else ok_count == burst_n,
            goal="every reply")
        mem_row(f"  peak memory, {fmt(burst_n)} lookups", "burst.rss")
        settle, idle = mb("settle.rss"), mb("idle.rss")
        delta = None if settle is None or idle is None else settle - idle
        add(f"memory {fmt(med('meta', 'settle.seconds'))} s after the load{tag}",
            comparison=f"{fmt(settle, 1)} MB RSS, {fmt(med(service, 'settle.threads'))} threads, "
            f"+{fmt(delta, 1)} MB", goal="<= idle + 10 MB",
            ok=None if delta is None else delta <= 10)
        latency = med(service, "longscan.median_ms")
        add(f"long scans: row-1 lookup{tag}", p50=latency,
            comparison=f"max {fmt(med(service, 'longscan.max_ms'), 1)} ms, "
            f"{fmt(med(service, 'longscan.in_flight'))}/8 scans in flight",
            goal="median <= 50 ms", ok=None if latency is None else latency <= 50)

    # Pinned apart: each server on a core of its own, wrk -t1 on another.
    # References for the tail goals, measured without wrk's wait for a core.
    if med("nginx", "pinned_empty.rps") is not None:
        add("pinned: nginx empty 200, one worker", med("nginx", "pinned_empty.rps"),
            med("nginx", "pinned_empty.p50"), med("nginx", "pinned_empty.p99"))
        tail("pinned: nginx empty 200", "nginx", "pinned_empty", "", with_goal=False)
        add("pinned: ideal server /other", med("ideal", "pinned_other.rps"),
            med("ideal", "pinned_other.p50"), med("ideal", "pinned_other.p99"))
        tail("pinned: ideal server /other", "ideal", "pinned_other", "", with_goal=False)
        for service in services:
            tag = f" [{service}]" if multi else ""
            add(f"pinned: /other{tag}", med(service, "pinned_other.rps"),
                med(service, "pinned_other.p50"), med(service, "pinned_other.p99"))
            tail("pinned: /other", service, "pinned_other", tag, with_goal=False)
        for service in services:
            tag = f" [{service}]" if multi else ""
            add(f"pinned: mixed /other, 32 conns{tag}", med(service, "pinned_mixed_other.rps"),
                med(service, "pinned_mixed_other.p50"), med(service, "pinned_mixed_other.p99"),
                f"lookups {fmt(med(service, 'pinned_mixed_lookup.rps'))}/s")
        add("pinned: ideal server /other beside the mixed lookups",
            med("ideal", "pinned_mixed_other.rps"), med("ideal", "pinned_mixed_other.p50"),
            med("ideal", "pinned_mixed_other.p99"), "the mixed load's reference")

    header = ["scenario", "req/s", "p50 ms", "p99 ms", "comparison", "ratio", "goal", "met?"]
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    right = {1, 2, 3, 5}

    def line(cells):
        return " | ".join(c.rjust(w) if i in right else c.ljust(w)
                          for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    print(line(header))
    print("-|-".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
    errors = sorted(f"{service} {key[:-len('.errors')]} (run {run}: {int(value)})"
                    for (service, key), by_run in results.items() if key.endswith(".errors")
                    for run, value in by_run.items() if value)
    if errors:
        print("\nwrk counted socket errors or non-2xx replies in: " + ", ".join(errors))


COMMANDS = {"sample": cmd_sample, "status": cmd_status, "wrk": cmd_wrk, "burst": cmd_burst,
            "longscan": cmd_longscan, "table": cmd_table}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        sys.exit(__doc__)
    COMMANDS[sys.argv[1]](*sys.argv[2:])
