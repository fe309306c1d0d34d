# Sourced by the scripts: the Debian packages each task needs.
# Boost 1.81 or newer: Debian 12's default Boost is 1.74, so its 1.81 by name
# there; newer releases' default is new enough.
boost=libboost-dev
if [[ -r /etc/os-release ]] && grep -qx 'VERSION_CODENAME=bookworm' /etc/os-release; then
  boost=libboost1.81-dev
fi
# lowdown makes the manual page from its Markdown.
BUILD_PACKAGES=(g++ cmake ninja-build "$boost" zlib1g-dev libdeflate-dev lowdown)
# The package and its unit: debhelper, dpkg-dev and build-essential (which
# dpkg-buildpackage requires by name) to build it, lintian and
# hardening-check (devscripts) to judge it, binutils to read its binary, man
# to render its manual page, systemd-analyze to judge the unit, strace, curl,
# ps tools and ip and ss to see what the server does under requests; haproxy,
# nginx and wrk for the copies behind a load balancer (python3 runs the fault
# scenarios).
PACKAGING_PACKAGES=(debhelper dpkg-dev build-essential devscripts file binutils lintian man-db systemd strace curl procps
  iproute2 haproxy nginx-light wrk)
TEST_PACKAGES=("${BUILD_PACKAGES[@]}" "${PACKAGING_PACKAGES[@]}" libgtest-dev libgmock-dev libpng-dev
  clang libclang-rt-14-dev llvm chromium nodejs npm python3)
# zopfli: bench/png_streams.py sets the pictures beside its streams; h2o and
# lighttpd stand beside nginx in bench/load/throughput.py; linux-perf counts
# system calls and page faults in bench/load/ab.py.
BENCH_PACKAGES=("${BUILD_PACKAGES[@]}" libbenchmark-dev libpng-dev wrk nginx-light h2o lighttpd
  linux-perf python3 valgrind zopfli)
# A nodejs that bundles its own npm (as NodeSource's does) conflicts with
# Debian's npm package: ask for that package only when there is no npm yet.
if command -v npm >/dev/null 2>&1; then
  for i in "${!TEST_PACKAGES[@]}"; do
    [[ ${TEST_PACKAGES[i]} != npm ]] || unset 'TEST_PACKAGES[i]'
  done
fi
