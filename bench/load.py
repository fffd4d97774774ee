#!/usr/bin/env python3
"""The load driver: lookupd over loopback under named scenarios, each
printing one table. Every process it starts is stopped by its PID; every
load is bounded in time.

    bench/load.py http [BINARY_OR_TREE] [--before BINARY_OR_TREE] [--duration S] [--runs R]
    bench/load.py capacity [BINARY...] [--rows LIST] [--index no,yes] [--bare] [--nginx]
    bench/load.py index-ratio [BINARY...] [--rounds R] [--seconds S]
    bench/load.py long-scans [BINARY] [--rounds R]
    bench/load.py idle [BINARY] [--connections N]
    bench/load.py scan-flood [BINARY...] [--rows N] [--clients C] [--seconds S]

`bench/load.py SCENARIO --help` lists every option; bench/README.md says
what each scenario measures and how to read its table, beside the current
one.
"""

import argparse
import multiprocessing
import os
import re
import resource
import select
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
sys.path.insert(0, os.path.join(ROOT, "testing", "python"))
import load_table  # noqa: E402
import lookupload  # noqa: E402
import procstats  # noqa: E402
import rawhttp  # noqa: E402
import updates  # noqa: E402



def say(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Processes, tools and binaries.

class Processes:
    """The processes this run started; stop() ends one by its PID (TERM, up
    to 5 s, then KILL), close() ends the rest."""

    def __init__(self):
        self.running = []

    def start(self, argv, **kwargs):
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        self.running.append(process)
        return process

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.running:
            self.running.remove(process)

    def close(self):
        for process in list(self.running):
            self.stop(process)


def need_tools():
    if not all(shutil.which(t) for t in ("wrk", "nginx", "gcc", "taskset")):
        subprocess.run([os.path.join(ROOT, "scripts", "setup.sh")], check=True)


def resolve(target):
    """The lookupd binary named by `target`: a binary, or a source tree whose
    Release build is made first."""
    if os.path.isdir(target):
        build = os.path.join(target, "build-release")
        say("building %s/lookupd (Release, -j2)" % build)
        subprocess.run(["cmake", "-S", target, "-B", build, "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build, "-j", "2", "--target", "lookupd"],
                       check=True, stdout=subprocess.DEVNULL)
        target = os.path.join(build, "lookupd")
    if not (os.path.isfile(target) and os.access(target, os.X_OK)):
        sys.exit("%s is neither an executable nor a source tree" % target)
    return os.path.abspath(target)


def build_c(scratch, name):
    """bench/NAME.c built with gcc -O2 into the scratch directory."""
    out = os.path.join(scratch, name)
    subprocess.run(["gcc", "-O2", "-std=c11", "-Wall", "-Wextra", "-o", out,
                    os.path.join(BENCH, name + ".c"), "-lsqlite3", "-lpthread"], check=True)
    return out


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or hard > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[1]


def wait_http(process, port, path="/", limit=15):
    """Until 127.0.0.1:port answers GET `path`, while `process` runs."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline and process.poll() is None:
        try:
            with rawhttp.connect(port, timeout=1) as sock:
                sock.sendall(rawhttp.request(path))
                if rawhttp.read_all([sock], time.monotonic() + 1, whole_reply=True)[0]:
                    return
        except OSError:
            pass
        time.sleep(0.1)
    sys.exit("nothing answered on port %d within %d s" % (port, limit))


def fetch(port, path):
    """The raw bytes of one reply on a kept-alive connection, as sent."""
    with rawhttp.connect(port) as sock:
        sock.sendall(rawhttp.request(path, close=False))
        raw = rawhttp.read_all([sock], time.monotonic() + 10, whole_reply=True)[0]
    if raw is None:
        sys.exit("no reply to %s on port %d" % (path, port))
    return raw[:rawhttp.reply_end(raw)]


# ---------------------------------------------------------------------------
# Measurements shared by the scenarios.

def wrk(url, threads, connections, seconds, cpus=None, background=False):
    """wrk --latency on `url`, bounded; with `background` the Popen, else
    its output."""
    argv = ["timeout", "-k", "5", str(seconds + 60)]
    if cpus:
        argv += ["taskset", "-c", cpus]
    argv += ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds,
             "--timeout", "10s", "--latency", url]
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return process if background else finish_wrk(process, url)


def finish_wrk(process, url):
    out = process.communicate()[0]
    if process.returncode != 0:
        sys.exit("wrk failed on %s: %s" % (url, out[-300:]))
    return out


def to_ms(text):
    for suffix, factor in (("us", 0.001), ("ms", 1.0), ("s", 1000.0), ("m", 60000.0)):
        if text.endswith(suffix):
            return float(text[:-len(suffix)]) * factor
    raise ValueError("no unit in latency %r" % text)


def parse_wrk(out):
    """(requests, req/s, p50 ms, p99 ms, socket errors and non-2xx replies)."""
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (int(re.search(r"(\d+) requests in", out).group(1)),
            float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            to_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)),
            to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)),
            errors + (int(non2xx.group(1)) if non2xx else 0))


def _sample_loop(pid, interval, peak, stop):
    while True:
        try:
            rss, threads = procstats.status(pid)
        except (OSError, TypeError):
            return
        peak[0] = max(peak[0], rss or 0)
        peak[1] = max(peak[1], threads or 0)
        if stop.wait(interval):
            return


class Sampler:
    """The peak VmRSS and thread count of `pid`, read every `interval` s by
    a process of its own while the block runs."""

    def __init__(self, pid, interval):
        self.peak = multiprocessing.Array("l", 2)
        self.stop = multiprocessing.Event()
        self.process = multiprocessing.Process(target=_sample_loop,
                                               args=(pid, interval, self.peak, self.stop))

    def __enter__(self):
        self.process.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.process.join(10)
        self.rss, self.threads = self.peak[0], self.peak[1]


def bare(program, work, guid, threads, seconds, cpus=None):
    """The bare loop's lookups/s and the cores it kept busy."""
    argv = (["taskset", "-c", cpus] if cpus else []) + [program, work, guid, str(threads),
                                                        str(seconds)]
    out = subprocess.run(argv, capture_output=True, text=True, timeout=seconds + 60)
    match = re.search(r"lookups_per_s (\S+) .* cores (\S+)", out.stdout)
    if out.returncode != 0 or not match:
        sys.exit("the bare loop failed: %s" % (out.stdout + out.stderr).strip()[:200])
    return float(match.group(1)), float(match.group(2))


def long_scans(port, slow, fast, rounds, slow_conns=8, timeout=120):
    """Per round `slow_conns` lookups of `slow` in flight, then one of `fast`
    on a new connection, timed from connect to its whole reply. Returns
    (median ms, max ms, the fewest scans still unanswered when it was in)."""
    latencies, in_flight = [], []
    for _ in range(rounds):
        deadline = time.monotonic() + timeout
        slow_socks = []
        try:
            for _ in range(slow_conns):
                slow_socks.append(rawhttp.connect(port))
                slow_socks[-1].sendall(rawhttp.request(slow))
            time.sleep(0.02)  # let the scans start
            start = time.monotonic()
            with rawhttp.connect(port) as fast_sock:
                fast_sock.sendall(rawhttp.request(fast))
                reply = rawhttp.read_all([fast_sock], deadline)[0]
            latencies.append((time.monotonic() - start) * 1000)
            in_flight.append(slow_conns - len(select.select(slow_socks, [], [], 0)[0]))
            if not rawhttp.is_full_reply(reply):
                sys.exit("long scans: the fast lookup got no full reply")
            if not all(rawhttp.is_full_reply(r) for r in rawhttp.read_all(slow_socks, deadline)):
                sys.exit("long scans: a scan got no full reply in time")
        finally:
            for s in slow_socks:
                s.close()
    latencies.sort()
    n = len(latencies)
    median = (latencies[n // 2] + latencies[(n - 1) // 2]) / 2
    return median, latencies[-1], min(in_flight)


def burst(port, path, count, timeout=120):
    """`count` connections each send one GET at once; (full replies, s)."""
    deadline = time.monotonic() + timeout
    socks = []
    try:
        for _ in range(count):
            socks.append(rawhttp.connect(port))
        start = time.monotonic()
        for s in socks:
            s.sendall(rawhttp.request(path))
        replies = rawhttp.read_all(socks, deadline)
        seconds = time.monotonic() - start
    finally:
        for s in socks:
            s.close()
    return sum(1 for r in replies if rawhttp.is_full_reply(r)), seconds


class Scratch:
    """A scratch directory under /dev/shm when writable (BENCH_DIR chooses
    another parent), removed at the end unless kept."""

    def __init__(self, keep=False):
        parent = os.environ.get("BENCH_DIR") or (
            "/dev/shm" if os.access("/dev/shm", os.W_OK) else None)
        self.path = tempfile.mkdtemp(prefix="lookupd-load.", dir=parent)
        os.chmod(self.path, 0o755)  # nginx workers may run as another user
        self.keep = keep

    def close(self):
        if self.keep:
            say("scratch kept: %s" % self.path)
        else:
            shutil.rmtree(self.path, ignore_errors=True)


def make_table(dir, rows, guid_form, tip_for):
    """sqlite-test/data.db in `dir`: `rows` limitless rows, guid
    guid_form % i, tip path tip_for(i)."""
    os.makedirs(os.path.join(dir, "sqlite-test"), exist_ok=True)
    os.makedirs(os.path.join(dir, "tips"), exist_ok=True)
    db = sqlite3.connect(os.path.join(dir, "sqlite-test", "data.db"), isolation_level=None)
    db.execute("PRAGMA journal_mode = OFF")
    db.execute("PRAGMA synchronous = OFF")
    db.execute("CREATE TABLE account(%s)" % updates.COLUMNS)
    db.execute("BEGIN")
    db.executemany("INSERT INTO account VALUES (?,?,?,1,1700000000,1900000000,?,?,'text',2.5,?)",
                   ((i, "Account %d" % i, guid_form % i, "tip %d" % i, tip_for(i), "wx-%d" % i)
                    for i in range(1, rows + 1)))
    db.execute("COMMIT")
    db.close()


def small_table(dir):
    """1,000 rows guid-000001..., a 1 KB tip each, 20 KB for row 950."""
    make_table(dir, 1000, "guid-%06d",
               lambda i: "tips/big.txt" if i == 950 else "tips/%06d.txt" % i)
    for i in range(1, 1001):
        with open(os.path.join(dir, "tips", "%06d.txt" % i), "wb") as f:
            f.write(os.urandom(1024))
    with open(os.path.join(dir, "tips", "big.txt"), "wb") as f:
        f.write(os.urandom(20480))


def big_table(dir):
    """1,000,000 rows guid-0000001..., one 1 KB tip for all."""
    make_table(dir, 1000000, "guid-%07d", lambda i: "tips/small.txt")
    with open(os.path.join(dir, "tips", "small.txt"), "wb") as f:
        f.write(os.urandom(1024))


def serve(procs, binary, dir, log=subprocess.DEVNULL):
    """lookupd in `dir` on a free port, once it answers; (Popen, port)."""
    port = lookupload.free_ports(1)
    process = procs.start([binary, "-p", str(port)], cwd=dir, stdout=subprocess.DEVNULL,
                          stderr=log)
    wait_http(process, port, "/other")
    return process, port


# ---------------------------------------------------------------------------
# http: the service beside nginx, the bare loop and the ideal server.

LOOKUPS = {"row1": "guid-000001", "row1000": "guid-001000", "row950": "guid-000950"}

NGINX_CONF = """worker_processes %(workers)d;
daemon off;
pid %(dir)s/%(name)s.pid;
error_log %(dir)s/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  etag off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_timeout 75s;
  keepalive_requests 100000000;
  open_file_cache max=64 inactive=600s;
  open_file_cache_valid 600s;
  types { }
  default_type "text/plain; charset=utf-8";
  %(temp_paths)s
  server {
    listen 127.0.0.1:%(port)d backlog=4096;
    location = /empty { return 200; }
    location /reply/ { alias %(dir)s/www/; }
  }
}
"""


def start_nginx(procs, dir, name, workers, cpus=None):
    """nginx serving the empty 200 and the replies in DIR/www; (Popen, port)."""
    build = subprocess.run(["nginx", "-V"], capture_output=True, text=True).stderr
    temp_paths = "client_body_temp_path %s/tmp/body;" % dir + "".join(
        " %s_temp_path %s/tmp/%s;" % (m, dir, m) for m in ("proxy", "fastcgi", "uwsgi", "scgi")
        if "--without-http_%s_module" % m not in build)
    port = lookupload.free_ports(1)
    conf = os.path.join(dir, name + ".conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF % dict(workers=workers, dir=dir, name=name, temp_paths=temp_paths,
                                  port=port))
    argv = (["taskset", "-c", cpus] if cpus else []) + [
        "nginx", "-p", dir, "-c", conf, "-e", os.path.join(dir, "error.log")]
    process = procs.start(argv)
    wait_http(process, port, "/empty")
    return process, port


def pin(cpus, pid):
    """Every thread of `pid`, and so those it starts later, on `cpus`."""
    subprocess.run(["taskset", "-a", "-p", "-c", cpus, str(pid)], check=True,
                   stdout=subprocess.DEVNULL)


def scenario_http(args):
    need_tools()
    own = sorted(os.sched_getaffinity(0))
    own_cpus = ",".join(map(str, own))
    server_cpu, wrk_cpu = str(own[0]), (str(own[1]) if len(own) > 1 else None)
    pinned = args.pinned and wrk_cpu is not None
    binaries = {"lookupd": resolve(args.binary or ROOT)}
    if args.before:
        binaries = {"after": binaries["lookupd"], "before": resolve(args.before)}
    services = list(binaries)
    results = {}

    def record(run, side, key, value):
        results.setdefault((side, key), {})[run] = float(value)

    load_at_start = " ".join(open("/proc/loadavg").read().split()[:3])
    procs, scratch = Processes(), Scratch(args.keep_scratch)
    log = open(args.service_log, "ab")
    try:
        work = scratch.path
        say("scratch: %s; building the bare loop and the ideal server" % work)
        bare_program, ideal_program = build_c(work, "bare_lookup"), build_c(work, "ideal_server")
        small, big = os.path.join(work, "small"), os.path.join(work, "big")
        say("creating the 1,000-row and the 1,000,000-row databases")
        small_table(small)
        big_table(big)

        proc, port = {}, {}
        for svc in services:
            proc[svc], port[svc] = serve(procs, binaries[svc], small, log)
            say("%s: %s on port %d, PID %d" % (svc, binaries[svc], port[svc], proc[svc].pid))
        first = services[0]
        www = os.path.join(work, "nginx", "www")
        os.makedirs(www)
        os.makedirs(os.path.join(work, "nginx", "tmp"))
        other_raw = fetch(port[first], "/other")
        if b"\r\ncontent-length: 0\r\n" not in other_raw.lower():
            sys.exit("/other did not answer with Content-Length: 0")
        raw = {}
        for key, guid in LOOKUPS.items():
            raw[key] = fetch(port[first], "/id=" + guid)
            body = rawhttp.body(raw[key])
            if b'"guid":"%s"' % guid.encode() not in body:
                sys.exit("the reply for %s is not its account" % guid)
            with open(os.path.join(www, key), "wb") as f:
                f.write(body)
            record(1, "meta", key + ".bytes", len(body))
            for svc in services[1:]:
                if rawhttp.body(fetch(port[svc], "/id=" + guid)) != body:
                    say("warning: %s answers %s differently" % (svc, guid))
        if b"transfer-encoding: chunked" not in raw["row950"].lower():
            say("warning: the row 950 reply was not sent chunked")
        peak = {}
        for svc in services:
            rss, threads = procstats.status(proc[svc].pid)
            record(1, svc, "idle.rss", rss)
            record(1, svc, "idle.threads", threads)
            peak[svc] = [0, 0]

        nginx_dir = os.path.join(work, "nginx")
        nginx, nginx_port = start_nginx(procs, nginx_dir, "nginx", 2)
        if b"\r\ncontent-length: 0\r\n" not in fetch(nginx_port, "/empty").lower():
            sys.exit("nginx's empty 200 has no Content-Length: 0")
        for key in LOOKUPS:
            if rawhttp.body(fetch(nginx_port, "/reply/" + key)) != rawhttp.body(raw[key]):
                sys.exit("nginx does not serve the %s reply" % key)
        if pinned:
            nginx1, nginx1_port = start_nginx(procs, nginx_dir, "nginx1", 1, server_cpu)

        # The ideal servers: one per lookup sending the service's whole reply
        # after the floor lookup, two threads; one for /other, one thread.
        ideal, ideal_port = {}, {}
        for key, guid, reply, threads in [(k, g, raw[k], 2) for k, g in LOOKUPS.items()] + [
                ("other", "-", other_raw, 1)]:
            reply_path = os.path.join(work, key + ".raw")
            with open(reply_path, "wb") as f:
                f.write(reply)
            ideal_port[key] = lookupload.free_ports(1)
            ideal[key] = procs.start([ideal_program, small, guid, reply_path,
                                      str(ideal_port[key]), str(threads)],
                                     stdout=subprocess.DEVNULL)
            wait_http(ideal[key], ideal_port[key])
            if fetch(ideal_port[key], "/") != reply:
                sys.exit("the ideal server does not send the %s reply" % key)

        def url(p, path):
            return "http://127.0.0.1:%d%s" % (p, path)

        def record_wrk(run, side, key, out, note=""):
            _, rps, p50, p99, errors = parse_wrk(out)
            for name, value in (("rps", rps), ("p50", p50), ("p99", p99), ("errors", errors)):
                record(run, side, "%s.%s" % (key, name), value)
            if errors:
                say("warning: %s %s run %d: %d socket errors or non-2xx replies"
                    % (side, key, run, errors))
            say("  %s %s: %.1f req/s, p50 %.3f ms, p99 %.3f ms%s" % (side, key, rps, p50, p99, note))

        def timed(run, side, key, pids, target, sample_pid=None):
            cpu = procstats.cpu_seconds(pids)
            if sample_pid:
                with Sampler(sample_pid, 0.05) as s:
                    out = wrk(target, 2, 64, args.duration, own_cpus)
                peak[side] = [max(peak[side][0], s.rss), max(peak[side][1], s.threads)]
                note = "; peak %d MB RSS, %d threads" % (s.rss // 1024, s.threads)
            else:
                out, note = wrk(target, 2, 64, args.duration, own_cpus), ""
            record(run, side, key + ".cpu_s", procstats.cpu_seconds(pids) - cpu)
            record_wrk(run, side, key, out, note)

        def interleave(run, key, path, nginx_key, nginx_path):
            sides = ["nginx"] + services + ["ideal"]
            for i in range(len(sides)):
                side = sides[(i + run) % len(sides)]
                if side == "nginx":
                    timed(run, "nginx", nginx_key, procstats.children(nginx.pid),
                          url(nginx_port, nginx_path))
                elif side == "ideal":
                    timed(run, "ideal", key, [ideal[key].pid], url(ideal_port[key], path))
                else:
                    timed(run, side, key, [proc[side].pid], url(port[side], path), proc[side].pid)

        def pair(lookup_url, other_url, cpus):
            """Two wrk -t1 -c32 at once: lookups and /other; their outputs."""
            a = wrk(lookup_url, 1, 32, args.duration, cpus, background=True)
            b = wrk(other_url, 1, 32, args.duration, cpus, background=True)
            return finish_wrk(a, lookup_url), finish_wrk(b, other_url)

        row1000 = "/id=" + LOOKUPS["row1000"]
        for run in range(1, args.runs + 1):
            say("run %d of %d" % (run, args.runs))
            for key, guid in LOOKUPS.items():
                for threads in (1, 2):
                    rate, cores = bare(bare_program, small, guid, threads, args.bare_seconds)
                    record(run, "bare", "%s.t%d" % (key, threads), rate)
                    record(run, "bare", "%s.t%d.cores" % (key, threads), cores)
                    say("  bare loop %s, %d thread(s): %.1f lookups/s, %.2f cores busy"
                        % (key, threads, rate, cores))
            interleave(run, "other", "/other", "empty", "/empty")
            for key, guid in LOOKUPS.items():
                interleave(run, key, "/id=" + guid, key, "/reply/" + key)
            for svc in services:
                with Sampler(proc[svc].pid, 0.05) as s:
                    lookup_out, other_out = pair(url(port[svc], row1000), url(port[svc], "/other"),
                                                 own_cpus)
                peak[svc] = [max(peak[svc][0], s.rss), max(peak[svc][1], s.threads)]
                record_wrk(run, svc, "mixed_lookup", lookup_out)
                record_wrk(run, svc, "mixed_other", other_out,
                           "; peak %d MB RSS, %d threads" % (s.rss // 1024, s.threads))
            # The mixed load's references: nginx, then the ideal server,
            # answers the empty 200s beside the first service's lookups.
            for side, other in (("nginx", url(nginx_port, "/empty")),
                                ("ideal", url(ideal_port["other"], "/other"))):
                record_wrk(run, side, "beside_other", pair(url(port[first], row1000), other,
                                                           own_cpus)[1])
            if pinned:
                # Every server thread on one core, wrk -t1 on the other: the
                # tails without wrk's own wait for a core.
                for pid in [proc[s].pid for s in services] + [ideal["other"].pid]:
                    pin(server_cpu, pid)
                sides = ["nginx"] + services + ["ideal"]
                for i in range(len(sides)):
                    side = sides[(i + run) % len(sides)]
                    target = {"nginx": url(nginx1_port, "/empty"),
                              "ideal": url(ideal_port["other"], "/other")}.get(
                                  side, url(port.get(side, 0), "/other"))
                    record_wrk(run, side, "pinned_empty" if side == "nginx" else "pinned_other",
                               wrk(target, 1, 64, args.duration, wrk_cpu))
                for svc in services:
                    lookup_out, other_out = pair(url(port[svc], row1000),
                                                 url(port[svc], "/other"), wrk_cpu)
                    record_wrk(run, svc, "pinned_mixed_lookup", lookup_out)
                    record_wrk(run, svc, "pinned_mixed_other", other_out)
                record_wrk(run, "ideal", "pinned_mixed_other",
                           pair(url(port[first], row1000), url(ideal_port["other"], "/other"),
                                wrk_cpu)[1])
                for pid in [proc[s].pid for s in services] + [ideal["other"].pid]:
                    pin(own_cpus, pid)
        for p in [nginx] + ([nginx1] if pinned else []) + list(ideal.values()):
            procs.stop(p)

        for svc in services:
            record(1, svc, "load.rss", peak[svc][0])
            record(1, svc, "load.threads", peak[svc][1])
        record(1, "meta", "duration", args.duration)
        record(1, "meta", "burst.n", args.burst)
        record(1, "meta", "settle.seconds", args.settle)
        # The burst's client needs more descriptors than the default; the
        # services started after it (the long scans) keep the default.
        default_fds = resource.getrlimit(resource.RLIMIT_NOFILE)
        raise_fd_limit()
        load_end = {}
        for svc in services:
            say("%s: %d simultaneous lookups of row 1,000" % (svc, args.burst))
            with Sampler(proc[svc].pid, 0.005) as s:
                ok, seconds = burst(port[svc], row1000, args.burst)
            load_end[svc] = time.monotonic()
            for key, value in (("ok", ok), ("seconds", seconds), ("rss", s.rss),
                               ("threads", s.threads)):
                record(1, svc, "burst." + key, value)
            say("  %d of %d full replies in %.3f s; peak %d MB RSS, %d threads"
                % (ok, args.burst, seconds, s.rss // 1024, s.threads))
        resource.setrlimit(resource.RLIMIT_NOFILE, default_fds)
        for svc in services:  # while the services above settle
            say("%s: long scans of 1,000,000 rows, %d rounds" % (svc, args.longscan_rounds))
            scan_proc, scan_port = serve(procs, binaries[svc], big, log)
            median, most, in_flight = long_scans(scan_port, "/id=guid-1000000", "/id=guid-0000001",
                                                 args.longscan_rounds)
            procs.stop(scan_proc)
            record(1, svc, "longscan.median_ms", median)
            record(1, svc, "longscan.max_ms", most)
            record(1, svc, "longscan.in_flight", in_flight)
            say("  row-1 lookup: median %.2f ms, max %.2f ms; at least %d of 8 scans still in"
                " flight" % (median, most, in_flight))
        for svc in services:
            time.sleep(max(0.0, load_end[svc] + args.settle - time.monotonic()))
            rss, threads = procstats.status(proc[svc].pid)
            record(1, svc, "settle.rss", rss)
            record(1, svc, "settle.threads", threads)

        print("\nlookupd HTTP load: wrk -t2 -c64 -d%ds, median of %d interleaved runs; %d cores;"
              " %s" % (args.duration, args.runs, os.cpu_count(),
                       time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
        for svc in services:
            print("  %s: %s" % (svc, binaries[svc]))
        print("  load average (1, 5, 15 min) at the start: %s; at the end: %s"
              % (load_at_start, " ".join(open("/proc/loadavg").read().split()[:3])))
        if pinned:
            print("  pinned: every server thread on CPU %s, wrk -t1 on CPU %s (nginx with one"
                  " worker)" % (server_cpu, wrk_cpu))
        print("  replies: row 1 %d B, row 1,000 %d B, row 950 %d B (chunked by lookupd)\n" % tuple(
            len(rawhttp.body(raw[k])) for k in ("row1", "row1000", "row950")))
        load_table.print_table(results)
    finally:
        procs.close()
        log.close()
        scratch.close()
    return 0


# ---------------------------------------------------------------------------
# capacity: lookups on one core by table size, index and target.

SERVICE_CPU, CLIENT_CPU = "0", "1"


def accounts_workdir(work, rows, index):
    """updates.make_workdir's table of `rows` rows in `work`, with the index
    on the guid that the operators' guide tells them to add when `index`."""
    updates.make_workdir(work, rows)
    if index:
        db = sqlite3.connect(os.path.join(work, updates.DB))
        db.execute("CREATE INDEX account_guid ON account(guid)")
        db.commit()
        db.close()


def lookups_on_one_core(port, guid, args, pids):
    """wrk on CLIENT_CPU against /id=guid: (lookups/s, CPU µs per lookup
    of `pids`, p50 ms, p99 ms, wrk's error line or "")."""
    target = "http://127.0.0.1:%d/id=%s" % (port, guid)
    cpu = procstats.cpu_seconds(pids)
    out = wrk(target, 1, args.connections, args.seconds, CLIENT_CPU)
    cpu = procstats.cpu_seconds(pids) - cpu
    requests, rate, p50, p99, _ = parse_wrk(out)
    errors = re.search(r"Non-2xx or 3xx responses: \d+|Socket errors: .*", out)
    return rate, 1e6 * cpu / max(requests, 1), p50, p99, errors.group(0) if errors else ""


def capacity_wrk(port, guid, args, pids):
    rate, cpu_us, p50, p99, errors = lookups_on_one_core(port, guid, args, pids)
    return "%9.1f %9.1f %8.2fms %8.2fms" % (rate, cpu_us, p50, p99) + ("  " + errors if errors else "")


def capacity_direct(procs, binary, work, guid, args):
    with open(os.path.join(work, "lookupd.log"), "ab") as log:
        process, port = serve(procs, binary, work, log)
    try:
        pin(SERVICE_CPU, process.pid)  # the service starts its threads early
        return capacity_wrk(port, guid, args, [process.pid])
    finally:
        procs.stop(process)


def capacity_nginx(procs, binary, work, guid, args):
    """The binary behind nginx (scripts/cluster.sh 1), both on CPU 0."""
    port = lookupload.free_ports(2)
    run, output_path = os.path.join(work, "run"), os.path.join(work, "cluster.out")
    env = dict(os.environ, LOOKUPD_BINARY=binary, CLUSTER_DIR=run)
    with open(output_path, "wb") as output:
        cluster = procs.start(["taskset", "-c", SERVICE_CPU, "bash",
                               os.path.join(ROOT, "scripts", "cluster.sh"), "1", str(port)],
                              cwd=work, env=env, stdout=output, stderr=output)
    try:
        lookupload.wait_for(lambda: "serving on" in lookupload.read_text(output_path),
                            "cluster.sh serving")
        master = int(lookupload.read_text(os.path.join(run, "nginx.pid")))
        instance = int(lookupload.read_text(os.path.join(run, "lookupd-%d.pid" % (port + 1))))
        return capacity_wrk(port, guid, args, [master, instance] + procstats.children(master))
    finally:
        procs.stop(cluster)


def scenario_capacity(args):
    need_tools()
    binaries = [resolve(b) for b in args.binaries or [os.path.join(ROOT, "build", "lookupd")]]
    procs = Processes()
    bare_dir = tempfile.mkdtemp(prefix="lookupd-bare.")
    try:
        bare_program = build_c(bare_dir, "bare_lookup") if args.bare else None
        print("service on CPU %s, wrk -t1 -c%d -d%ds on CPU %s; cpu us: the service's CPU time"
              " per lookup" % (SERVICE_CPU, args.connections, args.seconds, CLIENT_CPU))
        for i, binary in enumerate(binaries):
            print("binary %d: %s" % (i, binary))
        print("%8s %5s %7s %6s  %9s %9s %10s %10s" % ("rows", "index", "target", "binary",
                                                     "req/s", "cpu us", "p50", "p99"))
        for rows in (int(r) for r in args.rows.split(",")):
            for index in args.index.split(","):
                with lookupload.ScratchDir() as work:
                    accounts_workdir(work, rows, index == "yes")
                    for target in args.targets.split(","):
                        guid = {"first": updates.guid(1), "last": updates.guid(rows),
                                "missing": "no-such-guid"}[target]
                        for _ in range(args.rounds):
                            for i, binary in enumerate(binaries):
                                print("%8d %5s %7s %6s  %s" % (rows, index, target, i,
                                      capacity_direct(procs, binary, work, guid, args)), flush=True)
                                if args.nginx:
                                    print("%8d %5s %7s %6s  %s" % (
                                        rows, index, target, "%d+ngx" % i,
                                        capacity_nginx(procs, binary, work, guid, args)),
                                        flush=True)
                            if bare_program and target != "missing":
                                rate, cores = bare(bare_program, work, guid, 1, args.seconds,
                                                   SERVICE_CPU)
                                print("%8d %5s %7s %6s  %9.1f %9.1f" % (
                                    rows, index, target, "bare", rate, 1e6 * cores / rate),
                                    flush=True)
    finally:
        procs.close()
        shutil.rmtree(bare_dir, ignore_errors=True)
    return 0


def scenario_index_ratio(args):
    """Row 1 of 1,000 rows against the last row and a missing guid of
    1,000,000 rows with an index on the guid: one instance per table and
    binary, each pinned to CPU 0, the cases a few seconds apart in every
    round so that both sides of a ratio meet the machine in the same mood."""
    need_tools()
    binaries = [resolve(b) for b in args.binaries or [os.path.join(ROOT, "build", "lookupd")]]
    procs = Processes()
    small, big = Scratch(), Scratch()
    try:
        accounts_workdir(small.path, 1000, index=False)
        say("creating the 1,000,000-row database and its index")
        accounts_workdir(big.path, 1000000, index=True)
        instances = {}
        for binary in binaries:
            for name, work in (("small", small.path), ("big", big.path)):
                process, port = serve(procs, binary, work)
                pin(SERVICE_CPU, process.pid)
                instances[binary, name] = (process, port)
        cases = (("row 1 of 1,000", "small", updates.guid(1)),
                 ("last of 1,000,000", "big", updates.guid(1000000)),
                 ("missing", "big", "no-such-guid"))
        print("service on CPU %s, wrk -t1 -c%d -d%ds on CPU %s; ratio: lookups/s over those of"
              " row 1 of 1,000 in the same round" % (SERVICE_CPU, args.connections, args.seconds,
                                                    CLIENT_CPU))
        print("%5s %6s %-18s %9s %9s %6s" % ("round", "binary", "case", "req/s", "cpu us", "ratio"))
        ratios = {(binary, case[0]): [] for binary in binaries for case in cases[1:]}
        for round_ in range(args.rounds):
            for i, binary in enumerate(binaries):
                first_rate = None
                for label, name, guid in cases:
                    process, port = instances[binary, name]
                    rate, cpu_us, _, _, errors = lookups_on_one_core(port, guid, args, [process.pid])
                    first_rate = first_rate or rate
                    ratio = rate / first_rate
                    if label != cases[0][0]:
                        ratios[binary, label].append(ratio)
                    print("%5d %6d %-18s %9.1f %9.1f %6.3f%s" % (
                        round_ + 1, i, label, rate, cpu_us, ratio, "  " + errors if errors else ""),
                        flush=True)
        for i, binary in enumerate(binaries):
            for label, _, _ in cases[1:]:
                values = sorted(ratios[binary, label])
                print("binary %d (%s), %s: median ratio %.3f, lowest %.3f (goal: >= 0.7)" % (
                    i, binary, label, values[len(values) // 2], values[0]))
    finally:
        procs.close()
        small.close()
        big.close()
    return 0


# ---------------------------------------------------------------------------
# long-scans, idle and scan-flood.

def scenario_long_scans(args):
    binary = resolve(args.binary or os.path.join(ROOT, "build", "lookupd"))
    procs, scratch = Processes(), Scratch()
    try:
        say("creating the 1,000,000-row database")
        big_table(scratch.path)
        process, port = serve(procs, binary, scratch.path)
        median, most, in_flight = long_scans(port, "/id=guid-1000000", "/id=guid-0000001",
                                             args.rounds)
        alone = time.monotonic()
        with rawhttp.connect(port) as sock:
            sock.sendall(rawhttp.request("/id=guid-1000000"))
            rawhttp.read_all([sock], alone + 60)
        alone = (time.monotonic() - alone) * 1000
    finally:
        procs.close()
        scratch.close()
    print("%s: a row-1 lookup beside 8 scans of 1,000,000 rows, %d rounds" % (binary, args.rounds))
    print("median %.2f ms, max %.2f ms (goal: every round <= 50 ms); at least %d of 8 scans still"
          " in flight; one scan alone %.0f ms" % (median, most, in_flight, alone))
    return 0 if most <= 50 and in_flight == 8 else 2


def scenario_idle(args):
    binary = resolve(args.binary or os.path.join(ROOT, "build", "lookupd"))
    hard = raise_fd_limit()
    if hard < args.connections + 64:
        sys.exit("RLIMIT_NOFILE hard limit %d is below the %d needed"
                 % (hard, args.connections + 64))
    procs, scratch = Processes(), Scratch()
    socks = []
    try:
        small_table(scratch.path)
        process, port = serve(procs, binary, scratch.path)
        fetch(port, "/")  # the baseline holds what a first request sets up
        fetch(port, "/id=guid-000001")
        time.sleep(0.2)
        before = procstats.status(process.pid)
        start = time.monotonic()
        for _ in range(args.connections):
            socks.append(rawhttp.connect(port))
            socks[-1].sendall(rawhttp.request("/", close=False))
        replies = rawhttp.read_all(socks, start + 120, whole_reply=True)
        answered = sum(1 for r in replies if r and r.startswith(b"HTTP/1.1 200"))
        setup_ms = (time.monotonic() - start) * 1000
        time.sleep(0.5)
        lookup = time.monotonic()
        if not rawhttp.is_full_reply(fetch(port, "/id=guid-000001")):
            sys.exit("no lookup answered with the idle connections open")
        lookup = (time.monotonic() - lookup) * 1000
        held = procstats.status(process.pid)
        for s in socks:
            s.close()
        time.sleep(0.5)
        closed = procstats.status(process.pid)
    finally:
        for s in socks:
            s.close()
        procs.close()
        scratch.close()
    per_connection = (held[0] - before[0]) * 1024 / args.connections
    print("%s: %d keep-alive connections after one GET / each" % (binary, args.connections))
    print("%d answered and held open in %.0f ms; a lookup with them open: %.2f ms"
          % (answered, setup_ms, lookup))
    print("%-30s %9s %8s" % ("service", "VmRSS", "threads"))
    for label, (rss, threads) in (("before the connections", before), ("with them", held),
                                  ("after closing them", closed)):
        print("%-30s %6d kB %8d" % (label, rss, threads))
    print("difference per idle connection: %.0f bytes (goal: <= 10 KB)" % per_connection)
    return 0 if answered == args.connections and per_connection <= 10240 else 2


def scenario_scan_flood(args):
    need_tools()
    binaries = [resolve(b) for b in args.binaries or [ROOT]]
    procs = Processes()
    missing = "/id=" + updates.guid(args.rows + 1)
    with lookupload.ScratchDir() as work:
        updates.make_workdir(work, args.rows)
        print("%d clients for %d s asking for a guid missing from %d rows; memory again %d s"
              " after" % (args.clients, args.seconds, args.rows, args.settle))
        print("%-28s %8s %9s %8s %13s %9s %9s" % ("binary", "threads", "most MB", "replies",
                                                 "short lookup", "idle MB", "after MB"))
        for binary in binaries:
            with open(os.path.join(work, "lookupd.log"), "ab") as log:
                process, port = serve(procs, binary, work, log)
            try:
                idle_kb = procstats.status(process.pid)[0]
                with Sampler(process.pid, 0.5) as most:
                    client = wrk("http://127.0.0.1:%d%s" % (port, missing), 2, args.clients,
                                 args.seconds, background=True)
                    time.sleep(args.seconds / 2)
                    start = time.monotonic()
                    with rawhttp.connect(port, timeout=args.short_limit) as sock:
                        sock.sendall(rawhttp.request("/id=" + updates.guid(1)))
                        reply = rawhttp.read_all([sock], start + args.short_limit)[0]
                    short = time.monotonic() - start if reply is not None else None
                    replies = parse_wrk(finish_wrk(client, missing))[0]
                    time.sleep(args.settle)
                settled_kb = procstats.status(process.pid)[0]
            finally:
                procs.stop(process)
            print("%-28s %8d %9.1f %8d %13s %9.1f %9.1f" % (
                binary[-28:], most.threads, most.rss / 1024, replies,
                "%.3f s" % short if short is not None else "over %d s" % args.short_limit,
                idle_kb / 1024, settled_kb / 1024), flush=True)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="scenario", required=True)
    p = sub.add_parser("http")
    p.add_argument("binary", nargs="?")
    p.add_argument("--before")
    p.add_argument("--duration", type=int, default=10, choices=range(1, 121), metavar="1..120")
    p.add_argument("--runs", type=int, default=3, choices=range(1, 10), metavar="1..9")
    p.add_argument("--settle", type=int, default=60, choices=range(0, 601), metavar="0..600")
    p.add_argument("--bare-seconds", type=int, default=3, choices=range(1, 61), metavar="1..60")
    p.add_argument("--burst", type=int, default=1000, choices=range(1, 10001),
                   metavar="1..10000")
    p.add_argument("--longscan-rounds", type=int, default=5, choices=range(1, 22),
                   metavar="1..21")
    p.add_argument("--no-pinned", dest="pinned", action="store_false")
    p.add_argument("--keep-scratch", action="store_true")
    p.add_argument("--service-log", default="/dev/null")
    p = sub.add_parser("capacity")
    p.add_argument("binaries", nargs="*")
    p.add_argument("--rows", default="1000,100000,1000000")
    p.add_argument("--index", default="no,yes")
    p.add_argument("--targets", default="first,last,missing")
    p.add_argument("--seconds", type=int, default=5, choices=range(1, 121), metavar="1..120")
    p.add_argument("--connections", type=int, default=8)
    p.add_argument("--rounds", type=int, default=1, choices=range(1, 10), metavar="1..9")
    p.add_argument("--bare", action="store_true")
    p.add_argument("--nginx", action="store_true")
    p = sub.add_parser("index-ratio")
    p.add_argument("binaries", nargs="*")
    p.add_argument("--seconds", type=int, default=3, choices=range(1, 121), metavar="1..120")
    p.add_argument("--connections", type=int, default=8)
    p.add_argument("--rounds", type=int, default=5, choices=range(1, 22), metavar="1..21")
    p = sub.add_parser("long-scans")
    p.add_argument("binary", nargs="?")
    p.add_argument("--rounds", type=int, default=5, choices=range(1, 22), metavar="1..21")
    p = sub.add_parser("idle")
    p.add_argument("binary", nargs="?")
    p.add_argument("--connections", type=int, default=10000, choices=range(1, 30001),
                   metavar="1..30000")
    p = sub.add_parser("scan-flood")
    p.add_argument("binaries", nargs="*")
    p.add_argument("--rows", type=int, default=1000000)
    p.add_argument("--clients", type=int, default=300, choices=range(1, 5001), metavar="1..5000")
    p.add_argument("--seconds", type=int, default=15, choices=range(1, 301), metavar="1..300")
    p.add_argument("--settle", type=int, default=40, choices=range(0, 601), metavar="0..600")
    p.add_argument("--short-limit", type=int, default=120)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    return {"http": scenario_http, "capacity": scenario_capacity,
            "index-ratio": scenario_index_ratio, "long-scans": scenario_long_scans, "idle": scenario_idle,
            "scan-flood": scenario_scan_flood}[args.scenario](args)


if __name__ == "__main__":
    sys.exit(main())
