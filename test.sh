#!/usr/bin/env bash
# Configures, builds and runs every test with ctest, then prints ctest's summary.
# Usage: ./test.sh            (build folder: build/)
set -euo pipefail
cd "$(dirname "$0")"

missing=()
need() { command -v "$1" >/dev/null 2>&1 || missing+=("$1 (Debian package: $2)"); }
need cmake cmake
need c++ g++
need make make
need unshare util-linux
if [ ! -f /usr/include/gtest/gtest.h ] && [ ! -f /usr/local/include/gtest/gtest.h ]; then
  missing+=("GoogleTest headers (Debian package: libgtest-dev)")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "test.sh: missing tools:" >&2
  printf '  %s\n' "${missing[@]}" >&2
  echo "install them with: apt-get install cmake g++ make util-linux libgtest-dev" >&2
  exit 2
fi

jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTLE_WERROR=ON >build/configure.log \
  || { cat build/configure.log >&2; exit 1; }
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure -j "$jobs"
