#!/usr/bin/env bash
# Installs what building and testing need, when it is missing. Quick when
# everything is already there. With --fuzz, also clang and libFuzzer for
# scripts/fuzz.sh (the tests and CI do not need them).
set -euo pipefail

packages=(g++ cmake make libsqlite3-dev sqlite3 libboost1.81-dev libgtest-dev libbenchmark-dev curl)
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
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
fi
