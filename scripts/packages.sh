# Sourced by the scripts: the Debian packages each task needs.
BUILD_PACKAGES=(g++ cmake ninja-build libboost1.81-dev zlib1g-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libpng-dev curl clang libclang-rt-14-dev llvm
  chromium nodejs npm)
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" libbenchmark-dev libpng-dev wrk nginx-light python3)
# A nodejs that bundles its own npm (as NodeSource's does) conflicts with
# Debian's npm package: ask for that package only when there is no npm yet.
if command -v npm >/dev/null 2>&1; then
  for i in "${!TEST_PACKAGES[@]}"; do
    [[ ${TEST_PACKAGES[i]} != npm ]] || unset 'TEST_PACKAGES[i]'
  done
fi
