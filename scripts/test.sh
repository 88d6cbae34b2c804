#!/usr/bin/env bash
# The whole test suite: installs the packages, runs every fuzz target for a bounded time, then
# every test twice: built under AddressSanitizer and UndefinedBehaviorSanitizer, and built as
# shipped (optimised, no sanitizers), where the allocator and the optimiser behave differently.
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

# The same tests in the optimised configuration the project ships.
cmake -S . -B build-opt -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPX_BENCH=OFF >/dev/null
cmake --build build-opt -j "$jobs"
ctest --test-dir build-opt --output-on-failure -j "$jobs"
