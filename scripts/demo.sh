#!/usr/bin/env bash
# The fingerprint driver in the real biometric framework, on an emulated
# module, from a fresh machine:
#   1. installs the Debian packages (scripts/setup.sh),
#   2. builds the driver and the emulated module's runner (build dir:
#      $BUILD_DIR, default build-demo),
#   3. installs the driver into a private prefix (cmake --install),
#   4. in a private mount namespace, starts a private system bus, polkitd,
#      the emulated module and the framework daemon, registers the driver
#      with biometric-config-tool, and runs enroll -> list -> verify (the
#      enrolled finger, then another one) -> identify -> search -> delete
#      through biometric-auth-client and the daemon's D-Bus interface, with
#      the framework's messages shown; the touches on the sensor are scripted,
#   5. stops everything it started and removes its private directory.
# Runs as root (packages, mount namespace). Nothing outside the build
# directory, the private directory and the namespace is changed.
#   bash scripts/demo.sh [--keep]      (--keep: keep the logs' directory)
set -euo pipefail
cd "$(dirname "$0")/.."

if ((EUID != 0)); then
  echo "demo: run as root (it installs packages and uses a private mount namespace)" >&2
  exit 1
fi

echo "== set-up"
bash scripts/setup.sh

build=${BUILD_DIR:-build-demo}
echo "== build ($build)"
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/demo-configure.log" 2>&1 ||
  { cat "$build/demo-configure.log"; exit 1; }
# Only what the run needs: the driver and the emulated module's runner.
if ! cmake --build "$build" -j"$(nproc)" --target vxbio_driver fpemu-runner >"$build/demo-build.log" 2>&1; then
  tail -n 50 "$build/demo-build.log"
  echo "demo: the build failed (whole log: $build/demo-build.log)" >&2
  exit 1
fi

echo "== install into a private prefix, then run the framework"
exec bash tests/e2e/e2e.sh --runner "$build/fpemu-runner" --install-from "$build" --demo "$@"
