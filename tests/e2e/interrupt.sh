#!/usr/bin/env bash
# A stop signal ends the end-to-end run (the demo's last step) cleanly:
#
#   interrupt.sh E2E_SH FPEMU_RUNNER BUILD_DIR
#
# Each case starts e2e.sh (installing BUILD_DIR) as a session of its own,
# waits until the framework daemon is up (and, in some cases, until a client
# call is under way), sends the signal to the script or to its process group
# (as a terminal's Ctrl-C does), and checks that the run
#   - ends within 30 s with 128 + the signal's number,
#   - says once that it was interrupted, and shows no logs,
#   - leaves no process behind: none of its session, none in its private
#     mount namespace (nothing keeps it and its mounts once the test lets
#     go of it), none with its work directory in its environment,
#   - leaves no work directory behind.
set -euo pipefail

E2E_SH=$(readlink -f "$1")
RUNNER=$(readlink -f "$2")
BUILD=$(readlink -f "$3")
((EUID == 0)) || { echo "interrupt: skipped: needs root (mount namespace, private bus)" >&2; exit 77; }

T=$(mktemp -d "${TMPDIR:-/tmp}/q614-interrupt.XXXXXX")
RUN=""
cleanup() {
  # A failed case's run is not left behind: its session is killed.
  if [[ -n $RUN ]]; then
    # shellcheck disable=SC2046
    kill -KILL $(ps -o pid= -s "$RUN") 2>/dev/null || true
    wait "$RUN" 2>/dev/null || true
  fi
  rm -rf --one-file-system "$T"
}
trap cleanup EXIT

fail() {
  printf 'interrupt: FAILED: %s: %s\n' "$CASE" "$*" >&2
  if [[ -s $T/out ]]; then
    printf -- '----- the run'"'"'s output\n' >&2
    cat "$T/out" >&2
  fi
  exit 1
}

# The run's processes, by session, as "pid args" (not those that ended and
# wait for their parent to collect them).
session() { ps -o pid=,stat=,args= -s "$RUN" | awk '$2 !~ /^Z/' || true; }
# Processes whose environment names the run's work directories.
by_environment() {
  grep -lszF "E2E_WORK=$T/tmp/" /proc/[0-9]*/environ | tr -dc '0-9\n' || true
}
# Processes in the mount namespace NS (its number).
in_namespaces() {
  ps -e -o pid=,stat=,args=,mntns= | awk -v ns="$1" '$2 !~ /^Z/ && $NF == ns'
}

# wait_for SECONDS WHAT COMMAND...: polls COMMAND every 0.1 s; fails saying
# WHAT it waited for, or when the run ended first.
wait_for() {
  local secs=$1 what=$2 n
  shift 2
  for ((n = 0; n < secs * 10; n++)); do
    "$@" && return 0
    kill -0 "$RUN" 2>/dev/null || fail "the run ended while waiting for $what"
    sleep 0.1
  done
  fail "no $what after ${secs}s"
}
out_has() { grep -qsF -- "$1" "$T/out"; }
client_running() { session | grep -q ' biometric-auth-client '; }

# name | e2e.sh option | output that says the daemon is up | wait for a
# client call | signal | sent to the script (pid) or its group
CASES=(
  "SIGINT to the script||--- The framework lists the driver|no|INT|pid"
  "Ctrl-C during a client call||--- Enroll: the module sees finger 1|yes|INT|group"
  "SIGTERM to the narrated demo during a client call|--demo|=== Enroll: the module sees finger 1|yes|TERM|pid"
)

own_ns=$(stat -L -c %i /proc/self/ns/mnt)
for c in "${CASES[@]}"; do
  IFS='|' read -r CASE option marker client sig to <<<"$c"
  # On a loaded machine the run may be past its client calls before one is
  # seen (each lasts a moment): nothing was tested then, and the case starts
  # again, three times at most.
  for ((attempt = 1; ; attempt++)); do
    rm -rf --one-file-system "${T:?}/tmp"
    mkdir "$T/tmp"
    opts=(--runner "$RUNNER" --install-from "$BUILD" --deadline 200)
    [[ -n $option ]] && opts+=("$option")
    # As a session of its own (its process group is its pid), with SIGINT at
    # its default: a background job of a script ignores it otherwise.
    TMPDIR=$T/tmp env --default-signal=INT setsid bash "$E2E_SH" "${opts[@]}" >"$T/out" 2>&1 &
    RUN=$!

    wait_for 60 "'$marker' in the output" out_has "$marker"
    seen=yes
    if [[ $client == yes ]]; then
      seen=""
      for ((n = 0; n < 300; n++)); do
        client_running && { seen=yes; break; }
        kill -0 "$RUN" 2>/dev/null || break
        sleep 0.1
      done
    fi
    procs=$(session)
    [[ -n $seen ]] && grep -q 'biometric-authenticationd' <<<"$procs" && break
    if [[ $client == yes ]] && ((attempt < 3)) && grep -qF -- "--- All steps passed" <(sed 's/^=== /--- /' "$T/out"); then
      echo "interrupt: $CASE: the run was past its client calls before one was seen; started again" >&2
      # shellcheck disable=SC2046
      kill -KILL $(ps -o pid= -s "$RUN") 2>/dev/null || true
      wait "$RUN" 2>/dev/null || true
      RUN=""
      continue
    fi
    [[ -n $seen ]] || fail "no biometric-auth-client running after 30s"
    fail "no framework daemon in the run's session: $procs"
  done
  # The private namespace: that of the run's processes that is not ours,
  # held open here to the end of the case (its number would go to the next
  # namespace made on the machine once it is gone), through a process that
  # is still the run's after it was opened.
  # A process listed may end before its namespace is opened (a short call
  # of the run's): then another is taken.
  held=""
  for ((n = 0; n < 50; n++)); do
    pid="" ns=""
    read -r pid ns < <(ps -o pid=,mntns= -s "$RUN" | awk -v own="$own_ns" '$2 != own && $2 != "-" {print; exit}') || true
    [[ -n $ns ]] || fail "no process of the run in a private mount namespace"
    if exec {nsfd}<"/proc/$pid/ns/mnt"; then
      if [[ $(ps -o sid= -p "$pid" | tr -d ' ') == "$RUN" && $(stat -L -c %i "/dev/fd/$nsfd") == "$ns" ]]; then
        held=yes
        break
      fi
      exec {nsfd}<&-
    fi 2>/dev/null
    sleep 0.1
  done
  [[ -n $held ]] || fail "the run's processes in its namespace all went before it could be held"

  start=$SECONDS
  if [[ $to == group ]]; then kill -s "$sig" -- "-$RUN"; else kill -s "$sig" "$RUN"; fi
  for ((n = 0; n < 300; n++)); do
    kill -0 "$RUN" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$RUN" 2>/dev/null && fail "still running 30 s after SIG$sig"
  rc=0
  wait "$RUN" || rc=$?
  took=$((SECONDS - start))
  left=$(session)
  [[ -z $left ]] || fail "processes of its session left: $left"
  left=$(in_namespaces "$ns")
  [[ -z $left ]] || fail "processes left in its mount namespace: $left"
  exec {nsfd}<&-
  left=$(by_environment)
  [[ -z $left ]] || fail "processes with its work directory in their environment left: $left"
  ! grep -qF " $T/" /proc/self/mountinfo || fail "mounts left under $T"
  left=$(ls -A "$T/tmp")
  [[ -z $left ]] || fail "temporary files left: $left"
  want=$((128 + $(kill -l "$sig")))
  ((rc == want)) || fail "exit status $rc, expected $want"
  lines=$(grep -c '^e2e: interrupted' "$T/out" || true)
  ((lines == 1)) || fail "$lines lines say it was interrupted, expected 1"
  ! grep -q -e '^----- ' -e 'FAILED' "$T/out" || fail "logs or failures shown after the stop signal"
  echo "interrupt: $CASE: ended in ${took}s with status $rc, nothing left"
  RUN=""
done
