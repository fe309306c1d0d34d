#!/usr/bin/env bash
# Usage: bench/callgrind_draw.sh
# Instructions (callgrind) to draw the stroke-heavy snowflake (level 11,
# segment 1), the straight one (level 0, segment 5592405) and a small one
# served often (level 4, segment 3) on a fresh 800 x 500 canvas: steadier
# than timings on a machine that others share. The ratio compares the two
# large ones.
# Builds the bench preset first.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target draw_count >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
declare -A count
for flake in "11 1" "0 5592405" "4 3"; do
  read -r livello segm <<<"$flake"
  valgrind --tool=callgrind --collect-atstart=no "--toggle-collect=drawOnce(*" \
    --callgrind-out-file="$out/$livello" build/bench/bench/draw_count "$livello" "$segm" \
    >/dev/null 2>&1
  count[$livello]=$(sed -n 's/^summary: *//p' "$out/$livello")
  echo "level $livello, segment $segm: ${count[$livello]} instructions"
done
awk -v a="${count[11]}" -v b="${count[0]}" 'BEGIN { printf "ratio: %.2f\n", a / b }'
