#!/usr/bin/env bash
# The whole test suite: installs the packages, builds under AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every fuzz target for a bounded time, then every test.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/install-deps.sh

# Fuzz targets (clang's libFuzzer), each for PX_FUZZ_SECONDS.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPX_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPX_FUZZ_SECONDS="${PX_FUZZ_SECONDS:-20}" >/dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"

# Unit and integration tests under the sanitizers.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPX_SANITIZE=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test --output-on-failure -j "$jobs"
