#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each of them.
#
#   tests/fuzz/run.sh [seconds per fuzzer (60)] [fuzzer names ...]
#
# Environment: FUZZ_BUILD_DIR (build-fuzz), FUZZ_JOBS (fuzzers run at once, 4),
# FUZZ_BUILD_JOBS (compile jobs, nproc), FUZZ_TIMEOUT (seconds one input may
# take, 10), FUZZ_ARGS (extra libFuzzer flags). Without names, every fuzzer
# the build registered runs. Seeds are written by each target itself
# into <build>/corpus/<name>; crashes land in <build>/artifacts/<name>/.
# Exit status 1 when any fuzzer found a crash, hang or leak.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
shift || true
build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-4}
targets=("$@")

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -DCOS_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Every registered fuzzer when none is named (the build lists them).
if [ $# -eq 0 ]; then mapfile -t targets < "$build/fuzz_targets.txt"; fi
cmake --build "$build" -j"${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local name=$1
  local corpus="$build/corpus/$name" artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  FUZZ_WRITE_SEEDS="$corpus" "$build/$name" >/dev/null 2>&1 || true
  # shellcheck disable=SC2086
  "$build/$name" "$corpus" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-} >"$build/$name.log" 2>&1
}

pids=()
names=()
failed=0
for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$name" &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    execs=$(grep -m1 'stat::number_of_executed_units' "$build/$name.log" | awk '{print $2}')
    echo "ok    $name  execs=${execs:-?}"
  else
    echo "FAIL  $name  (see $build/$name.log and $build/artifacts/$name/)"
    failed=1
  fi
done
exit $failed
