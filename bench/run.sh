#!/usr/bin/env bash
# Builds tervane and the measuring program, then measures from the outside:
#   1. round trip over a pty (0x03, 1 and 125 registers), tervane against a
#      libmodbus RTU server in the same run;
#   2. CPU time and wake-ups of an idle bridge over 10 s;
#   3. CPU time per poll cycle against a reachable libmodbus TCP device;
#   4. RTU requests answered in 4 s at level debug behind a slow log reader
#      (a pipe drained slowly, a stream socket read a little at a time),
#      a stopped one and a pseudo-terminal master that nobody reads.
# Prints each measurement's own table, then a summary. Takes over a minute
# once built. Nothing here passes or fails on a figure.
#
# Environment: BUILD_DIR (default build-bench at the repository root), CXX
# (default g++), TERVANE (a tervane binary to measure instead of building
# one; the measuring program is still built into BUILD_DIR), REQUESTS (default 10000), IDLE_SECONDS (default 10),
# POLL_SECONDS (default 20: four cycles of 5 s), POLL_INTERVAL (default 5s).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
cxx="${CXX:-g++}"

"$root/scripts/setup.sh" --benchmarks

tervane="${TERVANE:-}"
if [[ -z "$tervane" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTERVANE_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j8 --target tervane >/dev/null
  tervane="$build/tervane"
fi
tervane="$(realpath "$tervane")"

bench="$build/bench/rtu_bench"
mkdir -p "$build/bench"
if [[ -z "${TERVANE:-}" ]] && cmake --build "$build" --target help | grep -q '\brtu_bench\b'; then
  # bench/ is part of the CMake build.
  cmake --build "$build" --target rtu_bench >/dev/null
elif [[ ! -x "$bench" || "$root/bench/rtu_bench.cpp" -nt "$bench" ]]; then
  # shellcheck disable=SC2046
  "$cxx" -std=c++20 -O2 -Wall -Wextra -Werror "$root/bench/rtu_bench.cpp" \
    $(pkg-config --cflags --libs libmodbus) -lutil -o "$bench"
fi

# tervane's logs of each run land here.
work="$build/bench/run"
mkdir -p "$work"
cd "$work"

out="$work/output.txt"
: >"$out"
status=0
run() { "$bench" "$@" | tee -a "$out" | grep -v '^SUMMARY' || status=1; echo; }

echo "tervane: $tervane ($("$tervane" -version 2>&1 | head -1))"
echo "machine: $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
run rtt "$tervane" --requests "${REQUESTS:-10000}"
run idle "$tervane" --seconds "${IDLE_SECONDS:-10}"
run poll "$tervane" --seconds "${POLL_SECONDS:-20}" --interval "${POLL_INTERVAL:-5s}"
run slowlog "$tervane"

echo "summary (reference: libmodbus RTU server for round trips, a bare 2 s ppoll(2) loop on a pty"
echo "for idle, the libmodbus TCP device for poll cycles)"
awk -F'|' '
  BEGIN { printf "  %-50s %10s %10s %7s\n", "measure", "tervane", "reference", "ratio" }
  /^SUMMARY/ { printf "  %-50s %10s %10s %7s\n", $2, $3, $4, $5 }
' "$out"
echo "logs: $work"
exit "$status"
