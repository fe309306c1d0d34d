#!/usr/bin/env bash
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each (or the
# named ones) for SECONDS (default 15), printing executions and crashes per
# target. Exits non-zero if any target crashed, timed out or ran out of memory.
#
# Seed corpora in fuzz/corpus/<target>/ are only read; what a run finds goes to
# fuzz/corpus-work/<target>/ (not committed) and is reused by later runs.
# Reproducers land in fuzz/corpus-work/crashes/.
# FUZZ_SEED=N fixes libFuzzer's random seed, so that a short run explores
# the same inputs each time (the test command uses it).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-15}
all=(connection form params path png)
targets=("${@:2}")
((${#targets[@]})) || targets=("${all[@]}")

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

mkdir -p fuzz/corpus-work/crashes
logs=fuzz/corpus-work/logs
mkdir -p "$logs"
failed=0
for t in "${targets[@]}"; do
  work=fuzz/corpus-work/$t
  mkdir -p "$work"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="fuzz/corpus-work/crashes/$t-")
  [[ -f fuzz/$t.dict ]] && args+=(-dict="fuzz/$t.dict")
  [[ -n ${FUZZ_SEED:-} ]] && args+=(-seed="$FUZZ_SEED")
  # Pipelined requests need room.
  [[ $t == connection ]] && args+=(-max_len=16384)
  status=0
  build/fuzz/fuzz/fuzz_"$t" "${args[@]}" "$work" "fuzz/corpus/$t" >"$logs/$t.log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$logs/$t.log" | tail -1)
  if ((status == 0)); then
    echo "fuzz $t: ${runs:-?} executions in ${seconds}s (${rate:-?}/s), no crash (work corpus $corpus inputs)"
  else
    failed=1
    echo "fuzz $t: CRASH after ${runs:-?} executions (exit $status); log $logs/$t.log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*fuzz: |.*runtime error|artifact_prefix|Test unit written)' \
      "$logs/$t.log" | head -20 || true
  fi
done
exit "$failed"
