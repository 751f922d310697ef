#!/usr/bin/env bash
# The hardening run, after scripts/test.sh:
#   asan      every CTest test under AddressSanitizer and UndefinedBehaviorSanitizer
#             (build-asan), then a short soak run against that bridge
#   tsan      the same under ThreadSanitizer (build-tsan)
#   fuzz      scripts/fuzz.sh, when it exists
#   soak      the soak run (tests/soak) against the release bridge in build/:
#             many RTU requests while the device keeps changing, no growth of
#             memory or descriptors
#   valgrind  a short soak run with the bridge under valgrind memcheck
#             (build-valgrind): no invalid access, no definite leak from
#             worker threads (what is not counted: tests/valgrind/tervane.supp)
#
#   HARDEN_STEPS   space-separated subset of the steps (default: all, in order)
#   SOAK_REQUESTS  requests of the soak step (default 100000)
#
# Every step is bounded in time, and a failing step does not stop the others.
# Exits non-zero when any step failed, after naming each.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

# Sanitizer builds use Debug: g++ 12 with -fsanitize=address at -O2 reports
# false -Wmaybe-uninitialized warnings inside <regex>, which -Werror turns
# into build failures; at -O0 that analysis does not run.
sanitizer_build() { # DIR SANITIZE
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE="$2" >/dev/null
  cmake --build "$1" -j "$jobs"
}

# The system tests and the soak run start the instrumented bridge as a child,
# which inherits these. The bridge ends through _Exit, so LeakSanitizer checks
# only the test programs, not the bridge; valgrind covers the bridge.
export ASAN_OPTIONS=halt_on_error=1:print_stacktrace=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_step() {
  case "$1" in
    asan | tsan)
      local dir=build-$1 san=address,undefined
      [ "$1" = tsan ] && san=thread
      sanitizer_build "$dir" "$san"
      # The soak run also follows a failed ctest: its findings are new ones.
      local status=0
      ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 || status=1
      "$dir/tests/soak/soak" --bridge "$dir/tervane" --requests 20000 --no-rss-check || status=1
      return "$status"
      ;;
    fuzz)
      if [ -x scripts/fuzz.sh ]; then
        # fuzz.sh picks its own sanitizer options.
        env -u ASAN_OPTIONS -u UBSAN_OPTIONS scripts/fuzz.sh
      else
        echo "harden: no scripts/fuzz.sh, nothing to fuzz"
      fi
      ;;
    soak)
      # Configured as scripts/test.sh configures it, so after that script
      # only the soak program is left to build.
      cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
      cmake --build build -j "$jobs" --target tervane soak
      build/tests/soak/soak --requests "${SOAK_REQUESTS:-100000}"
      ;;
    valgrind)
      cmake -S . -B build-valgrind -DCMAKE_BUILD_TYPE=Debug >/dev/null
      cmake --build build-valgrind -j "$jobs" --target tervane soak
      # --fair-sched=yes: valgrind's default thread lock is a pipe that each
      # thread reads, which would blur the per-thread read counter that the
      # soak program watches.
      build-valgrind/tests/soak/soak --bridge build-valgrind/tervane --requests 1000 --poll-interval 20ms \
        --no-rss-check --reply-timeout-ms 30000 --start-timeout-ms 60000 -- \
        valgrind --fair-sched=yes --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=definite --track-fds=yes --num-callers=40 \
        --suppressions="$PWD/tests/valgrind/tervane.supp"
      ;;
    *)
      echo "harden: unknown step $1" >&2
      return 2
      ;;
  esac
}

# One step per invocation, so that timeout can bound it as a process group.
if [ "${1:-}" = --step ]; then
  run_step "$2"
  exit
fi

scripts/setup.sh --hardening

# Seconds per step, builds included, for two cores.
declare -A bound=([asan]=1200 [tsan]=1200 [fuzz]=1200 [soak]=600 [valgrind]=900)
read -r -a steps <<<"${HARDEN_STEPS:-asan tsan fuzz soak valgrind}"

# Each step's output is also kept, so that the end of the run can name what
# failed: a long run's head is often all that a CI page loses.
logs=build-harden
mkdir -p "$logs"

# The lines of a step's log that name a failure: failed tests, a failed soak
# or fuzz run, sanitizer reports.
failure_digest() { # STEP
  grep -a -E -m 40 '\[  FAILED  \]| - .*\((Failed|Timeout|SEGFAULT|Subprocess|Exception|Child|Not Run)|^soak: FAIL|^fuzz: .*(FAIL|fail)|(ERROR|WARNING): [A-Za-z]+Sanitizer|runtime error:|ERROR SUMMARY: [1-9]' \
    "$logs/$1.log" | sed 's/^/  /' || echo "  (no line of $logs/$1.log names it)"
}

failed=() times=()
for s in "${steps[@]}"; do
  echo "harden: === $s ==="
  start=$SECONDS
  status=0
  timeout --kill-after=30 "${bound[$s]:-600}" "$0" --step "$s" 2>&1 | tee "$logs/$s.log" || status=$?
  took=$((SECONDS - start))
  times+=("$s ${took}s")
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "harden: $s exceeded its ${bound[$s]:-600}s bound" >&2
    failed+=("$s (timeout)")
  elif [ "$status" -ne 0 ]; then
    echo "harden: $s failed (status $status)" >&2
    failed+=("$s")
  fi
done

(IFS=,; echo "harden: times: ${times[*]}")
if [ ${#failed[@]} -gt 0 ]; then
  for f in "${failed[@]}"; do
    echo "harden: ${f%% *} failed on:"
    failure_digest "${f%% *}"
  done
  echo "harden: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "harden: all steps passed"
