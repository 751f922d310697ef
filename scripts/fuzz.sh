#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan in build-fuzz, replays
# the saved crash inputs of fuzz/regressions/, then fuzzes each target for a
# bounded time on a copy of its seed corpus. Nothing is written into the
# repository but the build directory: corpora grow and crashes land in a
# temporary directory, which is kept (and named) only when a target fails.
#
#   FUZZ_SECONDS  seconds of fuzzing per target (default 30)
#   FUZZ_TARGETS  space-separated subset of the targets (default: all)
#
# Exits non-zero when any target crashes, leaks, times out or fails to build,
# after printing each failing input's path and hex.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${FUZZ_SECONDS:-30}
read -r -a targets <<<"${FUZZ_TARGETS:-duration_fuzz logtext_fuzz mbap_fuzz rtu_fuzz yaml_fuzz flags_fuzz}"
build=$root/build-fuzz

# Inputs longer than anything the bridge reads would only slow a target down:
# an RTU read is at most 256 bytes, a TCP response 260.
declare -A max_len=(
  [duration_fuzz]=128 [logtext_fuzz]=4096 [mbap_fuzz]=300
  [rtu_fuzz]=300 [yaml_fuzz]=8192 [flags_fuzz]=1024
)

if ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null &&
  ! compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-$(uname -m).a" >/dev/null; then
  echo "fuzz: libFuzzer runtime not found (libclang-rt-14-dev; scripts/setup.sh --hardening installs it)" >&2
  exit 1
fi

CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSANITIZE=address,undefined -DTERVANE_FUZZERS=ON >/dev/null
# One build call per target keeps going past a target whose module does not
# compile, so the others still run; the failure is reported at the end.
failed=()
for t in "${targets[@]}"; do
  if ! cmake --build "$build" -j "$(nproc)" --target "$t" >"$build/$t.build.log" 2>&1; then
    echo "fuzz: $t does not build:" >&2
    grep -E "error|Error" "$build/$t.build.log" | head -20 >&2 || true
    failed+=("$t (build)")
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tervane-fuzz.XXXXXX")
keep_work=0
trap '[ "$keep_work" -eq 1 ] || rm -rf "$work"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Path and hex of every input libFuzzer saved for the target.
report_artifacts() {
  local t=$1 dir=$2 f
  for f in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* "$dir"/slow-unit-*; do
    [ -e "$f" ] || continue
    echo "fuzz: $t failing input: $f ($(stat -c %s "$f") bytes)" >&2
    xxd -g1 "$f" | head -40 >&2
  done
}

summary=()
for t in "${targets[@]}"; do
  bin=$build/fuzz/$t
  [ -x "$bin" ] || continue
  dir=$work/$t
  mkdir -p "$dir/corpus" "$dir/artifacts"
  flags=(-timeout=10 -rss_limit_mb=2048 "-max_len=${max_len[$t]:-4096}" -print_final_stats=1
    "-artifact_prefix=$dir/artifacts/")

  # Saved crash inputs first: each must now pass.
  regressions=()
  if [ -d "fuzz/regressions/$t" ]; then
    while IFS= read -r -d '' f; do regressions+=("$f"); done < <(find "fuzz/regressions/$t" -type f -print0 | sort -z)
  fi
  if [ ${#regressions[@]} -gt 0 ]; then
    if ! (cd "$dir" && timeout 600 "$bin" "${flags[@]}" "${regressions[@]/#/$root/}") >"$dir/replay.log" 2>&1; then
      echo "fuzz: $t fails on a saved regression input; log: $dir/replay.log" >&2
      grep -E "ERROR|SUMMARY|runtime error|_fuzz: " "$dir/replay.log" | head -10 >&2 || true
      # libFuzzer names each file before running it: the last one named failed.
      f=$(sed -n 's/^Running: //p' "$dir/replay.log" | tail -1)
      if [ -n "$f" ] && [ -e "$f" ]; then
        echo "fuzz: $t failing input: $f ($(stat -c %s "$f") bytes)" >&2
        xxd -g1 "$f" | head -40 >&2
      fi
      failed+=("$t (regression)")
      keep_work=1
      continue
    fi
  fi

  cp -r "fuzz/corpus/$t/." "$dir/corpus/" 2>/dev/null || true
  echo "fuzz: $t for ${seconds}s"
  # The outer timeout only guards against a run that libFuzzer itself fails
  # to end; -max_total_time is what bounds it.
  if (cd "$dir" && timeout $((seconds + 120)) "$bin" "${flags[@]}" -max_total_time="$seconds" corpus) \
    >"$dir/fuzz.log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/fuzz.log" | tail -1)
    cov=$(grep -oE "cov: [0-9]+" "$dir/fuzz.log" | tail -1)
    summary+=("$t: ${execs:-?} runs, ${rate:-?} exec/s, ${cov:-cov: ?}")
  else
    echo "fuzz: $t failed; log: $dir/fuzz.log" >&2
    grep -E "ERROR|SUMMARY|runtime error|_fuzz: " "$dir/fuzz.log" | head -10 >&2 || true
    report_artifacts "$t" "$dir/artifacts"
    failed+=("$t")
    keep_work=1
  fi
done

for line in "${summary[@]}"; do echo "fuzz: $line"; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs and logs kept in $work)" >&2
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets passed"
