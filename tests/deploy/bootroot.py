"""A Debian root to boot the package in, and the container that boots it.

The root is a minbase bookworm made by debootstrap, with systemd and what
the package and the operators' guide need. It is made once, from the
Debian mirror in this machine's own apt sources, and kept in a cache
directory named after its package list, so that a later run only copies
it (about a second). Each run boots its own copy with systemd-nspawn, in
a network namespace of its own: the instances' ports are the container's,
so no other test's ports can collide with them.

Every wait here is bounded, so a root or a container that does not come
up fails the test instead of hanging it.
"""

import ctypes
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "python"))
from lookupload import Failure  # noqa: E402

SUITE = "bookworm"
VARIANT = "minbase"
# systemd to boot, the package's dependencies, and sqlite3 to load the
# database as the guide does.
PACKAGES = ["systemd", "systemd-sysv", "dbus", "libsqlite3-0", "adduser", "sqlite3"]
DEFAULT_CACHE = "/var/cache/lookupd-boot-test"
DEBOOTSTRAP_LIMIT = 1800  # seconds; a cold run takes a few minutes
BOOT_LIMIT = 120  # seconds, for the container to finish starting up
STOP_LIMIT = 30  # seconds, for the container to shut down

# nspawn keeps its propagation directory under /run/systemd/nspawn and,
# when PID 1 is not systemd, cannot clean it: give it a tmpfs of its own
# in a mount namespace of its own. --keep-unit and --register=no keep it
# from asking the host's systemd (which may not run) for a scope.
NSPAWN = (
    'mkdir -p /run/systemd/nspawn && mount -t tmpfs tmpfs /run/systemd/nspawn && '
    'exec systemd-nspawn -D "$0" --register=no --keep-unit --private-network '
    '--console=read-only -b')


def why_unable():
    """Why this machine cannot boot a container, or None when it can."""
    if os.geteuid() != 0:
        return "debootstrap, chroot and systemd-nspawn need root"
    probe = subprocess.run(["unshare", "-m", "-n", "-p", "-u", "-i", "-f", "true"],
                           capture_output=True, text=True, timeout=30)
    if probe.returncode != 0:
        return "this machine cannot make namespaces (unshare: %s)" % probe.stderr.strip()
    return None


def missing_tools():
    return [tool for tool in ("debootstrap", "systemd-nspawn", "nsenter", "unshare", "chroot")
            if shutil.which(tool) is None]


def debian_mirror():
    """The Debian URI this machine's apt sources use for SUITE."""
    targets = subprocess.run(["apt-get", "indextargets", "--format", "$(REPO_URI) $(RELEASE)"],
                             capture_output=True, text=True, timeout=60)
    for line in targets.stdout.splitlines():
        fields = line.split()
        if len(fields) == 2 and fields[1] == SUITE:
            return fields[0]
    raise Failure("no %s source among this machine's apt sources:\n%s"
                  % (SUITE, targets.stdout + targets.stderr))


def cache_key():
    recipe = " ".join([SUITE, VARIANT] + sorted(PACKAGES))
    return hashlib.sha256(recipe.encode()).hexdigest()[:16]


def cached_root(cache_dir, log):
    """The path of the cached root, made first when the cache has none for
    today's package list. Roots made for other lists are removed. Safe to
    call from several runs at once: they take turns."""
    os.makedirs(cache_dir, exist_ok=True)
    key = cache_key()
    root = os.path.join(cache_dir, key)
    with open(os.path.join(cache_dir, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isdir(root):
            partial = root + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            command = ["debootstrap", "--variant=" + VARIANT, "--include=" + ",".join(PACKAGES),
                       SUITE, partial, debian_mirror()]
            print("making the root once: %s" % " ".join(command), flush=True)
            started = time.monotonic()
            with open(log, "w") as out:
                made = subprocess.run(command, stdout=out, stderr=subprocess.STDOUT,
                                      timeout=DEBOOTSTRAP_LIMIT)
            if made.returncode != 0:
                raise Failure("debootstrap exited with %d; the end of its log:\n%s"
                              % (made.returncode, tail(log)))
            with open(root + ".packages", "w") as listing:
                listing.write("%s %s %s\n" % (SUITE, VARIANT, " ".join(PACKAGES)))
            os.rename(partial, root)
            print("root made in %.0f s" % (time.monotonic() - started), flush=True)
        for name in os.listdir(cache_dir):
            if re.fullmatch(r"[0-9a-f]{16}(\.partial|\.packages)?", name) and \
                    not name.startswith(key):
                path = os.path.join(cache_dir, name)
                if os.path.isdir(path):
                    shutil.rmtree(path, ignore_errors=True)
                else:
                    os.remove(path)
    return root


def tail(path, lines=30):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except FileNotFoundError:
        return ""


class Container:
    """A copy of a root booted with systemd-nspawn. run() executes a
    command inside it, in all its namespaces; enter_network() moves the
    calling process into its network namespace, so that 127.0.0.1 is the
    container's loopback."""

    def __init__(self, root, log):
        self.root = root
        self.log = log
        self.nspawn = None
        self.init = None

    def boot(self):
        with open(self.log, "w") as out:
            self.nspawn = subprocess.Popen(["unshare", "-m", "sh", "-c", NSPAWN, self.root],
                                           stdin=subprocess.DEVNULL, stdout=out,
                                           stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + BOOT_LIMIT
        while self.init is None:
            if self.nspawn.poll() is not None or time.monotonic() > deadline:
                raise Failure("systemd-nspawn did not start the container; its output:\n%s"
                              % tail(self.log))
            self.init = self._find_init()
            time.sleep(0.05)
        # Wait until start-up is over (a failed unit of the container's own
        # makes it "degraded": the checks tell whether it was ours). Until
        # its systemd listens, systemctl finds it "offline", or nsenter
        # finds the container's namespaces still being made.
        state = ""
        while time.monotonic() < deadline:
            asked = self.run(["systemctl", "is-system-running", "--wait"], check=False,
                             timeout=BOOT_LIMIT)
            state = asked.stdout.strip()
            if state in ("running", "degraded"):
                return
            time.sleep(0.1)
        raise Failure("the container's systemd is %r after start-up (%s); the console:\n%s"
                      % (state, asked.stderr.strip(), tail(self.log)))

    def _find_init(self):
        """The container's PID 1 once it runs systemd: a child of nspawn in
        another PID namespace (nspawn's first child only prepares it)."""
        nspawn = self.nspawn.pid
        try:
            with open("/proc/%d/task/%d/children" % (nspawn, nspawn)) as f:
                children = [int(pid) for pid in f.read().split()]
            own = os.readlink("/proc/%d/ns/pid" % nspawn)
        except OSError:
            return None
        for pid in children:
            try:
                with open("/proc/%d/comm" % pid) as f:
                    if f.read().strip() == "systemd" and \
                            os.readlink("/proc/%d/ns/pid" % pid) != own:
                        return pid
            except OSError:
                continue
        return None

    def run(self, command, check=True, timeout=60, input=None):
        done = subprocess.run(["nsenter", "-t", str(self.init), "-a"] + command,
                              capture_output=True, text=True, timeout=timeout, input=input)
        if check and done.returncode != 0:
            raise Failure("in the container, %s exited with %d: %s"
                          % (" ".join(command), done.returncode, done.stdout + done.stderr))
        return done

    def enter_network(self):
        libc = ctypes.CDLL(None, use_errno=True)
        clone_newnet = 0x40000000
        with open("/proc/%d/ns/net" % self.init) as ns:
            if libc.setns(ns.fileno(), clone_newnet) != 0:
                raise Failure("setns into the container's network: %s"
                              % os.strerror(ctypes.get_errno()))

    def stop(self):
        """Shuts the container down (nspawn asks its systemd to power off
        on SIGTERM), or kills it when that takes too long."""
        if self.nspawn is None or self.nspawn.poll() is not None:
            return
        self.nspawn.send_signal(signal.SIGTERM)
        try:
            self.nspawn.wait(STOP_LIMIT)
        except subprocess.TimeoutExpired:
            if self.init is not None:
                os.kill(self.init, signal.SIGKILL)  # ends every process in the container
            self.nspawn.kill()
            self.nspawn.wait(STOP_LIMIT)


def main():
    """Makes the cached root ahead of the boot test (scripts/test.sh runs
    this while the builds compile). Where the machine cannot boot a
    container there is nothing to make; the test says why when it runs."""
    if why_unable() or missing_tools():
        return 0
    cache = os.environ.get("LOOKUPD_BOOT_CACHE", DEFAULT_CACHE)
    log = os.path.join(cache, "debootstrap.log")
    print("the boot test's root: %s" % cached_root(cache, log), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
