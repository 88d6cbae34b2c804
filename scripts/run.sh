#!/usr/bin/env bash
# The main job: installs the packages, builds the core library, the application and the
# benchmarks in release form, and starts the application on this user's desktop. Without a
# display it says so and runs the application's self-checks instead, writing every screen of the
# interface check as a PNG file into a folder it names.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPX_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
echo "built: build/korvan (the application), build/libpontivex.so (the core library) and the"
echo "benchmarks in build/bench/"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  echo "starting build/korvan on this desktop: its icon is in the tray (or, without a tray, its"
  echo "window is open); \"Zakończ\" in its menu ends it. Starting it again shows its window."
  exec build/korvan "$@"
fi

screens="$PWD/build/ui-self-test"
echo "no display here (neither DISPLAY nor WAYLAND_DISPLAY is set): the application cannot open"
echo "its window, so its self-checks run instead"
build/korvan --app-self-test
# Offscreen Qt warns once per window that it cannot hint sizes; those lines say nothing here.
export QT_QPA_PLATFORM=offscreen QT_LOGGING_RULES="default.warning=false"
build/korvan --layout-self-test
rm -rf "$screens"
TANDEMDESK_UI_TEST_OUTPUT="$screens" build/korvan --ui-self-test
echo "every screen of the interface, light and dark, is a PNG file in $screens"
