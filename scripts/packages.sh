# Sourced by the scripts: the Debian packages each task needs.
BUILD_PACKAGES=(g++ cmake ninja-build libboost1.81-dev zlib1g-dev)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" libgtest-dev libgmock-dev libpng-dev curl clang libclang-rt-14-dev
  chromium nodejs npm)
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" libbenchmark-dev libpng-dev wrk nginx-light)
