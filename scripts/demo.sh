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
#      the framework's messages shown (the driver's own texts, in Chinese,
#      with an English gloss); the touches on the sensor are scripted,
#   5. stops everything it started and removes its private directory.
# The build shows its progress; its whole output is in $BUILD_DIR/demo-build.log.
# Runs as root (packages, mount namespace). Nothing outside the build
# directory, the private directory and the namespace is changed.
#   bash scripts/demo.sh [--keep]
# --keep keeps the private directory, ${TMPDIR:-/tmp}/q614-e2e.XXXXXX (named
# at the end), with the logs of the daemon, the driver (syslog.log), the bus,
# polkit and the client under logs/.
# --help (or -h) prints the usage; an unknown option prints it too and ends
# with status 2; both before anything is set up or built.
set -euo pipefail

usage() {
  cat <<'USAGE'
usage: bash scripts/demo.sh [--keep]

Installs the packages the project needs, builds the driver and the emulated
module's runner (build directory $BUILD_DIR, default build-demo), installs
the driver into a private prefix and runs it in the real biometric framework
against the emulated module. Runs as root.

  --keep     keep the run's private directory at the end, with the logs of
             the daemon, the driver, the bus, polkit and the client:
             ${TMPDIR:-/tmp}/q614-e2e.XXXXXX, named at the end
  -h, --help show this text and stop
USAGE
}

ARGS=()
for arg in "$@"; do
  case $arg in
    --keep) ARGS+=("$arg") ;;
    -h | --help) usage; exit 0 ;;
    *)
      echo "demo: unknown option $arg" >&2
      usage >&2
      exit 2
      ;;
  esac
done

cd "$(dirname "$0")/.."

if ((EUID != 0)); then
  echo "demo: run as root (it installs packages and uses a private mount namespace)" >&2
  exit 1
fi

# Ctrl-C (or SIGINT, SIGTERM, SIGHUP to this script or its process group)
# stops the run: the step under way (set-up or build) runs in a session of
# its own and is stopped as a whole (SIGKILL after a grace), one line says
# so, and the exit status is 128 + the signal's number (130 for SIGINT). The
# last step, the run in the framework, is the end-to-end harness itself
# (exec), which stops everything it started the same way.
SIGNAL="" STEP=""
stop_step() {
  [[ -n $SIGNAL ]] || SIGNAL=$1
  [[ -z $STEP ]] || kill -INT -- "-$STEP" 2>/dev/null || true
}
for sig in INT TERM HUP; do
  # shellcheck disable=SC2064
  trap "stop_step $sig" "$sig"
done

# step LOG CMD...: runs CMD (output to the file LOG, when not empty) as
# a session of its own and waits for it; a background job ignores SIGINT
# unless told otherwise. After a stop signal the step gets 10 s to end.
step() {
  local log=$1 st=0 n left
  shift
  if [[ -n $log ]]; then
    env --default-signal=INT setsid "$@" >"$log" 2>&1 &
  else
    env --default-signal=INT setsid "$@" &
  fi
  STEP=$!
  [[ -z $SIGNAL ]] || stop_step "$SIGNAL"
  wait "$STEP" || st=$?
  # A trap ends the wait early.
  for ((n = 0; n < 100; n++)); do
    kill -0 "$STEP" 2>/dev/null || break
    sleep 0.1
  done
  # Nothing of it outlives it: what is left of its session (a compiler of
  # the build tool, a command that did not stop) is killed.
  for ((n = 0; n < 50; n++)); do
    left=$(ps -o pid= -s "$STEP" || true)
    [[ -n $left ]] || break
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null || true
    sleep 0.1
  done
  STEP=""
  return "$st"
}

# stopped WHAT: after a step, ends the script when a stop signal came.
stopped() {
  [[ -n $SIGNAL ]] || return 0
  echo "demo: interrupted (SIG$SIGNAL) during the $1, which is stopped" >&2
  exit $((128 + $(kill -l "$SIGNAL")))
}

# The build's progress, condensed: the build tool's "[n/N]" (Ninja) or
# "[ n%]" (Make) status as one line rewritten in place on a terminal, or a
# line every 10 % otherwise; the whole output goes to the log file.
progress() {
  trap '' INT TERM HUP  # to the end of the output, whatever stops the build
  local line pct shown mark=0 open=0 tty=0
  local ninja='^\[ *([0-9]+)/([0-9]+)\]' make='^\[ *([0-9]+)%\]'
  [[ -t 1 ]] && tty=1
  # In the shell, line by line: awk (mawk) reads a pipe in blocks.
  exec 3>"$1"
  while IFS= read -r line || [[ -n $line ]]; do
    printf '%s\n' "$line" >&3
    if [[ $line =~ $ninja ]]; then
      # [0/N] is the check of the configuration, before the build.
      ((BASH_REMATCH[1] > 0)) || continue
      pct=$((100 * BASH_REMATCH[1] / BASH_REMATCH[2]))
      printf -v shown 'built %3d%% [%d/%d]' "$pct" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    elif [[ $line =~ $make ]]; then
      pct=$((10#${BASH_REMATCH[1]}))
      printf -v shown 'built %3d%%' "$pct"
    else
      continue
    fi
    if ((tty)); then
      printf '\r   %s' "$shown"
      open=1
    elif ((pct >= mark)); then
      printf '   %s\n' "$shown"
      mark=$(((pct / 10 + 1) * 10))
    fi
  done
  exec 3>&-
  ((open == 0)) || echo
}

echo "== set-up"
rc=0
step "" bash scripts/setup.sh || rc=$?
stopped set-up
((rc == 0)) || exit "$rc"

build=${BUILD_DIR:-build-demo}
echo "== build ($build)"
mkdir -p "$build"
# Ninja for a new build directory (its "[n/N]" status shows the progress);
# one made before keeps its generator.
generator=(-G Ninja)
[[ -e $build/CMakeCache.txt ]] && generator=()
rc=0
step "$build/demo-configure.log" cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo || rc=$?
stopped "build's configuration"
if ((rc != 0)); then
  cat "$build/demo-configure.log"
  exit 1
fi
# Only what the run needs: the driver and the emulated module's runner.
exec {progress_fd}> >(progress "$build/demo-build.log")
progress_pid=$!
rc=0
# Ninja directly: `cmake --build` passes its output on in blocks of a few
# dozen lines.
if [[ -e $build/build.ninja ]]; then
  tool=(ninja -C "$build" -j"$(nproc)")
else
  tool=(cmake --build "$build" -j"$(nproc)" --target)
fi
step "/dev/fd/$progress_fd" "${tool[@]}" vxbio_driver fpemu-runner || rc=$?
exec {progress_fd}>&-
wait "$progress_pid" || true
stopped build
if ((rc != 0)); then
  tail -n 50 "$build/demo-build.log"
  echo "demo: the build failed (whole log: $build/demo-build.log)" >&2
  exit 1
fi

echo "== install into a private prefix, then run the framework"
exec bash tests/e2e/e2e.sh --runner "$build/fpemu-runner" --install-from "$build" --demo ${ARGS[@]+"${ARGS[@]}"}
