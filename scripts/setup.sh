#!/usr/bin/env bash
# Installs the Debian packages that building and testing tervane need.
# Idempotent and quiet when everything is present; run as root (or with sudo
# available) on Debian 12.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake make ninja-build pkg-config
  libgtest-dev libbenchmark-dev
  libyaml-dev libutf8proc-dev
  socat python3-pymodbus mbpoll libmodbus-dev
  valgrind
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
