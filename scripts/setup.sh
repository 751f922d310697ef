#!/usr/bin/env bash
# Installs the Debian packages that tervane's commands need, each named here:
# apt installs no recommended package (--no-install-recommends), so nothing
# comes in unless a package depends on it or this list names it.
# Idempotent and quiet when everything is present; run as root (or with sudo
# available) on Debian 12.
#
# usage: scripts/setup.sh [--hardening] [--benchmarks]
#   (none)        building, the tests (scripts/test.sh) and the demo
#                 (scripts/demo.sh)
#   --hardening   also what scripts/harden.sh, scripts/fuzz.sh and
#                 scripts/check-build-info.sh need
#   --benchmarks  also what the benchmark build (-DTERVANE_BENCHMARKS=ON) needs
set -euo pipefail

# The shell tools the scripts and tests run besides these (sh, bash, the
# coreutils, grep, sed, dpkg-query) come from packages that Debian marks
# Essential, present on every Debian system.
packages=(
  # The build. find_package(GTest) needs GoogleMock's files too, although no
  # test uses GoogleMock; git gives the commit in the version line.
  g++ make cmake pkg-config git
  libgtest-dev libgmock-dev libyaml-dev libutf8proc-dev
  # Test peers: libmodbus as a library, mbpoll, socat's pseudo-terminal
  # pairs, and the Python peers of tests/peers: pymodbus, whose server and
  # serial client import serial (pyserial) and serial_asyncio, which
  # python3-pymodbus only recommends.
  libmodbus-dev mbpoll socat
  python3 python3-pymodbus python3-serial python3-serial-asyncio
)
hardening=(
  # Sanitizer builds and libFuzzer with clang, valgrind's memcheck, xxd for
  # the hex of a failing fuzz input, and Ninja for the build-information
  # check's multi-configuration build.
  clang libclang-rt-14-dev valgrind xxd ninja-build
)
benchmarks=(libbenchmark-dev)

for arg in "$@"; do
  case "$arg" in
    --hardening) packages+=("${hardening[@]}") ;;
    --benchmarks) packages+=("${benchmarks[@]}") ;;
    *)
      echo "usage: scripts/setup.sh [--hardening] [--benchmarks]" >&2
      exit 2
      ;;
  esac
done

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
install_missing() {
  $sudo apt-get update -qq && $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
# A mirror that drops a download now and then should not fail the command:
# one more try, with fresh package lists.
if ! install_missing; then
  echo "setup: installing failed; trying once more" >&2
  install_missing
fi
