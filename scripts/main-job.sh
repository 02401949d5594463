#!/usr/bin/env bash
# Installs what is missing, builds the plug-ins and the main-job program
# (not the tests) and runs the main job: a demo signal through the rack and
# through every single-module plug-in whose module has an engine, one WAV
# file each, and a table of latency, peak, loudness and CPU load.
#   BUILD_DIR  build tree (default: build, shared with scripts/test.sh)
#   JOBS       parallel jobs (default: number of cores)
#   OUT_DIR    where the WAV files go (default: <build tree>/main-job)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
out=${OUT_DIR:-$build/main-job}

bash "$root/scripts/install-deps.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$jobs" --target main-job

"$build/tools/main-job/orvik-main-job" --plugins "$build/plugins" --out "$out"
