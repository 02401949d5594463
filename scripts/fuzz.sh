#!/usr/bin/env bash
# Builds the libFuzzer targets in their own clang tree and runs each one for
# a bounded time, starting from a copy of its seed corpus (the committed
# corpus is never written). Prints the executions and the coverage reached
# (libFuzzer's cov and ft counts) of every target and exits non-zero when
# any of them found a crash, a timeout or a broken invariant; the inputs
# that did are kept in the tree's fuzz-findings folder.
#   FUZZ_BUILD_DIR  fuzzing tree (default: build-fuzz)
#   FUZZ_SECONDS    seconds per target (default: 60)
#   FUZZ_TARGETS    space-separated names to run (default: every target)
#   FUZZ_ARGS       more libFuzzer flags, e.g. -seed=N to repeat a run
#   FUZZ_PARALLEL   targets run at once (default: JOBS)
#   JOBS            parallel build jobs (default: number of cores)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVIK_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19
cmake --build "$build" -j "$jobs" --target fuzz_targets

symbolizer=$(command -v llvm-symbolizer-19 || command -v addr2line || true)
export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=$build/fuzz-findings
status=0

# One target: its run, then its summary line (and on failure the end of its
# log) in its own folder, so targets can run side by side.
run_target() {
  local name=$1 binary=$2 corpus=$3 dictionary=$4
  local dir=$work/$name
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -R "$corpus"/. "$dir/corpus/"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$dir/artifacts/")
  if [ -n "$dictionary" ]; then
    args+=(-dict="$dictionary")
  fi
  local extra
  read -r -a extra <<< "${FUZZ_ARGS:-}"
  args+=("${extra[@]}")

  local verdict=ok
  if ! "$binary" "${args[@]}" "$dir/corpus" > "$dir/log" 2>&1; then
    verdict=FAILED
  fi
  local executions rate seed coverage
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -1)
  seed=$(sed -n 's/^INFO: Seed: *//p' "$dir/log" | head -1)
  coverage=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$dir/log" | tail -1 || true)
  {
    echo "fuzz: $name: ${executions:-?} executions, ${rate:-?} per second, ${coverage:-cov: ? ft: ?}, seed ${seed:-?}, $verdict"
    if [ "$verdict" != ok ]; then
      tail -n 80 "$dir/log"
      mkdir -p "$findings/$name"
      cp "$dir/log" "$findings/$name/log"
      cp -R "$dir/artifacts"/. "$findings/$name/" 2>/dev/null || true
      echo "fuzz: $name: log and inputs kept in $findings/$name"
    fi
  } > "$dir/summary"
  echo "$verdict" > "$dir/verdict"
}

# Each target is one process on one core: FUZZ_PARALLEL of them run at once
# (default: as many as JOBS), so the stage takes about FUZZ_SECONDS per
# round of targets rather than per target.
parallel=${FUZZ_PARALLEL:-$jobs}
names=()
while IFS=$'\t' read -r name binary corpus dictionary; do
  [ -n "$name" ] || continue
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then
    continue
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do
    wait -n || true
  done
  echo "fuzz: $name for ${seconds}s"
  names+=("$name")
  run_target "$name" "$binary" "$corpus" "$dictionary" &
done < "$build/fuzzers.tsv"
wait

for name in "${names[@]}"; do
  cat "$work/$name/summary"
  if [ "$(cat "$work/$name/verdict" 2>/dev/null)" != ok ]; then
    status=1
  fi
done

exit $status
