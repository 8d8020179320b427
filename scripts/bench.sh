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
benches=(bench_codec bench_log bench_exchange bench_ratio bench_device_wait)
usb_benches=(bench_firmware bench_usb bench_roads)  # under umockdev-wrapper (emulated USB devices)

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

# Every ratio is library / baseline (above 1: the library is slower). A
# benchmark whose checks failed (a floor that does not do the library's work,
# a bare run whose transfers differ) reports no ratio, only its error: the
# summary lists it and the script fails.
python3 - "$dir/results" "${benches[@]}" "${usb_benches[@]}" <<'PY'
import json, os, sys
folder, names = sys.argv[1], sys.argv[2:]
failed = 0
print("== summary (ratios: library / baseline; allocs: heap allocations per call)")
for n in names:
    path = os.path.join(folder, n + ".json")
    if not os.path.exists(path):
        continue
    with open(path) as f:
        data = json.load(f)
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            failed += 1
            print(f"{b['name']}: FAILED: {b.get('error_message', '')}")
        elif "ratio_median" in b:
            extra = f"  allocs {b['allocs']:.2f}" if "allocs" in b else ""
            if "lib_ns" in b:
                extra += f"  lib {b['lib_ns']:.0f} ns / base {b['base_ns']:.0f} ns"
            if "locks_ns" in b:
                extra += f"  (locks {b['locks_ns']:.0f} ns)"
            print(f"{b['name']}: median {b['ratio_median']:.3f}  min {b['ratio_min']:.3f}{extra}")
        elif "allocs" in b and n == "bench_roads":
            print(f"{b['name']}: allocs {b['allocs']:.2f}  bytes {b['alloc_bytes']:.0f}")
sys.exit(1 if failed else 0)
PY
