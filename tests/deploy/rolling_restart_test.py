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

import cluster_test
import lookupload
from lookupload import Failure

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
    cluster_test.make_workdir(work, source)
    port = lookupload.free_ports(3)
    run_dir = os.path.join(work, "run")
    loop = readme_loop(source)
    loop = re.sub(r"^log=.*$", 'log="$RUN_DIR/access.log"', loop, count=1, flags=re.M)
    loop = re.sub(r"for port in [0-9 ]+;", "for port in %d %d;" % (port + 1, port + 2), loop)
    env = dict(os.environ, LOOKUPD_BINARY=binary, CLUSTER_DIR=run_dir, RUN_DIR=run_dir)
    output_path = os.path.join(work, "cluster.out")
    with open(output_path, "wb") as output:
        cluster = subprocess.Popen(
            ["bash", os.path.join(source, "scripts", "cluster.sh"), "2", str(port)],
            cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=output, stderr=output)
    try:
        lookupload.wait_for(
            lambda: cluster.poll() is not None or "serving on" in lookupload.read_text(output_path),
            "cluster.sh serving")
        if cluster.poll() is not None:
            raise Failure("cluster.sh ended with %d" % cluster.returncode)
        first = cluster_test.Instance(run_dir, port + 1)
        second = cluster_test.Instance(run_dir, port + 2)
        with lookupload.Clients(port, 4, cluster_test.REQUESTS, limit=LIMIT_SECONDS) as clients:
            lookupload.wait_for(lambda: first.served() > 0 and second.served() > 0,
                                "both instances serving before the restarts")
            started = time.monotonic()
            result = subprocess.run(["timeout", "20", "bash", "-c", SYSTEMCTL + loop],
                                    env=env, capture_output=True, text=True)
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
    finally:
        if cluster.poll() is None:
            cluster.terminate()
            cluster.wait(lookupload.WAIT_LIMIT)


def main():
    binary, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with lookupload.ScratchDir() as work:
        try:
            run(binary, source, work)
        except Failure as e:
            print("FAIL: %s" % e)
            return 1
    print("rolling restart as the README says it: zero failed lookups")
    return 0


if __name__ == "__main__":
    sys.exit(main())
