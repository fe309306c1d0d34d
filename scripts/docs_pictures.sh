#!/usr/bin/env bash
# Usage: scripts/docs_pictures.sh [BINARY]
# Writes each picture listed in docs/pictures.tsv as the server (default: the
# optimised build) answers it, so that the README shows what the server draws,
# byte for byte. The end-to-end test fails when they no longer match.
# As root it runs the server in a private network namespace, so that port
# 3000 cannot clash with another server on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z ${1:-} ]]; then
  source scripts/packages.sh
  scripts/setup.sh "${BUILD_PACKAGES[@]}" curl iproute2
  cmake --preset release >/dev/null
  cmake --build --preset release
fi
binary=$(realpath "${1:-build/release/bin/fiocco}")

if [[ ${FIOCCO_PRIVATE_NET:-} != 1 && $(id -u) == 0 ]] && unshare --net true 2>/dev/null; then
  FIOCCO_PRIVATE_NET=1 exec unshare --net -- "$0" "$binary"
fi
[[ ${FIOCCO_PRIVATE_NET:-} == 1 ]] && ip link set lo up

"$binary" >/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null http://127.0.0.1:3000/form && break
  sleep 0.1
done
grep -v '^#' docs/pictures.tsv | while IFS=$'\t' read -r file path; do
  curl -sSf -o "docs/$file" "http://127.0.0.1:3000$path"
  echo "docs/$file: $path ($(stat -c %s "docs/$file") bytes)"
done
