#!/usr/bin/env bash
# Installs what is missing, builds everything with AddressSanitizer and UBSan
# and runs every test; then the fault scenarios on the optimised build.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/setup.sh "${TEST_PACKAGES[@]}"

cmake --preset asan >/dev/null
cmake --build --preset asan
# Each fuzz target for a short while, so that they keep building and running.
FUZZ_SEED=1 scripts/fuzz.sh 15
ctest --preset asan -j2
# What the README promises under attack, on the binary that is installed:
# each scenario with the server on one CPU, then on all of them.
cmake --preset release >/dev/null
cmake --build --preset release
python3 tests/faults/scenarios.py
