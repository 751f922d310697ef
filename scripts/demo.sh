#!/usr/bin/env bash
# Shows tervane doing its job, end to end, on one machine:
#   a simulated Modbus TCP device (tests/peers/tcp_device.py) whose registers
#   100, 101 and 102 count up every second
#   -> tervane polling them every second into table registers 0, 1 and 2
#   -> a virtual serial line (a socat pseudo-terminal pair)
#   -> mbpoll reading the table as Modbus RTU master, a few times.
# Installs what it needs (scripts/setup.sh), builds the bridge, runs the demo,
# then stops everything it started. Run from anywhere, as root or with sudo,
# on Debian 12. BUILD_DIR picks another build directory (default: build).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${BUILD_DIR:-build}
python=/usr/bin/python3
wait_limit=10 # seconds, for every wait below
reads=5
read_pause=2  # seconds between two reads

die() {
  echo "demo: error: $*" >&2
  exit 1
}

scripts/setup.sh
echo "demo: building tervane in $build_dir/"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build_dir" --target tervane -j "$(nproc)"
[ -x "$build_dir/tervane" ] || die "the build produced no $build_dir/tervane"

tmp=$(mktemp -d)
bridge_pid="" follow_pid="" device_pid="" socat_pid=""

# Stops what this script started, each by its own pid, the bridge first so
# that its shutdown records show, then removes the temporary directory.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$bridge_pid" ] && kill -0 "$bridge_pid" 2>/dev/null; then
    echo "demo: stopping tervane (SIGTERM)"
    kill -TERM "$bridge_pid" 2>/dev/null || true
    for _ in $(seq $((wait_limit * 10))); do
      kill -0 "$bridge_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$bridge_pid" 2>/dev/null; then
      echo "demo: tervane did not stop within ${wait_limit}s, killing it" >&2
      kill -KILL "$bridge_pid" 2>/dev/null || true
    fi
    wait "$bridge_pid" 2>/dev/null || true
  fi
  if [ -n "$follow_pid" ]; then
    wait "$follow_pid" 2>/dev/null || true # prints the bridge's last lines
  fi
  for pid in "$device_pid" "$socat_pid"; do
    if [ -n "$pid" ]; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The TCP device, on a free port. It prints "READY <port>" once it listens.
coproc DEVICE { exec "$python" tests/peers/tcp_device.py --host 127.0.0.1 --port 0 --unit 1 \
  --values 100=17,101=4711,102=30000 --change-every 1; }
# shellcheck disable=SC2153 # DEVICE_PID is set by coproc
device_pid=$DEVICE_PID
ready=""
read -r -t "$wait_limit" -u "${DEVICE[0]}" ready || true
[[ $ready =~ ^READY\ ([0-9]+)$ ]] || die "the TCP device did not report READY within ${wait_limit}s"
port=${BASH_REMATCH[1]}
echo "demo: TCP device listening on 127.0.0.1:$port (registers 100=17, 101=4711, 102=30000, +1 every second)"

# The serial line: tervane opens one end, mbpoll the other.
socat -d -d pty,raw,echo=0,link="$tmp/ttyBRIDGE" pty,raw,echo=0,link="$tmp/ttyMASTER" \
  2>"$tmp/socat.log" &
socat_pid=$!
for _ in $(seq $((wait_limit * 10))); do
  [ -e "$tmp/ttyBRIDGE" ] && [ -e "$tmp/ttyMASTER" ] && break
  kill -0 "$socat_pid" 2>/dev/null || break
  sleep 0.1
done
if ! [ -e "$tmp/ttyBRIDGE" ] || ! [ -e "$tmp/ttyMASTER" ]; then
  die "socat did not create the serial pair within ${wait_limit}s: $(cat "$tmp/socat.log")"
fi
echo "demo: virtual serial line $tmp/ttyBRIDGE <-> $tmp/ttyMASTER"

# The bridge, configured by the example file; the options put in what only
# this run knows. Its log goes to a file, shown prefixed as it grows; the
# follower ends by itself shortly after the bridge does.
echo "demo: starting $build_dir/tervane -config examples/tervane.yaml -tcp-port $port -rtu-port $tmp/ttyBRIDGE"
"$build_dir/tervane" -config examples/tervane.yaml -tcp-port "$port" -rtu-port "$tmp/ttyBRIDGE" \
  >"$tmp/tervane.log" 2>&1 &
bridge_pid=$!
tail -n +1 -s 0.1 -f --pid="$bridge_pid" "$tmp/tervane.log" | sed -u 's/^/  tervane | /' &
follow_pid=$!
started=""
for _ in $(seq $((wait_limit * 10))); do
  if grep -q 'msg="RTU server started"' "$tmp/tervane.log" 2>/dev/null; then
    started=yes
    break
  fi
  kill -0 "$bridge_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$started" ]; then
  kill -0 "$bridge_pid" 2>/dev/null || { wait "$bridge_pid" || true; bridge_pid=""; }
  die "tervane did not log \"RTU server started\" within ${wait_limit}s (see its lines above)"
fi

# Table registers 0, 1 and 2 are served at RTU wire addresses 1 to 3; with -0
# mbpoll's references are wire addresses, so it shows them as [1] [2] [3].
# Until the first poll lands they hold the start-up values 1000, 1001, 1002.
echo "demo: reading table registers 0..2 (RTU wire addresses [1] [2] [3]) $reads times, ${read_pause}s apart:"
echo "      mbpoll -m rtu -a 1 -b 9600 -P none -d 8 -s 1 -t 4 -0 -r 1 -c 3 -1 $tmp/ttyMASTER"
failed=0
arrived=""
for i in $(seq "$reads"); do
  [ "$i" -eq 1 ] || sleep "$read_pause"
  if out=$(mbpoll -m rtu -a 1 -b 9600 -P none -d 8 -s 1 -t 4 -0 -r 1 -c 3 -1 -o 2 "$tmp/ttyMASTER" 2>&1); then
    lines=$(grep -E '^\[[0-9]+\]:' <<<"$out" | tr -s ' \t' ' ')
    echo "  read $i: $(paste -sd ' ' - <<<"$lines")"
    [ "$(cut -d' ' -f2 <<<"$lines" | paste -sd ' ' -)" = "1000 1001 1002" ] || arrived=yes
  else
    failed=$((failed + 1))
    echo "  read $i failed:"
    while IFS= read -r line; do echo "    $line"; done <<<"$out"
  fi
done
[ "$failed" -eq 0 ] || die "$failed of $reads RTU reads failed"
[ -n "$arrived" ] || die "every read showed the start-up values: no poll reached the table"
echo "demo: done; tervane bridged the device's counting registers to the serial line"
