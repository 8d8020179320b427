#!/usr/bin/env bash
# The CI's short fuzzing run: builds every registered fuzz target with clang
# (libFuzzer, ASan, UBSan) and runs each one for a few seconds on its seeds
# and what it finds meanwhile; fails on a crash, a leak, a time-out of one
# input that repeats when the input runs on its own, or a target that does
# not build. The fuzzing takes a fixed time in
# all, however many targets there are: FUZZ_SMOKE_BUDGET seconds, shared out
# among the targets, FUZZ_JOBS of them at a time (each gets at least one
# second, at most ten); tests/fuzz/run.sh runs them longer.
#
# Environment: FUZZ_BUILD_DIR (build-fuzz), FUZZ_JOBS (nproc),
# FUZZ_SMOKE_BUDGET (seconds of fuzzing in all, 90), FUZZ_SMOKE_SECONDS (per
# target; computed from the budget when unset), FUZZ_NO_SKIPS (ON: a
# tests/fuzz/fuzz_*.cpp that the build does not register fails the run, as
# CI wants; otherwise it is only named).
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
left_out=()
registered=$(printf '%s\n' "${targets[@]}")
for src in tests/fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  grep -qx "$name" <<<"$registered" || left_out+=("$name")
done
if [ ${#left_out[@]} -gt 0 ]; then
  echo "fuzz smoke: not built by this configuration, so not run: ${left_out[*]}" >&2
  case ${FUZZ_NO_SKIPS:-OFF} in ON | 1) exit 1 ;; esac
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
limit=${FUZZ_TIMEOUT:-5}
status=0
FUZZ_BUILD_DIR=$build FUZZ_JOBS=$jobs FUZZ_TIMEOUT=$limit bash tests/fuzz/run.sh "$seconds" "${targets[@]}" \
  | tee "$build/smoke.out" || status=$?

# A time-out is checked once more: the saved input runs ten times on its own
# (same limit). An input that runs to its end each time did not hang: the
# run was held up from outside while many targets shared the machine (the
# answers are scripted, so the input decides what a target does; for the
# threaded targets the ten runs give a race ten more chances). The report
# below is printed either way; only a time-out that repeats fails.
timeout_repeats() {
  local name=$1 input
  input=$(sed -n -E 's/.*Test unit written to ([^ ]+).*/\1/p' "$build/$name.log" | tail -1)
  [ -n "$input" ] && [ -f "$input" ] || return 0
  local runs=()
  for _ in 1 2 3 4 5 6 7 8 9 10; do runs+=("$input"); done
  if timeout -k 5 $((limit * 10 + 30)) "$build/$name" -timeout="$limit" "${runs[@]}" >"$build/$name.recheck.log" 2>&1; then
    echo "     the saved input ran 10 times on its own within the limit ($(grep -o -E 'in [0-9]+ ms' \
      "$build/$name.recheck.log" | awk 'BEGIN { m = 0 } { if ($2 + 0 > m) m = $2 + 0 } END { print "longest " m " ms" }')): not a hang"
    return 1
  fi
  echo "     the time-out repeats with the saved input on its own (see $build/$name.recheck.log)"
  return 0
}

failed=0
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
  if grep -q 'ERROR: libFuzzer: timeout' "$build/$name.log" && ! timeout_repeats "$name"; then continue; fi
  failed=1
done
# run.sh failed for something other than the targets' own results.
if [ "$status" -ne 0 ] && ! grep -q '^FAIL' "$build/smoke.out"; then failed=1; fi
echo "fuzz smoke: done in $(( $(date +%s) - start ))s"
exit "$failed"
