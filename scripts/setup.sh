#!/usr/bin/env bash
# Installs what building and testing need, when it is missing. Quick when
# everything is already there. With --fuzz, also clang and libFuzzer for
# scripts/fuzz.sh (the tests and CI do not need them).
set -euo pipefail

packages=(g++ cmake make libsqlite3-dev sqlite3 libboost1.81-dev libgtest-dev libbenchmark-dev curl)
# The deployment tests: building and unpacking the .deb (dpkg-dev for the
# library dependencies), checking the units (systemd-analyze), the proxy
# (nginx-light), the load clients and database writers (python3), and the
# capacity figures of deploy/README.md (wrk).
packages+=(dpkg-dev systemd nginx-light python3 wrk)
# The boot test of the package: a Debian root to install it in, booted
# under systemd-nspawn.
packages+=(debootstrap systemd-container)
if [[ ${1:-} == --fuzz ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  sudo_cmd=()
  [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  # Packaged services (nginx) must not start a system-wide instance here: the
  # tests start their own, on loopback. Debian asks policy-rc.d; add one that
  # refuses for the time of the install when the machine has none.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
