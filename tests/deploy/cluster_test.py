"""Two instances behind nginx, started by scripts/cluster.sh, keep every
lookup right while each of them in turn is killed and started again.

Four clients send lookups through nginx for at least 6 s. Meanwhile one
instance gets SIGKILL; once cluster.sh has started it again and nginx has
had a reply from it, the other one gets the same. Passes when no client
request failed, every body was exact, both instances answered requests
before the first kill and after the second restart (nginx's access log
names the instance that answered), and Ctrl-C (SIGINT) stops nginx and
both instances.
Before that, a few requests of different kinds get the same status and
body through nginx as from an instance directly.

    cluster_test.py BINARY SOURCE_DIR
"""

import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "python"))
import lookupload  # noqa: E402
import rawhttp  # noqa: E402
from lookupload import Failure  # noqa: E402

LOAD_SECONDS = 6.0
FIRST_KILL_AT = 1.0
LIMIT_SECONDS = 20.0  # the load stops by then whatever happens

LIN = (b'{"id":1,"name":"Limitless Lin","guid":"6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161",'
       b'"enable":true,"tip_text":"Welcome back",'
       b'"tip_data":"SGVsbG8gYWdhaW4uIFlvdXIgYWNjb3VudCBuZXZlciBleHBpcmVzLgo=",'
       b'"tip_format":"text","coffee":2.5,"wechat":"lin-wx","remain_time":99999999999}')
ELI = (b'{"id":3,"name":"Expired Eli","guid":"9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d",'
       b'"enable":false,"tip_text":"Please renew",'
       b'"tip_data":"WW91ciBhY2NvdW50IGVuZHMgc29vbjogcmVuZXcgaXQgdG8ga2VlcCBpdC4K",'
       b'"tip_format":"text","coffee":0,"wechat":"eli-wx","remain_time":0}')
NOA = (b'{"id":4,"name":"No Tip Noa","guid":"2b3c4d5e-6f70-4819-8a2b-3c4d5e6f7081",'
       b'"enable":true,"tip_text":"No tip file","tip_data":"bm9maWxl","tip_format":"text",'
       b'"coffee":1e+21,"wechat":"noa-wx","remain_time":99999999999}')
# Sent as they are, on a connection of their own, to nginx and to an instance.
RAW_REQUESTS = [
    b"GET /id=6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161 HTTP/1.1\r\nHost: a.example\r\n"
    b"Connection: close\r\n\r\n",
    b"GET /id=00000000-0000-0000-0000-000000000000 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    b"GET /other HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    b"HEAD /id=6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    b"POST /id=6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
    b"Content-Length: 3\r\n\r\nx=1",
    # HTTP/1.0 allows leaving out Host; nginx then asks in HTTP/1.1.
    b"GET /id=6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161 HTTP/1.0\r\n\r\n",
    # A redirect whose Location (the path escaped, 15,600 bytes) is far
    # longer than the request line.
    b"GET //" + "\u00e9".encode() * 2600 + b" HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
]

REQUESTS = [
    ("/id=6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161", lookupload.exact(LIN)),
    ("/id=9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d", lookupload.exact(ELI)),
    ("/id=2b3c4d5e-6f70-4819-8a2b-3c4d5e6f7081", lookupload.exact(NOA)),
]


def make_workdir(work, source):
    os.makedirs(os.path.join(work, "sqlite-test"))
    shutil.copytree(os.path.join(source, "sqlite-test", "tips"),
                    os.path.join(work, "sqlite-test", "tips"))
    with open(os.path.join(source, "sqlite-test", "data.sql")) as f:
        sql = f.read()
    db = sqlite3.connect(os.path.join(work, "sqlite-test", "data.db"))
    db.executescript(sql)
    db.close()


class Instance:
    """One instance as cluster.sh runs it: its pid file, and the lines of
    nginx's access log that it answered alone."""

    def __init__(self, run_dir, port):
        self.port = port
        self.pid_path = os.path.join(run_dir, "lookupd-%d.pid" % port)
        self.access_log = os.path.join(run_dir, "access.log")

    def pid(self):
        text = lookupload.read_text(self.pid_path).strip()
        return int(text) if text else None

    def served(self):
        """How many requests nginx has logged as answered by this instance,
        at the first try. nginx writes the line once the reply is through,
        and only then counts the instance as working again after a failure:
        an instance that logged the start of a lookup may still be out of
        nginx's rotation."""
        needle = " upstream=127.0.0.1:%d upstream_status=200 " % self.port
        return lookupload.read_text(self.access_log).count(needle)

    def wait_until_served_after(self, mark, what, limit):
        lookupload.wait_for(lambda: self.served() > mark,
                            "port %d serving %s" % (self.port, what), limit)

    def kill_and_wait_for_restart(self, limit):
        """SIGKILL, then waits until cluster.sh has started a new process and
        it accepts connections; returns the count of served requests then."""
        old = self.pid()
        os.kill(old, signal.SIGKILL)
        lookupload.wait_for(lambda: self.pid() not in (None, old),
                            "port %d started again" % self.port, limit)
        lookupload.wait_for(lambda: lookupload.accepts(self.port),
                            "port %d accepting again" % self.port, limit)
        # The killed process answers nothing more: every request counted
        # from here on was answered by the new one.
        return self.served()


class Cluster:
    """scripts/cluster.sh with two instances in `work`: nginx on self.port,
    the instances on self.port + 1 and + 2. Entering starts it and waits
    until it serves; leaving stops it if it still runs."""

    def __init__(self, binary, source, work):
        make_workdir(work, source)
        self.source = source
        self.work = work
        self.port = lookupload.free_ports(3)
        self.run_dir = os.path.join(work, "run")
        self.env = dict(os.environ, LOOKUPD_BINARY=binary, CLUSTER_DIR=self.run_dir)
        self.output_path = os.path.join(work, "cluster.out")
        self.process = None

    def __enter__(self):
        with open(self.output_path, "wb") as output:
            self.process = subprocess.Popen(
                ["bash", os.path.join(self.source, "scripts", "cluster.sh"), "2", str(self.port)],
                cwd=self.work, env=self.env, stdin=subprocess.DEVNULL, stdout=output, stderr=output)
        try:
            lookupload.wait_for(
                lambda: self.process.poll() is not None or "serving on" in self.output(),
                "cluster.sh serving")
            if self.process.poll() is not None:
                raise Failure("cluster.sh ended with %d" % self.process.returncode)
        except Failure as e:
            self.__exit__(None, None, None)
            raise self.explained(e)
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(lookupload.WAIT_LIMIT)

    def output(self):
        return lookupload.read_text(self.output_path)

    def explained(self, failure):
        """`failure` with what cluster.sh said and nginx's error log."""
        return Failure("%s\ncluster.sh said:\n%s\nnginx's error log:\n%s" % (
            failure, self.output(), lookupload.read_text(os.path.join(self.run_dir, "error.log"))))


def status_and_body(port, request):
    """The status and the body's bytes (the framing taken off: nginx chunks
    long bodies its own way)."""
    with socket.create_connection(("127.0.0.1", port), timeout=lookupload.WAIT_LIMIT) as s:
        s.sendall(request)
        reply = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            reply += data
    return reply.split(b"\r\n")[0].split(b" ")[1], rawhttp.body(reply)


def shortened(value, limit=300):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "... (%d characters)" % len(text)


def check_proxy_keeps_replies(proxy_port, instance_port):
    for request in RAW_REQUESTS:
        direct = status_and_body(instance_port, request)
        proxied = status_and_body(proxy_port, request)
        if proxied != direct:
            raise Failure("%s: %s through nginx, %s directly"
                          % (shortened(request), shortened(proxied), shortened(direct)))


def remaining(deadline):
    return max(0.1, deadline - time.monotonic())


def run(binary, source, work):
    with Cluster(binary, source, work) as cluster:
        port, run_dir = cluster.port, cluster.run_dir
        try:
            check_proxy_keeps_replies(port, port + 1)
            first, second = Instance(run_dir, port + 1), Instance(run_dir, port + 2)
            check_under_load(port, first, second, run_dir)
            check_ctrl_c(cluster.process, [first.pid(), second.pid(),
                                           int(lookupload.read_text(os.path.join(run_dir, "nginx.pid")))])
        except Failure as e:
            raise cluster.explained(e)


def check_under_load(port, first, second, run_dir):
    start = time.monotonic()
    deadline = start + LIMIT_SECONDS
    with lookupload.Clients(port, 4, REQUESTS, limit=LIMIT_SECONDS) as clients:
        before = first.served(), second.served()
        first.wait_until_served_after(before[0], "before the kills", remaining(deadline))
        second.wait_until_served_after(before[1], "before the kills", remaining(deadline))
        time.sleep(max(0.0, start + FIRST_KILL_AT - time.monotonic()))

        # The second kill waits until nginx has the first instance back:
        # with both out of its rotation, nginx would rightly answer 502.
        restarted = first.kill_and_wait_for_restart(remaining(deadline))
        first.wait_until_served_after(restarted, "after its restart", remaining(deadline))
        restarted = second.kill_and_wait_for_restart(remaining(deadline))
        second.wait_until_served_after(restarted, "after its restart", remaining(deadline))
        mark = first.served()
        first.wait_until_served_after(mark, "after both restarts", remaining(deadline))

        time.sleep(max(0.0, start + LOAD_SECONDS - time.monotonic()))
        tally = clients.stop()
    seconds = time.monotonic() - start

    access_log = lookupload.read_text(os.path.join(run_dir, "access.log")).splitlines()
    retried = sum(1 for line in access_log if ", 127.0.0.1:" in line)
    print("%.1f s of load: %s; nginx logged %d requests, %d of them retried on the other instance"
          % (seconds, tally.summary(), len(access_log), retried))
    if tally.failed or tally.wrong:
        raise Failure("clients saw failures: " + tally.summary())
    if tally.ok < 100:
        raise Failure("too few lookups to tell anything: " + tally.summary())


def check_ctrl_c(cluster, pids):
    cluster.send_signal(signal.SIGINT)
    try:
        code = cluster.wait(lookupload.WAIT_LIMIT)
    except subprocess.TimeoutExpired:
        raise Failure("cluster.sh did not end on SIGINT")
    if code != 0:
        raise Failure("cluster.sh ended with %d on SIGINT" % code)
    alive = [pid for pid in pids if _alive(pid)]
    if alive:
        raise Failure("still running after Ctrl-C: %s" % alive)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


if __name__ == "__main__":
    sys.exit(lookupload.main_in_scratch(
        run, "cluster: zero failed lookups through two restarts; Ctrl-C stopped everything"))
