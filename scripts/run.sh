#!/usr/bin/env bash
# The main job as far as it exists: installs the packages, builds the core library, the
# application layer and the benchmarks in release form, and runs the application's layout
# self-check offscreen. The application's own interface comes later.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPX_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
echo "built: build/libpontivex.so (the core library) and the benchmarks in build/bench/"
QT_QPA_PLATFORM=offscreen build/korvan --layout-self-test
echo "the application (build/korvan) has its layout self-check only; the shell comes later"
