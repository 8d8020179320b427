#!/usr/bin/env bash
# The whole check, as CI runs it (.ci/run). After setting up the machine it
# makes four builds, each followed by its run, in this order:
#   1. plain build with -Werror, then the whole suite;
#   2. AddressSanitizer + UndefinedBehaviorSanitizer build (Debug, -Werror),
#      then the whole suite except the framework end-to-end test with the
#      real driver (e2e_framework): the framework's daemon is not
#      instrumented, and an instrumented driver needs the sanitizer runtime
#      preloaded into the daemon, under which the daemon can deadlock in its
#      start-up (glibc's gettext lock, before any driver code runs);
#   3. every registered fuzz target built with clang (libFuzzer, ASan,
#      UBSan), then a short fuzzing run of all of them together
#      (tests/fuzz/smoke.sh: a fixed total time, however many targets);
#   4. ThreadSanitizer build (Debug, -Werror) of the threaded operations,
#      the module emulator and the driver's device session on USB and serial
#      (tsan_tests below), then their run.
# Each stage prints its wall time (and the processor time it used) at its
# end, also when it fails. Builds use every processor (nproc, which counts
# only the processors the run may use, e.g. under taskset); the test runs
# start three tests per processor, since most of a test's time is spent
# waiting for an emulated device (a sanitized run at two a processor kept
# only one processor busy), and the ThreadSanitizer run two (its programs
# spend more of their time computing). New build trees use Ninja when it is
# there.
#
#   bash scripts/test.sh [--no-skips]
# Run by hand, a test may skip when the machine lacks what it needs (root,
# the right to make device nodes, mount namespaces) and says what; the run
# still passes. With --no-skips (CI, .ci/run) every skip is a failure that
# names the test and what was absent, in all four stages: the builds are
# configured with COS_TESTS_NO_SKIPS (cmake/NoSkips.cmake), the fuzz smoke
# run fails on a fuzz target that is not built, and the ThreadSanitizer
# stage on a test of its list that is not registered.
set -euo pipefail
cd "$(dirname "$0")/.."
no_skips=OFF
for arg in "$@"; do
  case $arg in
    --no-skips) no_skips=ON ;;
    *) echo "usage: bash scripts/test.sh [--no-skips]" >&2; exit 2 ;;
  esac
done
bash scripts/setup.sh

# The four build trees of a whole run take about 7.5 GB in this folder
# (plain 2 GB, sanitized 4.5 GB, fuzz 0.5 GB, ThreadSanitizer 0.3 GB); a build
# that runs out of room ends in "No space left on device" from the compiler.
need_kb=$((8 * 1024 * 1024))
free_kb=$(df -Pk . | awk 'NR == 2 {print $4}')
have_kb=$({ du -sk build build-asan build-fuzz build-tsan 2>/dev/null || true; } | awk '{s += $1} END {print s + 0}')
if [ "$((free_kb + have_kb))" -lt "$need_kb" ]; then
  echo "== note: $((free_kb / 1024)) MB free in $PWD and $((have_kb / 1024)) MB of build trees here;" \
    "a whole run's trees take about $((need_kb / 1024)) MB" >&2
fi

jobs=$(nproc)
test_jobs=$((3 * jobs))
if command -v ninja >/dev/null; then export CMAKE_GENERATOR=Ninja; fi

# Stage times: wall, and processor time (user + system) of the children
# this shell has waited for.
hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $16 + $17}' /proc/$$/stat; }
stage_name=""
stage_end() {
  [ -n "$stage_name" ] || return 0
  echo "== $stage_name: ${1:-done} in $(( $(date +%s) - stage_t0 ))s ($(( ($(cpu_ticks) - stage_c0) / hz ))s of processor time)"
  stage_name=""
}
stage_next() {
  stage_end
  stage_name=$1
  stage_t0=$(date +%s)
  stage_c0=$(cpu_ticks)
}
trap 'stage_end failed' EXIT

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCOS_WERROR=ON -DCOS_TESTS_NO_SKIPS=$no_skips "$@" >/dev/null
  if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    echo "build failed in $dir" >&2
    return 1
  fi
  seed_test_costs "$dir"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$test_jobs"
}

# CTest starts the tests it knows to be long first; a new tree learns the
# lengths from the plain tree's run, so that its longest tests do not start
# last and hold up the end of the run.
seed_test_costs() {
  local from=build/Testing/Temporary/CTestCostData.txt to=$1/Testing/Temporary
  if [ -f "$from" ] && [ ! -f "$to/CTestCostData.txt" ]; then mkdir -p "$to" && cp "$from" "$to/"; fi
}

stage_next "plain build and suite"
echo "== plain build"
run_suite build
stage_next "sanitized build and suite"
echo "== sanitized build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCOS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
stage_next "fuzz build and smoke run"
echo "== fuzz smoke run (clang, libFuzzer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  FUZZ_BUILD_JOBS=$jobs FUZZ_JOBS=$jobs FUZZ_NO_SKIPS=$no_skips bash tests/fuzz/smoke.sh
stage_next "ThreadSanitizer build and run"
echo "== ThreadSanitizer build (threaded operations, the module emulator, the driver's device session on USB and serial)"
tsan_tests="threaded_fp_test threaded_skf_test threaded_fp_pty_test threaded_capi_test fpmodule_emulator_test driver_device_test driver_serial_test driver_ops_threads_test"
cmake -S . -B build-tsan -DCOS_WERROR=ON -DCOS_TESTS_NO_SKIPS=$no_skips -DCOS_SANITIZE_THREAD=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
# A name of the list that the tree does not register would be left out
# without a word.
registered=$(ctest --test-dir build-tsan -N | sed -n -E 's/^ *Test +#[0-9]+: +([^ ]+).*/\1/p')
missing=""
for t in $tsan_tests; do grep -qx "$t" <<<"$registered" || missing="$missing $t"; done
if [ -n "$missing" ]; then
  echo "ThreadSanitizer stage: not registered in build-tsan:$missing" >&2
  [ "$no_skips" = OFF ] || exit 1
  tsan_tests=$(for t in $tsan_tests; do case "$missing " in *" $t "*) ;; *) printf '%s ' "$t" ;; esac; done)
fi
# shellcheck disable=SC2086
cmake --build build-tsan -j"$jobs" --target $tsan_tests >build-tsan/build.log 2>&1 || { cat build-tsan/build.log; exit 1; }
seed_test_costs build-tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
  ctest --test-dir build-tsan --output-on-failure --no-tests=error -j"$((2 * jobs))" -R "^($(echo $tsan_tests | tr ' ' '|'))$"
stage_end
