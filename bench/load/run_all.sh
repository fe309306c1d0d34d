#!/usr/bin/env bash
# usage: bench/load/run_all.sh [--quick]
#
# Installs what the load scripts need, builds the optimised server and runs
# every load and fault script in turn. --quick shortens the long runs (10 s of
# mixed load instead of 10 minutes, 3 s per wrk run). Exits non-zero if any
# script reported a failed check or a missed target.
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
source scripts/packages.sh
scripts/setup.sh "${BENCH_PACKAGES[@]}" || exit 1
cmake --preset release >/dev/null && cmake --build --preset release || exit 1

quick=()
soak=()
if [[ ${1:-} == --quick ]]; then
  quick=(--duration 3)
  soak=(--soak-seconds 10 --body-mb 64)
fi

status=0
for cmd in "bench/load/throughput.py ${quick[*]}" \
           "bench/load/heavy_drawing.py ${quick[*]}" \
           "bench/load/idle_connections.py" \
           "bench/load/faults.py all ${soak[*]}"; do
  echo "### $cmd"
  # shellcheck disable=SC2086 # the options are single words
  python3 $cmd || status=1
  echo
done
exit "$status"
