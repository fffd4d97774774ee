"""The Debian package, installed in a Debian root and booted under a real
systemd (systemd-nspawn): lookupd.service and two instances of the
template start and answer lookups exactly, come back after a SIGKILL,
stop within seconds, log whole lines to the journal, start threads and
raise their descriptor limit inside the sandbox, read tips anywhere but
in home directories and /tmp, and stay at an exposure of 2.0 or less in
`systemd-analyze security`. The guide's drop-ins that widen the sandbox
(a port below 1024, tips in a home directory) work as written. Then
`apt-get remove` and `purge` do what the guide says.

    boot_test.py BUILD_DIR SOURCE_DIR

Needs root and namespaces; exits 77 (skipped) with the reason where the
machine has neither. The debootstrapped root is cached (bootroot.py) in
$LOOKUPD_BOOT_CACHE, /var/cache/lookupd-boot-test unless set: the first
run takes minutes, later ones well under a minute.
"""

import base64
import glob
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "python"))
import bootroot  # noqa: E402
import lookupload  # noqa: E402
from lookupload import Failure  # noqa: E402

SKIPPED = 77
UNITS = {"lookupd.service": 10000, "lookupd@10001.service": 10001, "lookupd@10002.service": 10002}
# This instance starts with a soft descriptor limit below its hard one.
LOW_SOFT_LIMIT_UNIT = "lookupd@10002.service"
WORKDIR = "/var/lib/lookupd"
DATABASE = WORKDIR + "/sqlite-test/data.db"
MAX_EXPOSURE = 2.0
STOP_SECONDS = 5.0
RESTART_LIMIT = 15.0  # seconds; the units restart after 1 s
# Rows after the sample ones: a missing guid then scans long enough (tens
# of milliseconds) that concurrent lookups make the pool start threads.
FILLER_ROWS = 100000

TIP = "Tips live where the operator puts them.\n"
# Where a tip file is, and whether the sandboxed service reads it. Each is
# readable by the service's user outside the sandbox (checked below).
TIP_PLACES = [
    ("/var/lib/lookupd/tips/plain.txt", True),
    ("/srv/lookupd-tips/plain.txt", True),
    ("/home/tipper/plain.txt", False),
    ("/tmp/plain.txt", False),
]

SAMPLE_LIN = (
    '{"id":1,"name":"Limitless Lin","guid":"6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161","enable":true,'
    '"tip_text":"Welcome back","tip_data":"SGVsbG8gYWdhaW4uIFlvdXIgYWNjb3VudCBuZXZlciBleHBpcmVzLgo=",'
    '"tip_format":"text","coffee":2.5,"wechat":"lin-wx","remain_time":99999999999}')
SAMPLE_NOA = (
    '{"id":4,"name":"No Tip Noa","guid":"2b3c4d5e-6f70-4819-8a2b-3c4d5e6f7081","enable":true,'
    '"tip_text":"No tip file","tip_data":"bm9maWxl","tip_format":"text","coffee":1e+21,'
    '"wechat":"noa-wx","remain_time":99999999999}')
LOOKUP_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d %s 查询数据"
START_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Listen On Port:\d+ pwd:/var/lib/lookupd"
NO_FILE_LINE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (%s) no file" % "|".join(
    re.escape(path) for path in ["sqlite-test/tips/missing.txt"]
    + [path for path, readable in TIP_PLACES if not readable])


def tip_guid(index):
    return "tip-place-%d" % index


def tip_rows_sql():
    rows = ["(%d, 'Tip %d', '%s', 1, 1700000000, 0, 'Read me', '%s', 'text', 2.5, 'tip-wx')"
            % (100 + i, i, tip_guid(i), path) for i, (path, _) in enumerate(TIP_PLACES)]
    return "INSERT INTO account VALUES\n  %s;\n" % ",\n  ".join(rows)


def tip_reply(index, readable):
    data = base64.b64encode(TIP.encode() if readable else b"nofile").decode()
    return ('{"id":%d,"name":"Tip %d","guid":"%s","enable":true,"tip_text":"Read me",'
            '"tip_data":"%s","tip_format":"text","coffee":2.5,"wechat":"tip-wx",'
            '"remain_time":99999999999}' % (100 + index, index, tip_guid(index), data))


FILLER_SQL = (
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d)\n"
    "INSERT INTO account SELECT 1000 + i, 'Filler', 'filler-' || i, 1, 0, 0, '', '', 'text', 0, ''"
    " FROM n;\n" % FILLER_ROWS)


def lookups():
    """(target, body) pairs: every reply is 200, with the body as given."""
    cases = [("/id=6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161", SAMPLE_LIN),
             ("/id=2b3c4d5e-6f70-4819-8a2b-3c4d5e6f7081", SAMPLE_NOA),
             ("/id=no-such-guid", "")]
    cases += [("/id=" + tip_guid(i), tip_reply(i, readable))
              for i, (_, readable) in enumerate(TIP_PLACES)]
    return cases


def expected_reply(body):
    """The reply's bytes, with its Date value left as DATE."""
    head = "HTTP/1.1 200 OK\r\nDate: DATE\r\nContent-Length: %d\r\n" % len(body.encode())
    if body:
        head += "Content-Type: text/plain; charset=utf-8\r\n"
    return (head + "Connection: close\r\n\r\n").encode() + body.encode()


DATE = re.compile(rb"\r\nDate: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT\r\n")


def fetch(port, target, timeout=10.0):
    """The whole reply to a GET of `target`, read until the service closes
    the connection, with its Date value replaced by DATE when well formed."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: lookupd\r\nConnection: close\r\n\r\n"
                  % target.encode())
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return DATE.sub(b"\r\nDate: DATE\r\n", reply, count=1)


class Checks:
    """Collects failed checks, so that one run reports all of them."""

    def __init__(self):
        self.failures = []

    def expect(self, condition, message):
        if not condition:
            print("FAIL: %s" % message, flush=True)
            self.failures.append(message)
        return condition


def systemctl_show(box, unit, prop):
    return box.run(["systemctl", "show", "-p", prop, "--value", unit]).stdout.strip()


def main_pid(box, unit):
    return int(systemctl_show(box, unit, "MainPID"))


def is_active(box, unit):
    return box.run(["systemctl", "is-active", unit], check=False).stdout.strip()


def proc_field(box, pid, path, pattern):
    text = box.run(["cat", "/proc/%d/%s" % (pid, path)]).stdout
    match = re.search(pattern, text, re.M)
    return match.groups() if match else None


def service_lines(box, unit):
    """The lines the service's processes wrote to the journal."""
    return box.run(["journalctl", "--no-pager", "-o", "cat", "_SYSTEMD_UNIT=" + unit]).stdout \
        .splitlines()


def package(build, scratch):
    out = os.path.join(scratch, "out")
    made = subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                           "-B", out], capture_output=True, text=True, timeout=300)
    debs = glob.glob(os.path.join(out, "*.deb"))
    if made.returncode != 0 or len(debs) != 1:
        raise Failure("cpack -G DEB: %s%s" % (made.stdout, made.stderr))
    return debs[0]


def install(root, deb):
    """Installs the package as an operator would, and enables the units."""
    shutil.copy(deb, os.path.join(root, "var/tmp/lookupd.deb"))
    for command in (["dpkg", "-i", "/var/tmp/lookupd.deb"],
                    ["systemctl", "enable"] + list(UNITS)):
        done = subprocess.run(["chroot", root] + command, capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0:
            raise Failure("chroot %s: %s" % (" ".join(command), done.stdout + done.stderr))
    dropin = os.path.join(root, "etc/systemd/system", LOW_SOFT_LIMIT_UNIT + ".d")
    os.makedirs(dropin)
    with open(os.path.join(dropin, "nofile.conf"), "w") as f:
        f.write("[Service]\nLimitNOFILE=1024:65536\n")


def load_data(box, source):
    """The sample database with the tip rows and the filler rows, loaded the
    way the guide says, the sample tips, and a tip file in each place."""
    shutil.copytree(os.path.join(source, "sqlite-test", "tips"),
                    os.path.join(box.root, "var/lib/lookupd/sqlite-test/tips"))
    with open(os.path.join(source, "sqlite-test", "data.sql")) as f:
        sql = f.read() + tip_rows_sql() + FILLER_SQL
    box.run(["chown", "-R", "lookupd:lookupd", WORKDIR + "/sqlite-test/tips"])
    box.run(["runuser", "-u", "lookupd", "--", "sqlite3", DATABASE], input=sql)
    for path, _ in TIP_PLACES:
        box.run(["sh", "-c", 'mkdir -p "$(dirname "$1")" && cat >"$1" && chmod 644 "$1"', "sh",
                 path], input=TIP)
        box.run(["runuser", "-u", "lookupd", "--", "cat", path])  # fails the run if not


def check_units_serve(box, checks):
    for unit, port in UNITS.items():
        checks.expect(is_active(box, unit) == "active", "%s is %s" % (unit, is_active(box, unit)))
        lookupload.wait_for(lambda: lookupload.accepts(port), "%s accepting" % unit)
        for target, body in lookups():
            reply = fetch(port, target)
            checks.expect(reply == expected_reply(body),
                          "%s, GET %s: %r, not %r" % (unit, target, reply, expected_reply(body)))


def check_exposure(box, checks):
    for unit in ("lookupd.service", "lookupd@10001.service"):
        report = box.run(["systemd-analyze", "security", "--no-pager", unit]).stdout
        match = re.search(r"Overall exposure level for %s: (\d+\.\d)" % re.escape(unit), report)
        exposure = float(match.group(1)) if match else None
        print("%s: exposure %s" % (unit, exposure), flush=True)
        exposed = "\n".join(line.strip() for line in report.splitlines() if "✗" in line)
        checks.expect(exposure is not None and exposure <= MAX_EXPOSURE,
                      "%s: exposure %s, above %.1f; what counts against it:\n%s"
                      % (unit, exposure, MAX_EXPOSURE, exposed or report))


def check_write_ahead_log(box, checks):
    """The file switched to WAL mode, as the guide tells programs that write
    it in place: the sandboxed units still answer (SQLite maps the log's
    index file into memory and locks it), then the file goes back."""
    for mode in ("wal", "delete"):
        done = box.run(["runuser", "-u", "lookupd", "--", "sqlite3", DATABASE,
                        "PRAGMA journal_mode=%s" % mode.upper()])
        checks.expect(done.stdout.strip() == mode, "journal mode %s: %r" % (mode, done.stdout))
        for unit, port in UNITS.items():
            for target, body in lookups():
                reply = fetch(port, target)
                checks.expect(reply == expected_reply(body), "%s, %s mode, GET %s: %r"
                              % (unit, mode, target, reply))


def check_descriptor_limit(box, checks):
    limits = proc_field(box, main_pid(box, LOW_SOFT_LIMIT_UNIT), "limits",
                        r"^Max open files\s+(\d+)\s+(\d+)")
    checks.expect(limits is not None and limits[0] == limits[1] and int(limits[0]) > 1024,
                  "%s started with a soft descriptor limit of 1024 and has %s (soft, hard)"
                  % (LOW_SOFT_LIMIT_UNIT, limits))


def check_load(box, checks):
    """Concurrent lookups of long missing guids: each scans every row, so
    the pool starts threads beyond those it had; each line reaches the
    journal whole, once."""
    unit, port = "lookupd@10001.service", 10001
    pid = main_pid(box, unit)

    def threads():
        return int(proc_field(box, pid, "status", r"^Threads:\s+(\d+)")[0])

    before = threads()
    guids = ["whole-%02d-%s" % (i, "x" * 8000) for i in range(16)]
    replies = [None] * len(guids)

    def ask(i):
        try:
            replies[i] = fetch(port, "/id=" + guids[i], timeout=60)
        except OSError as e:
            replies[i] = repr(e)

    clients = [threading.Thread(target=ask, args=(i,)) for i in range(len(guids))]
    for client in clients:
        client.start()
    most = before
    while any(client.is_alive() for client in clients):
        most = max(most, threads())
        time.sleep(0.02)
    most = max(most, threads())  # extra threads outlive the load for 30 s
    for client in clients:
        client.join()
    wrong = [i for i, reply in enumerate(replies) if reply != expected_reply("")]
    checks.expect(not wrong, "under load, lookups %s got %s" % (wrong, [replies[i] for i in wrong]))
    checks.expect(most > before, "%s ran %d threads before the load and no more during it"
                  % (unit, before))
    print("%s: %d threads before 16 long lookups, %d during them" % (unit, before, most),
          flush=True)

    def logged():
        lines = [line for line in service_lines(box, unit) if "whole-" in line]
        return all(sum(1 for line in lines if re.fullmatch(LOOKUP_LINE % guid, line)) == 1
                   for guid in guids) and len(lines) == len(guids)

    try:
        lookupload.wait_for(logged, "16 whole lookup lines in the journal")
    except Failure as e:
        lines = [line[:120] for line in service_lines(box, unit) if "whole-" in line]
        checks.expect(False, "%s; lines with whole- (cut at 120): %s" % (e, lines))


def check_restart(box, checks):
    for unit, port in UNITS.items():
        old = main_pid(box, unit)
        restarts = int(systemctl_show(box, unit, "NRestarts"))
        box.run(["sh", "-c", "kill -KILL %d" % old])
        try:
            lookupload.wait_for(lambda: main_pid(box, unit) not in (0, old)
                                and is_active(box, unit) == "active" and lookupload.accepts(port),
                                "%s back after SIGKILL" % unit, RESTART_LIMIT)
        except Failure as e:
            checks.expect(False, "%s: %s" % (e, systemctl_show(box, unit, "ActiveState")))
            continue
        checks.expect(int(systemctl_show(box, unit, "NRestarts")) == restarts + 1,
                      "%s: NRestarts did not go up by one" % unit)
        target, body = lookups()[0]
        checks.expect(fetch(port, target) == expected_reply(body),
                      "%s after its restart: %r" % (unit, fetch(port, target)))


def check_stop(box, checks):
    unit, port = "lookupd@10002.service", 10002
    started = time.monotonic()
    box.run(["systemctl", "stop", unit], timeout=120)
    took = time.monotonic() - started
    print("systemctl stop %s: %.2f s" % (unit, took), flush=True)
    checks.expect(took < STOP_SECONDS, "systemctl stop %s took %.1f s" % (unit, took))
    checks.expect(is_active(box, unit) == "inactive", "%s is %s after stop"
                  % (unit, is_active(box, unit)))
    checks.expect(not lookupload.accepts(port), "port %d still accepts after stop" % port)


def check_journal_lines(box, checks):
    """Every line each instance logged is a start line, a lookup line or
    one for a tip file it was not to read: nothing else refused in the
    sandbox, no panic."""
    for unit in UNITS:
        odd = [line[:200] for line in service_lines(box, unit)
               if not any(re.fullmatch(pattern, line)
                          for pattern in (START_LINE, LOOKUP_LINE % r"\S+", NO_FILE_LINE))]
        checks.expect(not odd, "%s logged: %s" % (unit, odd))


# The operators' guide's drop-ins that widen the sandbox, as written there.
LOW_PORT_DROPIN = """[Service]
AmbientCapabilities=CAP_NET_BIND_SERVICE
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
"""
HOME_TIPS_DROPIN = """[Service]
ProtectHome=tmpfs
BindReadOnlyPaths=/home/tipper
"""


def check_widened(box, checks):
    """A port below 1024 fails without the guide's drop-in and serves with
    it; the drop-in for tips in one home directory lets that one be read,
    and still not /tmp."""
    def dropin(unit, text):
        directory = os.path.join(box.root, "etc/systemd/system", unit + ".d")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "widen.conf"), "w") as f:
            f.write(text)

    dropin("lookupd@80.service", LOW_PORT_DROPIN)
    dropin("lookupd@10003.service", HOME_TIPS_DROPIN)
    box.run(["systemctl", "daemon-reload"])
    box.run(["systemctl", "start", "lookupd@81.service", "lookupd@80.service",
             "lookupd@10003.service"])
    for port in (80, 10003):
        lookupload.wait_for(lambda: lookupload.accepts(port), "lookupd@%d accepting" % port)
    home = [i for i, (path, _) in enumerate(TIP_PLACES) if path.startswith("/home/")][0]
    cases = [(80, lookups()[0]), (10003, ("/id=" + tip_guid(home), tip_reply(home, True)))]
    cases += [(10003, ("/id=" + tip_guid(i), tip_reply(i, False)))
              for i, (path, _) in enumerate(TIP_PLACES) if path.startswith("/tmp/")]
    for port, (target, body) in cases:
        reply = fetch(port, target)
        checks.expect(reply == expected_reply(body), "widened lookupd@%d, GET %s: %r, not %r"
                      % (port, target, reply, expected_reply(body)))
    denied = lambda: any(line.endswith(" Get Dir Err listen tcp :81: bind: permission denied")
                         for line in service_lines(box, "lookupd@81.service"))
    try:
        lookupload.wait_for(denied, "lookupd@81 refused its port")
    except Failure as e:
        checks.expect(False, "%s: %s" % (e, service_lines(box, "lookupd@81.service")))
    checks.expect(not lookupload.accepts(81), "lookupd@81 listens without the drop-in")
    box.run(["systemctl", "stop", "lookupd@81.service", "lookupd@80.service",
             "lookupd@10003.service"])


def lookupd_processes(box):
    """Processes running /usr/bin/lookupd in the container, seen from the
    host (the container may have no ps)."""
    container = os.readlink("/proc/%d/ns/pid" % box.init)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/ns/pid" % entry) != container:
                continue
            with open("/proc/%s/comm" % entry) as f:
                if f.read().strip() == "lookupd":
                    found.append(int(entry))
        except OSError:
            continue
    return found


def enable_links(root):
    found = []
    for directory, _, files in os.walk(os.path.join(root, "etc/systemd/system")):
        found += [name for name in files if re.fullmatch(r"lookupd(@.*)?\.service", name)
                  and os.path.islink(os.path.join(directory, name))]
    return sorted(found)


def check_remove_and_purge(box, deb, checks):
    root = box.root
    with open(os.path.join(root, DATABASE.lstrip("/")), "rb") as f:
        database = hashlib.sha256(f.read()).hexdigest()

    def kept(after):
        checks.expect(box.run(["getent", "passwd", "lookupd"], check=False).returncode == 0,
                      "the user lookupd is gone after %s" % after)
        try:
            with open(os.path.join(root, DATABASE.lstrip("/")), "rb") as f:
                same = hashlib.sha256(f.read()).hexdigest() == database
        except FileNotFoundError:
            same = False
        checks.expect(same, "the database changed or went away on %s" % after)

    apt = ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "-y", "-q"]
    box.run(apt + ["remove", "lookupd"], timeout=120)
    checks.expect(not lookupd_processes(box), "lookupd still runs after remove: %s"
                  % lookupd_processes(box))
    for unit, port in UNITS.items():
        checks.expect(not lookupload.accepts(port), "port %d accepts after remove" % port)
    checks.expect(not os.path.exists(os.path.join(root, "usr/bin/lookupd")),
                  "/usr/bin/lookupd is left after remove")
    kept("remove")

    box.run(apt + ["purge", "lookupd"], timeout=120)
    checks.expect(enable_links(root) == [], "links left after purge: %s" % enable_links(root))
    kept("purge")

    # A later install starts nothing, at once or at boot, and the database
    # that stayed serves again once an instance is started by hand.
    shutil.copy(deb, os.path.join(root, "var/tmp/lookupd.deb"))
    box.run(["dpkg", "-i", "/var/tmp/lookupd.deb"], timeout=120)
    checks.expect(enable_links(root) == [], "links after a new install: %s" % enable_links(root))
    checks.expect(not lookupd_processes(box), "a new install started lookupd")
    box.run(["systemctl", "start", "lookupd@10001.service"])
    lookupload.wait_for(lambda: lookupload.accepts(10001), "lookupd@10001 after reinstall")
    target, body = lookups()[0]
    checks.expect(fetch(10001, target) == expected_reply(body),
                  "after reinstall: %r" % fetch(10001, target))


def run(build, source, scratch):
    cache = os.environ.get("LOOKUPD_BOOT_CACHE", bootroot.DEFAULT_CACHE)
    cached = bootroot.cached_root(cache, os.path.join(scratch, "debootstrap.log"))
    deb = package(build, scratch)
    root = os.path.join(scratch, "root")
    subprocess.run(["cp", "-a", cached, root], check=True, timeout=300)
    install(root, deb)
    box = bootroot.Container(root, os.path.join(scratch, "console.log"))
    checks = Checks()
    try:
        started = time.monotonic()
        box.boot()
        print("booted in %.1f s" % (time.monotonic() - started), flush=True)
        box.enter_network()
        load_data(box, source)
        check_units_serve(box, checks)
        check_exposure(box, checks)
        check_write_ahead_log(box, checks)
        check_descriptor_limit(box, checks)
        check_load(box, checks)
        check_restart(box, checks)
        check_stop(box, checks)
        check_journal_lines(box, checks)
        check_widened(box, checks)
        check_remove_and_purge(box, deb, checks)
    finally:
        box.stop()
    if checks.failures:
        raise Failure("%d check(s) failed" % len(checks.failures))


def main():
    build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unable = bootroot.why_unable()
    if unable:
        print("SKIPPED: cannot boot the package here: %s" % unable)
        return SKIPPED
    missing = bootroot.missing_tools()
    if missing:
        print("FAIL: missing %s: install debootstrap and systemd-container "
              "(scripts/setup.sh does)" % ", ".join(missing))
        return 1
    started = time.monotonic()
    scratch = tempfile.mkdtemp(prefix="lookupd-boot-", dir="/var/tmp")
    try:
        run(build, source, scratch)
    except (Failure, subprocess.TimeoutExpired) as e:
        print("FAIL: %s" % e)
        return 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("the package boots: its units serve, restart, stop, log and stay sandboxed; "
          "remove and purge as documented (%.0f s)" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
