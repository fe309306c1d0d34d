#!/usr/bin/env bash
# Usage: bench/callgrind_encode.sh [TIMES]
# Instructions per encoding (callgrind) of the snowflake (level 4, segment 3),
# the triangle and the blank 800 x 500 canvas: steadier than timings on a
# machine that others share. Builds the bench preset first.
set -euo pipefail
cd "$(dirname "$0")/.."
times=${1:-20}
cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target encode_count >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for picture in snowflake triangle blank; do
  # The first, one-off encoding runs with collection on too: run it alone
  # and take it away.
  for n in 0 "$times"; do
    valgrind --tool=callgrind --collect-atstart=no "--toggle-collect=encodeRepeatedly(*" \
      --callgrind-out-file="$out/$picture.$n" build/bench/bench/encode_count "$picture" "$((n + 1))" \
      >/dev/null 2>&1
  done
  one=$(sed -n 's/^summary: *//p' "$out/$picture.0")
  all=$(sed -n 's/^summary: *//p' "$out/$picture.$times")
  echo "$picture: $(((all - one) / times)) instructions per encoding"
done
