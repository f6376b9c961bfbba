#!/usr/bin/env bash
# Builds the program and runs every test.
#   scripts/test.sh             normal build in build/
#   scripts/test.sh --sanitize  AddressSanitizer + UBSan build in build-asan/
# Run as root on a fresh Debian machine, it first installs what it needs.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/install-packages.sh
install_packages cmake g++ make libcrypt-dev libgtest-dev libbenchmark-dev busybox-static

build=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags=(-DSANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S . -B "$build" -DBUILD_TESTING=ON "${flags[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
ctest -j"$(nproc)" --output-on-failure
