#!/usr/bin/env bash
# Runs N instances of the service behind nginx on loopback, in the
# foreground, the way the template unit and deploy/nginx.conf do on a
# server:
#   cluster.sh N [PORT]
# nginx listens on 127.0.0.1:PORT (default 10000) and passes lookups to the
# instances on PORT+1 ... PORT+N. The instances run in the current directory,
# where they read sqlite-test/data.db, from build/lookupd (or
# $LOOKUPD_BINARY). An instance that dies is started again, as systemd's
# Restart=on-failure does; one that cannot listen ends the whole run.
# Ctrl-C or SIGTERM stops nginx and every instance, by their process ids.
#
# Logs (nginx's access.log names the instance that served each request,
# lookupd-PORT.log is each instance's standard error), the instances'
# current pids (lookupd-PORT.pid) and nginx's own files go to $CLUSTER_DIR,
# by default a new temporary directory that is kept for reading.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
count=${1:?usage: cluster.sh N [PORT]}
port=${2:-10000}
binary=${LOOKUPD_BINARY:-$root/build/lookupd}
log() { echo "cluster: $*" >&2; }
if ! [[ $count =~ ^[1-9][0-9]*$ && $port =~ ^[1-9][0-9]*$ ]] || ((port + count > 65535)); then
  echo "usage: cluster.sh N [PORT] (N >= 1, PORT+N <= 65535)" >&2
  exit 2
fi
[[ -x $binary ]] || { echo "no $binary: build it with scripts/build.sh build lookupd" >&2; exit 1; }
dir=${CLUSTER_DIR:-$(mktemp -d /tmp/lookupd-cluster.XXXXXX)}
[[ -f sqlite-test/data.db ]] \
  || log "no sqlite-test/data.db in $PWD: lookups will fail (scripts/make_sample_db.sh makes the sample one)"
mkdir -p "$dir/tmp"
# nginx's workers run as nobody when started by root; they need the temp paths.
chmod 755 "$dir" "$dir/tmp"

declare -A instance_port  # pid -> port
nginx_pid=

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits up to 5 s for `port` to accept connections while `pid` lives.
wait_until_serving() {
  local pid=$1 port=$2
  for _ in $(seq 250); do
    accepts "$port" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}

start_instance() {
  local instance=$1
  "$binary" -p "$instance" 2>>"$dir/lookupd-$instance.log" </dev/null &
  instance_port[$!]=$instance
  echo "$!" >"$dir/lookupd-$instance.pid"
}

stop_all() {
  trap '' INT TERM
  local pids=("${!instance_port[@]}")
  [[ -n $nginx_pid ]] && pids+=("$nginx_pid")
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null
  log "stopped"
}
trap 'exit 0' INT TERM
trap stop_all EXIT

# deploy/nginx.conf, with the instance list, the listening address and the
# access log made for this run.
awk -v port="$port" -v count="$count" -v dir="$dir" '
  /^[ \t]*server[ \t]+127\.0\.0\.1:[0-9]+/ {
    if (!listed) {
      parameters = $0
      sub(/^[ \t]*server[ \t]+[^ \t;]+/, "", parameters)
      for (i = 1; i <= count; i++) printf "    server 127.0.0.1:%d%s\n", port + i, parameters
      listed = 1
    }
    next
  }
  /^[ \t]*listen[ \t]/ { if (!listening) print "    listen 127.0.0.1:" port ";"; listening = 1; next }
  /^[ \t]*access_log[ \t]/ { sub(/access_log[ \t]+[^ \t;]+/, "access_log " dir "/access.log") }
  { print }
' "$root/deploy/nginx.conf" >"$dir/lookupd.conf"
cat >"$dir/nginx.conf" <<EOF
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log notice;
events { worker_connections 1024; }
http {
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    include $dir/lookupd.conf;
}
EOF

for ((i = 1; i <= count; i++)); do
  start_instance $((port + i))
done
for pid in "${!instance_port[@]}"; do
  wait_until_serving "$pid" "${instance_port[$pid]}" \
    || { log "lookupd on port ${instance_port[$pid]} did not start: see $dir/lookupd-${instance_port[$pid]}.log"; exit 1; }
done
# nginx is in /usr/sbin, which a user's PATH may leave out.
nginx=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
nginx_pid=$!
wait_until_serving "$nginx_pid" "$port" || { log "nginx did not start: see $dir/error.log"; exit 1; }
log "serving on http://127.0.0.1:$port/ with $count instances on ports $((port + 1))-$((port + count)); logs in $dir"

# Restarts instances that die; ends when nginx does.
while :; do
  ended=
  status=0
  wait -n -p ended || status=$?
  [[ -z $ended ]] && continue  # a signal arrived; its trap has run
  if [[ $ended == "$nginx_pid" ]]; then
    nginx_pid=
    log "nginx ended with status $status: see $dir/error.log"
    exit 1
  fi
  instance=${instance_port[$ended]}
  unset "instance_port[$ended]"
  if ((status == 1)); then
    log "lookupd on port $instance exited with 1 (cannot listen?): see $dir/lookupd-$instance.log"
    exit 1
  fi
  log "lookupd on port $instance ended with status $status; starting it again"
  start_instance "$instance"
done
