#!/usr/bin/env bash
# Sets up the machine, builds the project twice (plain with -Werror, and with
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole suite in
# both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCOS_WERROR=ON "$@" >/dev/null
  if ! cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    echo "build failed in $dir" >&2
    return 1
  fi
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
}

echo "== plain build"
run_suite build
echo "== sanitized build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCOS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
echo "== fuzz smoke run (clang, libFuzzer)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  FUZZ_BUILD_JOBS=$jobs bash tests/fuzz/smoke.sh
echo "== ThreadSanitizer build (threaded operations, the module emulator, the driver's device session on USB and serial)"
tsan_tests="threaded_fp_test threaded_skf_test threaded_fp_pty_test threaded_capi_test fpmodule_emulator_test driver_device_test driver_serial_test driver_ops_threads_test"
cmake -S . -B build-tsan -DCOS_WERROR=ON -DCOS_SANITIZE_THREAD=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
# shellcheck disable=SC2086
cmake --build build-tsan -j"$jobs" --target $tsan_tests >build-tsan/build.log 2>&1 || { cat build-tsan/build.log; exit 1; }
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
  ctest --test-dir build-tsan --output-on-failure -R "^($(echo $tsan_tests | tr ' ' '|'))$"
