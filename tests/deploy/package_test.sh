#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it from
# outside: its file list, its dependencies, that the unpacked binary runs,
# that systemd accepts its units, and that an instance of the template,
# started the way its unit says, serves from the unit's working directory.
#   package_test.sh <build dir> <source dir>
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d)
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 \
  || { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; exit 1; }
debs=("$scratch"/out/*.deb)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
[[ ${#debs[@]} -eq 1 && $(basename "${debs[0]}") == "lookupd_${version}_amd64.deb" ]] \
  || fail "expected one lookupd_${version}_amd64.deb, got: ${debs[*]}"
deb=${debs[0]}

# Every entry with its mode and owner: nothing more, nothing less.
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/lookupd
drwxr-xr-x root/root ./usr/lib/
drwxr-xr-x root/root ./usr/lib/systemd/
drwxr-xr-x root/root ./usr/lib/systemd/system/
-rw-r--r-- root/root ./usr/lib/systemd/system/lookupd.service
-rw-r--r-- root/root ./usr/lib/systemd/system/lookupd@.service
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/lookupd/
-rw-r--r-- root/root ./usr/share/doc/lookupd/README.md
-rw-r--r-- root/root ./usr/share/doc/lookupd/nginx.conf
drwxr-xr-x root/root ./var/
drwxr-xr-x root/root ./var/lib/
drwxr-xr-x root/root ./var/lib/lookupd/
drwxr-xr-x root/root ./var/lib/lookupd/sqlite-test/"
contents=$(dpkg-deb --contents "$deb" | awk '{print $1, $2, $6}' | sort)
[[ $contents == "$(sort <<<"$expected")" ]] \
  || fail "package contents differ:"$'\n'"$(diff <(sort <<<"$expected") <(echo "$contents"))"

# The maintainer scripts make the user; dpkg-shlibdeps adds the libraries.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for package in adduser libc6 libsqlite3-0 libstdc++6; do
  grep -Fxq "$package" <<<"$names" || fail "Depends lacks $package: $depends"
done
# The operators' README needs sqlite3 for the database and nginx in front.
suggests=$(dpkg-deb -f "$deb" Suggests)
[[ $suggests == "sqlite3, nginx" ]] || fail "Suggests is '$suggests', not 'sqlite3, nginx'"
dpkg-deb --ctrl-tarfile "$deb" | tar -x -C "$scratch" ./postinst ./prerm ./postrm
for script in postinst prerm postrm; do
  [[ -x $scratch/$script ]] || fail "$script is not executable"
  sh -n "$scratch/$script" || fail "$script is not valid sh"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"
usage=$("$root/usr/bin/lookupd" -h 2>&1) || fail "lookupd -h exited with $?"
grep -q -- "-p" <<<"$usage" || fail "lookupd -h printed no usage: $usage"

# systemd-analyze reports problems on standard error but exits 0 for most
# of them, so any output fails. It resolves ExecStart= and the standard
# targets inside --root: give the unpacked root the machine's own units.
units=$root/usr/lib/systemd/system
mkdir -p "$root/etc/systemd/system"
cp -a /usr/lib/systemd/system/. "$root/etc/systemd/system/"
verify=$(systemd-analyze verify --root="$root" lookupd.service lookupd@10001.service 2>&1) \
  || fail "systemd-analyze verify exited with $?"
[[ -z $verify ]] || fail "systemd-analyze verify reported: $verify"

# Purging forgets instances enabled by hand, and nothing else.
wants=$root/etc/systemd/system/multi-user.target.wants
mkdir -p "$wants"
for unit in lookupd.service lookupd@10001.service other.service; do
  ln -sf "/usr/lib/systemd/system/$unit" "$wants/$unit"
done
DPKG_ROOT=$root sh "$scratch/postrm" purge || fail "postrm purge exited with $?"
left=
for unit in lookupd.service lookupd@10001.service other.service; do
  [[ -L $wants/$unit ]] && left+="$unit "
done
[[ $left == "other.service " ]] || fail "after postrm purge, enable links left: $left"
rm -f "$wants/other.service"

# The template: the instance name becomes the port, and the working
# directory holds sqlite-test/ where the service looks for the database.
setting() { sed -n "s/^$1=//p" "$units/lookupd@.service"; }
# A port below the range that port 0 and outgoing connections draw from, so
# that no test running beside this one takes it before the instance does.
port=$(PYTHONPATH="$source/testing/python" python3 -c 'import lookupload; print(lookupload.free_ports(1))')
read -r -a command <<<"$(setting ExecStart)"
command=("${command[@]//%i/$port}")
workdir=$root$(setting WorkingDirectory)
[[ -d $workdir/sqlite-test ]] || fail "no sqlite-test/ in the working directory $workdir"
sqlite3 "$workdir/sqlite-test/data.db" <"$source/sqlite-test/data.sql"
cp -r "$source/sqlite-test/tips" "$workdir/sqlite-test/"
(cd "$workdir" && exec "$root${command[0]}" "${command[@]:1}" 2>"$scratch/service.log") &
service_pid=$!
wanted='{"id":1,"name":"Limitless Lin","guid":"6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161","enable":true,"tip_text":"Welcome back","tip_data":"SGVsbG8gYWdhaW4uIFlvdXIgYWNjb3VudCBuZXZlciBleHBpcmVzLgo=","tip_format":"text","coffee":2.5,"wechat":"lin-wx","remain_time":99999999999}'
reply=
for _ in $(seq 100); do
  reply=$(curl -sS --max-time 2 "http://127.0.0.1:$port/id=6f1c2a9e-0b7d-4e51-9a3c-1d2e3f405161" 2>/dev/null) \
    && break
  sleep 0.05
done
[[ $reply == "$wanted" ]] \
  || fail "lookupd@$port answered '$reply'; its log: $(cat "$scratch/service.log")"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb"): contents, dependencies, -h, units and a template instance are right"
