#!/usr/bin/env bash
# The CI's short fuzzing run: builds every registered fuzz target with clang
# (libFuzzer, ASan, UBSan) and runs each one for a few seconds on its seeds
# and what it finds meanwhile; fails on a crash, a leak, a time-out of one
# input, or a target that does not build. The fuzzing takes a fixed time in
# all, however many targets there are: FUZZ_SMOKE_BUDGET seconds, shared out
# among the targets, FUZZ_JOBS of them at a time (each gets at least one
# second, at most ten); tests/fuzz/run.sh runs them longer.
#
# Environment: FUZZ_BUILD_DIR (build-fuzz), FUZZ_JOBS (nproc),
# FUZZ_SMOKE_BUDGET (seconds of fuzzing in all, 90), FUZZ_SMOKE_SECONDS (per
# target; computed from the budget when unset).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${FUZZ_BUILD_DIR:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
budget=${FUZZ_SMOKE_BUDGET:-90}

if ! command -v "${CXX:-clang++}" >/dev/null; then
  echo "fuzz smoke: no clang++ (scripts/setup.sh installs it)" >&2
  exit 1
fi
CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S . -B "$build" -DCOS_BUILD_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
mapfile -t targets < "$build/fuzz_targets.txt"
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz smoke: no fuzz target registered" >&2
  exit 1
fi
if [ -n "${FUZZ_SMOKE_SECONDS:-}" ]; then
  seconds=$FUZZ_SMOKE_SECONDS
else
  rounds=$(( (${#targets[@]} + jobs - 1) / jobs ))
  seconds=$(( budget / rounds ))
  [ "$seconds" -lt 1 ] && seconds=1
  [ "$seconds" -gt 10 ] && seconds=10
fi
echo "fuzz smoke: ${#targets[@]} targets, ${seconds}s each, $jobs at a time"
start=$(date +%s)
# A slow input is a failure here too: 5 s for one input (libFuzzer's -timeout).
status=0
FUZZ_BUILD_DIR=$build FUZZ_JOBS=$jobs FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-5} bash tests/fuzz/run.sh "$seconds" "${targets[@]}" \
  | tee "$build/smoke.out" || status=$?
for name in $(awk '$1 == "FAIL" {print $2}' "$build/smoke.out"); do
  echo "---- $name"
  # The report, its frames short (no addresses, build ids, the fuzzer's own
  # frames or this checkout's path), so that a short CI log still shows them.
  if grep -q -E 'ERROR|runtime error' "$build/$name.log"; then
    sed -n -E '/ERROR|runtime error/,/SUMMARY/p' "$build/$name.log" \
      | grep -v -E 'fuzzer::|__libc_start|in _start |__sanitizer_print_stack_trace|^ *$' \
      | sed -E -e 's/^ *#([0-9]+) 0x[0-9a-f]+ in /  #\1 /' -e 's/ \(BuildId: [0-9a-f]+\)//' -e "s#$PWD/##g" \
      | cut -c1-160 | head -45
  else
    tail -20 "$build/$name.log"
  fi
done
echo "fuzz smoke: done in $(( $(date +%s) - start ))s"
exit "$status"
