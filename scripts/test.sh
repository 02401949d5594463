#!/usr/bin/env bash
# Installs what is missing, configures, builds everything (plug-ins, tools,
# tests, benchmarks) and runs the whole test suite, then the
# ThreadSanitizer stage and the fuzz targets for a bounded time.
#   BUILD_DIR     build tree (default: build)
#   JOBS          parallel jobs (default: number of cores)
#   FUZZ_SECONDS  seconds per fuzz target (default: 60)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}

bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" -j "$jobs" --output-on-failure

# The tests whose threads race on purpose, again under ThreadSanitizer.
tsan=${TSAN_BUILD_DIR:-$build-tsan}
cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_TSAN=ON -DORVIK_BUILD_BENCHMARKS=OFF
cmake --build "$tsan" -j "$jobs" --target concurrency_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir "$tsan" -j "$jobs" -L concurrency --output-on-failure

# Every fuzz target from its seed corpus, in a clang tree of its own.
FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-$build-fuzz} JOBS=$jobs bash "$root/scripts/fuzz.sh"
