#!/usr/bin/env bash
# Installs what is missing, builds the optimised server and runs it on port 3000.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh
scripts/setup.sh "${BUILD_PACKAGES[@]}"
cmake --preset release >/dev/null
cmake --build --preset release
exec build/release/site/fiocco
