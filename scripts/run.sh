#!/usr/bin/env bash
# The main job as far as it exists: installs the packages and builds the core library, the
# platform layer and the benchmarks in release form. There is no application to start yet.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPX_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
echo "built: build/libpontivex.so (the core library) and the benchmarks in build/bench/"
echo "the application (build/korvan) does not exist yet"
