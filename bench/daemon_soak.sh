#!/usr/bin/env bash
# The daemon's memory over a soak, with the driver and with a minimal one.
#
#   bench/daemon_soak.sh [--build DIR] [--cycles N] [--driver-from DIR]
#
# Runs the framework daemon twice on a private bus against the emulated
# module (tests/e2e/e2e.sh --soak): once with the e2e probe driver (a
# minimal stand-in: every call does next to nothing) and once with the
# driver installed from the build, each for N cycles of enroll, verify,
# identify and clean of one finger. The framework runs every driver call
# on a new thread and keeps something per call, which the probe's soak
# shows; the driver's share is the difference of the two growths.
# Needs root (see tests/e2e/e2e.sh) and a build with the tests (the runner
# and the probe driver); --driver-from installs the driver from another
# build (an earlier version's, to compare). Exit status 0 when both soaks ran.
set -euo pipefail
ROOT=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/.." && pwd)
BUILD=$ROOT/build CYCLES=200 DRIVER_FROM=""
while (($#)); do
  case $1 in
    --build) BUILD=$(readlink -f "$2"); shift 2 ;;
    --cycles) CYCLES=$2; shift 2 ;;
    --driver-from) DRIVER_FROM=$(readlink -f "$2"); shift 2 ;;
    *) echo "daemon_soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ $CYCLES =~ ^[1-9][0-9]*$ ]] || { echo "daemon_soak: bad --cycles" >&2; exit 2; }
RUNNER=$BUILD/fpemu-runner
PROBE=$BUILD/libe2e_probe_driver.so
for f in "$RUNNER" "$PROBE"; do
  [[ -e $f ]] || { echo "daemon_soak: $f is missing (build the tests in $BUILD)" >&2; exit 2; }
done
# Ten seconds a cycle is far more than one takes.
DEADLINE=$((120 + CYCLES * 10))

OUT=$(mktemp -d "${TMPDIR:-/tmp}/daemon-soak.XXXXXX")
trap 'rm -rf "$OUT"' EXIT

# soak NAME ARGS...: one run; its "soak:" lines shown, its growth kept.
soak() {
  local name=$1; shift
  echo "== $name: $CYCLES cycles"
  if ! bash "$ROOT/tests/e2e/e2e.sh" --runner "$RUNNER" --deadline "$DEADLINE" --soak "$CYCLES" "$@" \
      >"$OUT/$name.log" 2>&1; then
    cat "$OUT/$name.log" >&2
    echo "daemon_soak: the $name soak failed" >&2
    exit 1
  fi
  grep '^soak:' "$OUT/$name.log"
  local growth
  growth=$(sed -n 's/^soak: .* growth \(-\?[0-9]*\) kB$/\1/p' "$OUT/$name.log")
  [[ -n $growth ]] || { echo "daemon_soak: no growth figure from the $name soak" >&2; exit 1; }
  printf '%s\n' "$growth" >"$OUT/$name.growth"
}

echo "machine: $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC')"
soak minimal --probe-driver "$PROBE"
soak driver --install-from "${DRIVER_FROM:-$BUILD}"
MIN=$(cat "$OUT/minimal.growth")
DRV=$(cat "$OUT/driver.growth")
echo "daemon RSS growth over $CYCLES cycles: minimal driver $MIN kB, driver $DRV kB, driver's share $((DRV - MIN)) kB"
