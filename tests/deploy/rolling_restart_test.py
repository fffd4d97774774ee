"""The rolling-restart loop of deploy/README.md, run as written against two
instances behind nginx (scripts/cluster.sh) while four clients send lookups
through nginx: not one lookup may fail.

The loop is taken from the README's shell block that restarts
lookupd@$port, with two substitutions only: the access log is the one of
this run, and the ports are this run's instances. `systemctl restart
lookupd@PORT` is played by a shell function that does what systemd does
for the unit: SIGTERM to the running process, then return once a new
process has been started (cluster.sh starts it again, as Type=exec
returns once the new process runs).

    rolling_restart_test.py BINARY SOURCE_DIR
"""

import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "testing", "python"))
import cluster_test  # noqa: E402
import lookupload  # noqa: E402
from lookupload import Failure  # noqa: E402

LIMIT_SECONDS = 30.0

SYSTEMCTL = r'''
systemctl() {
  [ "$1" = restart ] || { echo "unexpected: systemctl $*" >&2; return 1; }
  local port=${2#lookupd@} old
  old=$(cat "$RUN_DIR/lookupd-$port.pid")
  kill -TERM "$old"
  while [ "$(cat "$RUN_DIR/lookupd-$port.pid")" = "$old" ]; do sleep 0.01; done
}
'''


def readme_loop(source):
    with open(os.path.join(source, "deploy", "README.md"), encoding="utf-8") as f:
        text = f.read()
    for block in re.findall(r"```sh\n(.*?)```", text, re.S):
        if "systemctl restart lookupd@$port" in block:
            return block
    raise Failure("no rolling-restart block in deploy/README.md")


def run(binary, source, work):
    loop = readme_loop(source)
    with cluster_test.Cluster(binary, source, work) as cluster:
        port, run_dir = cluster.port, cluster.run_dir
        loop = re.sub(r"^log=.*$", 'log="$RUN_DIR/access.log"', loop, count=1, flags=re.M)
        loop = re.sub(r"for port in [0-9 ]+;", "for port in %d %d;" % (port + 1, port + 2), loop)
        first = cluster_test.Instance(run_dir, port + 1)
        second = cluster_test.Instance(run_dir, port + 2)
        with lookupload.Clients(port, 4, cluster_test.REQUESTS, limit=LIMIT_SECONDS) as clients:
            lookupload.wait_for(lambda: first.served() > 0 and second.served() > 0,
                                "both instances serving before the restarts")
            started = time.monotonic()
            result = subprocess.run(["timeout", "20", "bash", "-c", SYSTEMCTL + loop],
                                    env=dict(cluster.env, RUN_DIR=run_dir),
                                    capture_output=True, text=True)
            loop_seconds = time.monotonic() - started
            time.sleep(3.5)  # nginx's fail_timeout and a second: any outage shows by then
            tally = clients.stop()
        if result.returncode != 0:
            raise Failure("the README loop ended with %d: %s" % (result.returncode, result.stderr))
        print("README loop took %.2f s; %s" % (loop_seconds, tally.summary()))
        if tally.failed or tally.wrong:
            raise Failure("clients saw failures during the README's rolling restart: "
                          + tally.summary())
        if tally.ok < 100:
            raise Failure("too few lookups to tell anything: " + tally.summary())


if __name__ == "__main__":
    sys.exit(lookupload.main_in_scratch(
        run, "rolling restart as the README says it: zero failed lookups"))
