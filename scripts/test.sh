#!/usr/bin/env bash
# The whole test suite: installs the packages, runs every fuzz target for a bounded time, then
# every test twice: built under AddressSanitizer and UndefinedBehaviorSanitizer, and built as
# shipped (optimised, no sanitizers), where the allocator and the optimiser behave differently.
# Every build, and the first command's release build compiled here as well, fails on a warning.
# PX_JOBS sets how many compile and test jobs run at once (default: one per core).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${PX_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "test.sh: PX_JOBS must be a positive whole number, not \"$jobs\"" >&2
  exit 2
fi

bash scripts/install-deps.sh

# The network-namespace tests and the two-desktop end-to-end test need root and network
# namespaces. Where this machine has both they must run: a skip among them fails the command.
namespaces=no
probe=pxprobe$$
if [ "$(id -u)" -eq 0 ] && ip netns add "$probe" 2>/dev/null; then
  ip netns del "$probe"
  namespaces=yes
  export PX_REQUIRE_NAMESPACES=1
fi

# Every test program appends its skipped tests here; they are listed at the end, pass or fail.
PX_SKIP_LOG=$(mktemp)
export PX_SKIP_LOG
summary() {
  local status=$?
  echo
  if [ -s "$PX_SKIP_LOG" ]; then
    echo "Skipped tests (program: test: reason):"
    sort -u "$PX_SKIP_LOG" | sed 's/^/  /'
  else
    echo "Skipped tests: none"
  fi
  if [ "$namespaces" = no ]; then
    echo "NOT RUN here: the network-namespace tests and the two-desktop end-to-end test" \
         "(they need root and network namespaces, which this machine does not give)."
  fi
  rm -f "$PX_SKIP_LOG"
  exit "$status"
}
trap summary EXIT

# Debug information is line tables only (-g1): sanitizer and crash stack traces keep their
# functions, files and lines, at about a fifth less disk and link work than full -g.
line_tables=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
             "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
             "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

# The builds stay free of warnings: each treats a compiler or linker warning as an error
# (PX_WARNINGS_AS_ERRORS), and a build that fails on one says so and lists them.
build() {
  local log
  log=$(mktemp)
  if cmake --build "$1" -j "$jobs" 2>&1 | tee "$log"; then
    rm -f "$log"
    return
  fi
  local warnings='\[-Werror[=,]|warning:' # gcc's and clang's tags, the linker's warnings
  if grep -qE "$warnings" "$log"; then
    echo "test.sh: $1 does not build because it warns (warnings are errors in the test builds):" >&2
    grep -E "$warnings" "$log" | awk '!seen[$0]++' | sed 's/^/  /' >&2
  fi
  rm -f "$log"
  return 1
}

# The first command's release build, built here too (nothing is run from it): at its level of
# optimisation the compiler warns of things the builds below do not show.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPX_TESTS=OFF \
  -DPX_WARNINGS_AS_ERRORS=ON >/dev/null
build build-release

# Fuzz targets (clang's libFuzzer), each for PX_FUZZ_SECONDS.
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DPX_FUZZ=ON "${line_tables[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPX_FUZZ_SECONDS="${PX_FUZZ_SECONDS:-20}" \
  -DPX_WARNINGS_AS_ERRORS=ON >/dev/null
build build-fuzz
ctest --test-dir build-fuzz --output-on-failure -j "$jobs"

# Unit and integration tests under the sanitizers.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPX_SANITIZE=ON -DPX_BENCH=OFF \
  "${line_tables[@]}" -DPX_WARNINGS_AS_ERRORS=ON >/dev/null
build build-test
ctest --test-dir build-test --output-on-failure -j "$jobs"

# The same tests in the optimised configuration the project ships; the benchmarks are built here
# (not run), so a change that breaks one is caught.
cmake -S . -B build-opt -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPX_BENCH=ON \
  "${line_tables[@]}" -DPX_WARNINGS_AS_ERRORS=ON >/dev/null
build build-opt
ctest --test-dir build-opt --output-on-failure -j "$jobs"
