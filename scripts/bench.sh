#!/usr/bin/env bash
# Builds the Google Benchmark programs in build-bench (Release) and runs them.
# Arguments are passed to every program, e.g.
#   bash scripts/bench.sh --benchmark_filter=SendCommand
# Each program's results are also written as JSON to build-bench/results/.
# Not part of the test suite (CTest and CI do not run it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

dir=build-bench
benches=(bench_codec bench_log bench_exchange bench_ratio)
usb_benches=(bench_firmware bench_usb)  # under umockdev-wrapper (emulated USB device)

cmake -S . -B "$dir" -DCOS_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
if ! cmake --build "$dir" -j"$(nproc)" --target "${benches[@]}" "${usb_benches[@]}" >"$dir/build.log" 2>&1; then
  cat "$dir/build.log"
  echo "bench: build failed in $dir" >&2
  exit 1
fi

mkdir -p "$dir/results"
for b in "${benches[@]}"; do
  echo "== $b"
  "$dir/$b" --benchmark_out="$dir/results/$b.json" --benchmark_out_format=json "$@"
done
for b in "${usb_benches[@]}"; do
  echo "== $b"
  umockdev-wrapper "$dir/$b" --benchmark_out="$dir/results/$b.json" --benchmark_out_format=json "$@"
done
