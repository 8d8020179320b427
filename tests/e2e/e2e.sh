#!/usr/bin/env bash
# The fingerprint driver inside the real biometric framework, end to end.
#
#   e2e.sh --runner FPEMU_RUNNER (--install-from BUILD_DIR | --prefix DIR | --probe-driver SO)
#          [--demo] [--keep] [--step-timeout SECONDS] [--deadline SECONDS]
#          [--soak CYCLES]
#
# Sets up a private world in a new mount namespace (nothing outside it and
# the private work directory is touched):
#   - tmpfs over /run/dbus, /etc/biometric-auth, /var/lib/biometric-auth and
#     the framework's drivers directory; a private /tmp (the daemon keeps its
#     pid file there); private /etc/passwd and /etc/group with one test user,
#     and root's home moved into the work directory (the framework keeps a
#     file in the home of the feature's user and of the caller);
#   - a private `dbus-daemon --system` with the framework's bus policy, and
#     polkitd on it: the daemon asks polkit before enroll, clean and rename
#     and refuses them when polkit cannot be reached; polkit itself allows
#     every action to root, the caller here, so no rule is needed. Starting
#     polkitd here also keeps the bus from activating one of its own;
#   - the driver copied from the install prefix and registered with one
#     `biometric-config-tool add-driver` call;
#   - fpemu-runner: the emulated module on a umockdev testbed, with the
#     framework daemon as its child (the testbed's process answers the
#     device's ioctls);
# then drives the daemon with `biometric-auth-client` (identify through the
# daemon's D-Bus method) and checks every step against the client's output,
# the framework's database and the templates in the emulated module,
# including a verification and an enrolment that the module drops with its
# "state invalid" answer (the driver recovers from both).
# Everything started is stopped at the end; every wait has a time-out.
# Ctrl-C (or SIGINT, SIGTERM, SIGHUP to the script or its process group)
# stops the run within seconds: everything started is stopped (SIGKILL after
# a short grace), the work directory removed (unless --keep), and one line
# says it was interrupted.
#
# --install-from BUILD_DIR  `cmake --install BUILD_DIR --prefix <private>` first
# --prefix DIR              a driver already installed under DIR
# --probe-driver SO         the test probe driver instead of the real one
#                           (daemon, bus, testbed and libusb road only)
# --demo                    narrate each step, with an English gloss after
#                           the driver's own texts (the README's main job)
# --keep                    keep the work directory (logs) at the end
#                           (E2E_KEEP_ON_FAILURE=1: keep it when a step fails)
# --step-timeout SECONDS    longest wait for one client call (default 60)
# --deadline SECONDS        longest whole run inside the namespace, after
#                           which everything is stopped (default 600)
# --soak CYCLES             instead of the steps: CYCLES rounds of enroll,
#                           verify, identify and clean of one finger, printing
#                           the daemon's resident memory ("soak: ..." lines)
# Exit status: 0 all steps passed, 77 cannot run here (not root, no
# framework), 128 + the signal's number when stopped by a signal (130
# SIGINT, 143 SIGTERM), anything else a failure.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
RUNNER="" PREFIX="" INSTALL_FROM="" PROBE="" DEMO=0 KEEP=0 STEP_TIMEOUT=60 DEADLINE=600 SOAK=0
while (($#)); do
  case $1 in
    --runner) RUNNER=$(readlink -f "$2"); shift 2 ;;
    --prefix) PREFIX=$(readlink -f "$2"); shift 2 ;;
    --install-from) INSTALL_FROM=$(readlink -f "$2"); shift 2 ;;
    --probe-driver) PROBE=$(readlink -f "$2"); shift 2 ;;
    --demo) DEMO=1; shift ;;
    --keep) KEEP=1; shift ;;
    --step-timeout) STEP_TIMEOUT=$2; shift 2 ;;
    --deadline) DEADLINE=$2; shift 2 ;;
    --soak) SOAK=$2; shift 2 ;;
    *) echo "e2e: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -x $RUNNER ]] || { echo "e2e: --runner must name the fpemu-runner program" >&2; exit 2; }
[[ -n $PREFIX || -n $INSTALL_FROM || -n $PROBE ]] || { echo "e2e: no driver given" >&2; exit 2; }
[[ $STEP_TIMEOUT =~ ^[1-9][0-9]*$ ]] || { echo "e2e: bad --step-timeout" >&2; exit 2; }
[[ $DEADLINE =~ ^[1-9][0-9]*$ ]] || { echo "e2e: bad --deadline" >&2; exit 2; }
[[ $SOAK =~ ^[0-9]+$ ]] || { echo "e2e: bad --soak" >&2; exit 2; }

FW_DIR=/usr/lib/biometric-authentication
DAEMON=$FW_DIR/biometric-authenticationd
DRIVERS_DIR=$FW_DIR/drivers
DB=/var/lib/biometric-auth/biometric.db
DRIVERS_CONF=/etc/biometric-auth/biometric-drivers.conf
CONF_TEMPLATE=/usr/share/biometric-auth/biometric-drivers.conf.template
BUS_POLICY=/etc/dbus-1/system.d/org.ukui.Biometric.conf
POLKITD=/usr/lib/polkit-1/polkitd
DRIVER_JSON_NAME=com.vexorindo.q614.json
TEST_USER=q614e2e
OTHER_USER=q614other

# Inside the namespace: the outer part's mark that a stop signal came. Its
# SIGINT alone may be lost: bash drops its INT trap when the command it waits
# for catches SIGINT and exits (the client does), so the run also looks for
# the mark between its steps and before it reports a failure.
stop_requested() { [[ -n ${E2E_INNER:-} && -e ${E2E_WORK:-}/interrupted ]]; }
stop_if_requested() { if stop_requested; then INTERRUPTED=1; exit 130; fi; }

say() { printf '%s\n' "$*"; }
banner() {
  stop_if_requested
  if ((DEMO)); then printf '\n=== %s\n' "$*"; else printf -- '--- %s\n' "$*"; fi
  # The step under way, for the outer part's report when the deadline ends
  # the run.
  [[ -n ${E2E_INNER:-} ]] && printf '%s (from %s)\n' "$*" "$(date +%T)" >"$E2E_WORK/step" || true
}
fail() { stop_if_requested; printf 'e2e: FAILED: %s\n' "$*" >&2; exit 1; }
skip() { printf 'e2e: skipped: %s\n' "$*" >&2; exit 77; }

# ---------------------------------------------------------------------------
# Outside the namespace: checks, the private work directory, the install.
if [[ -z ${E2E_INNER:-} ]]; then
  ((EUID == 0)) || skip "needs root (mount namespace, private bus)"
  for tool in unshare umockdev-wrapper dbus-daemon dbus-send sqlite3 jq timeout biometric-auth-client \
              biometric-config-tool; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (bash scripts/setup.sh)"
  done
  for f in "$DAEMON" "$BUS_POLICY" "$POLKITD" "$CONF_TEMPLATE"; do
    [[ -e $f ]] || skip "$f is missing (bash scripts/setup.sh)"
  done
  unshare --mount true 2>/dev/null || skip "no private mount namespace here (unshare --mount failed)"
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/q614-e2e.XXXXXX")
  chmod 0755 "$WORK"

  # A stop signal (Ctrl-C on the terminal, or SIGINT, SIGTERM or SIGHUP to
  # this process or its group) ends the run at once. The run in the
  # namespace is a process group of its own (timeout's), out of the
  # terminal's reach: it gets SIGINT from here (timeout passes it on to its
  # group), which tells it to stop what it started quietly and quickly; the
  # deadline's SIGTERM is a failure and shows the logs.
  SIGNAL="" INNER="" FORWARDED=""
  # A second signal changes nothing: the run is stopping already, and
  # timeout's SIGKILL to its group 10 s after the first (-k) and the sweep
  # below see to a run that does not stop.
  stop_run() {
    [[ -n $SIGNAL ]] || SIGNAL=$1
    if [[ -n $INNER && -z $FORWARDED ]]; then
      FORWARDED=1
      : >"$WORK/interrupted"
      kill -INT "$INNER" 2>/dev/null || true
    fi
  }
  for sig in INT TERM HUP; do
    # shellcheck disable=SC2064
    trap "stop_run $sig" "$sig"
  done

  # The run's namespace, held open here (NSFD) from when the run has made it
  # to the end: a namespace's number is given to a new one as soon as it is
  # gone, and the sweep below must never take another namespace's processes
  # for the run's. The run writes its shell's pid and the number (mntns).
  NSFD="" NS=x
  hold_namespace() {
    local pid ns
    [[ -s $WORK/mntns ]] || return 1
    read -r pid ns <"$WORK/mntns"
    { exec {NSFD}<"/proc/$pid/ns/mnt"; } 2>/dev/null || { NSFD=""; return 1; }
    if [[ $(stat -L -c %i "/dev/fd/$NSFD") == "$ns" ]]; then
      NS=$ns
      return 0
    fi
    exec {NSFD}<&-
    NSFD=""
    return 1
  }

  # Kills whatever is left in the run's namespace or process group: nothing
  # when the run stopped all it started, but a process it missed (or all of
  # them, when the deadline's SIGKILL ended the run itself) would otherwise
  # outlive it and keep the namespace and its mounts.
  sweep() {
    local left n
    for ((n = 0; n < 100; n++)); do
      left=$(ps -e -o pid=,pgid=,stat=,mntns= |
             awk -v pg="${INNER:-x}" -v ns="$NS" '$3 !~ /^Z/ && ($2 == pg || $4 == ns) {print $1}')
      [[ -z $left ]] && return 0
      # shellcheck disable=SC2086
      kill -KILL $left 2>/dev/null || true
      sleep 0.1
    done
    say "e2e: still running after SIGKILL: $(echo $left)" >&2
    return 1
  }

  # finish STATUS: clean up and exit; a stop signal ends with 128 + its
  # number and one line saying so.
  finish() {
    local rc=$1
    # timeout's status: the deadline ended the run (SIGTERM, then SIGKILL).
    if [[ -z $SIGNAL ]] && ((rc == 124 || rc == 137)); then
      say "e2e: FAILED: the run did not end within its deadline of ${DEADLINE}s (at $(date +%T)); the step under way: $(cat "$WORK/step" 2>/dev/null || echo "none yet")" >&2
      local f
      for f in "$WORK"/logs/*.log; do
        [[ -s $f ]] || continue
        printf '\n----- %s (last 40 lines)\n' "${f##*/}" >&2
        tail -n 40 "$f" >&2
      done
    fi
    sweep || { ((rc != 0)) || rc=1; }
    if [[ -n $NSFD ]]; then exec {NSFD}<&-; fi
    if ((KEEP)) || { [[ -z $SIGNAL ]] && ((rc != 0)) && [[ -n ${E2E_KEEP_ON_FAILURE:-} ]]; }; then
      kept="work directory kept: $WORK"
    else
      # Nothing is mounted under $WORK outside the namespace.
      rm -rf --one-file-system "$WORK"
      kept="work directory removed"
    fi
    if [[ -n $SIGNAL ]]; then
      say "e2e: interrupted (SIG$SIGNAL): everything it started is stopped, $kept" >&2
      exit $((128 + $(kill -l "$SIGNAL")))
    fi
    [[ $kept == "work directory kept"* ]] && say "e2e: $kept"
    exit "$rc"
  }

  if [[ -n $INSTALL_FROM ]]; then
    PREFIX=$WORK/prefix
    if ! cmake --install "$INSTALL_FROM" --prefix "$PREFIX" >"$WORK/install.log" 2>&1; then
      [[ -n $SIGNAL ]] && finish 1
      cat "$WORK/install.log" >&2
      rm -rf --one-file-system "$WORK"
      fail "cmake --install $INSTALL_FROM"
    fi
  fi
  [[ -n $SIGNAL ]] && finish 1
  args=(--runner "$RUNNER" --step-timeout "$STEP_TIMEOUT" --soak "$SOAK")
  [[ -n $PREFIX ]] && args+=(--prefix "$PREFIX")
  [[ -n $PROBE ]] && args+=(--probe-driver "$PROBE")
  ((DEMO)) && args+=(--demo)
  # In the background, so that a stop signal's trap runs at once rather than
  # when the run ends.
  E2E_INNER=1 E2E_WORK=$WORK timeout -k 10 "$DEADLINE" unshare --mount --propagation private bash "$SELF" "${args[@]}" &
  INNER=$!
  [[ -n $SIGNAL ]] && stop_run "$SIGNAL"
  for ((n = 0; n < 300; n++)); do
    hold_namespace && break
    kill -0 "$INNER" 2>/dev/null || break
    sleep 0.1
  done
  rc=0
  wait "$INNER" || rc=$?
  # A trap ends the wait early; the run is waited for to its end.
  while kill -0 "$INNER" 2>/dev/null; do
    rc=0
    wait "$INNER" || rc=$?
  done
  finish "$rc"
fi

# ---------------------------------------------------------------------------
# Inside the private mount namespace.
WORK=${E2E_WORK:?}
# This shell and the namespace's number, for the outer part (hold_namespace).
echo "$$ $(stat -L -c %i /proc/self/ns/mnt)" >"$WORK/mntns.new"
mv "$WORK/mntns.new" "$WORK/mntns"
# The framework's own texts (the client's and the daemon's) in English; the
# driver's notify texts are its own.
export LC_ALL=C.UTF-8 LANG=C.UTF-8 LANGUAGE=
LOGS=$WORK/logs
mkdir -p "$LOGS" "$WORK/etc" "$WORK/stage"
CONTROL=$WORK/module.sock

# An empty private directory at DIR, made inside a private copy of its
# nearest existing parent (see shadow_dir) that leaves out DIR's own entry.
# Never a mount on the machine's DIR itself: the kernel takes a mount out of
# every namespace when the directory it is on is removed, and a process
# outside may remove DIR (libbiometric makes the framework's database folder
# whenever a program reaches the database; a clean-up removes it), which
# would leave the daemon with the machine's directory.
private_dir() {
  local dir=$1 parent
  parent=$(dirname "$dir")
  while [[ ! -d $parent ]]; do parent=$(dirname "$parent"); done
  [[ $parent != / ]] || fail "cannot make $dir: no parent of it but / exists"
  shadow_dir "$parent" "$(basename "$dir")"
  mkdir -p "$dir"
}

# Replaces DIR by a tmpfs that shows every entry of the original DIR (bind
# mounts, symbolic links copied) but the names given, so that new entries
# made in DIR stay private. The tmpfs is filled at a staging point and moved
# over DIR; the staging point is empty again afterwards. The entries are
# bound by one process (mount(2) directly): /tmp of a busy machine holds
# hundreds of them, and one mount(8) each took most of a minute under load.
shadow_dir() {
  local dir=$1; shift
  local stage
  stage=$(mktemp -d "$WORK/stage/s.XXXXXX")
  mount -t tmpfs -o "mode=$(stat -c %a "$dir")" e2e "$stage"
  /usr/bin/python3 - "$dir" "$stage" "$@" <<'PY' || fail "cannot shadow $dir"
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
MS_BIND = 4096
src, stage, skip = sys.argv[1], sys.argv[2], set(sys.argv[3:])
def bind(a, b):
    return libc.mount(a.encode(), b.encode(), None, MS_BIND, None) == 0
for name in os.listdir(src):
    if name in skip:
        continue
    e, t = os.path.join(src, name), os.path.join(stage, name)
    # Entries may vanish meanwhile (other programs' temporary files).
    try:
        if os.path.islink(e):
            os.symlink(os.readlink(e), t)
        elif os.path.isdir(e):
            os.mkdir(t)
            if not bind(e, t):
                os.rmdir(t)
        else:
            open(t, "w").close()
            if not bind(e, t):
                os.unlink(t)
    except OSError:
        pass
PY
  mount --move "$stage" "$dir"
}

PIDS=()
NAMES=()
# Set when the outer part passed on a stop signal: the run ends quickly and
# quietly (no logs, no messages; the outer part says it was interrupted).
INTERRUPTED=0
BG_CLIENT=""
# Stops what was started, newest first: SIGTERM, then SIGKILL after 10 s;
# after a stop signal, 5 s in all.
stop_all() {
  local i pid n=0 grace=100
  ((INTERRUPTED)) && grace=50
  # A client call in the background (its time-out passes the signal on, and
  # kills the client 5 s later).
  if [[ -n $BG_CLIENT ]]; then
    kill -TERM "$BG_CLIENT" 2>/dev/null || true
    wait "$BG_CLIENT" 2>/dev/null || true
    BG_CLIENT=""
  fi
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    pid=${PIDS[i]}
    kill -0 "$pid" 2>/dev/null || continue
    kill -TERM "$pid" 2>/dev/null || true
    ((INTERRUPTED)) || n=0
    while ((n < grace)) && kill -0 "$pid" 2>/dev/null; do
      sleep 0.1
      n=$((n + 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
      ((INTERRUPTED)) || say "e2e: ${NAMES[i]} (pid $pid) did not stop, killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    local st=0
    wait "$pid" 2>/dev/null || st=$?
    [[ $pid == "${RUNNER_PID:-}" ]] && RUNNER_STATUS=$st
  done
  PIDS=()
  NAMES=()
}
on_exit() {
  local rc=$?
  stop_requested && INTERRUPTED=1
  stop_all
  ((INTERRUPTED)) && exit "$rc"
  # The runner ends with the daemon's status: SIGTERM's 143 (or 0) when it
  # was stopped; anything else is a crash or a sanitizer's report.
  if ((rc == 0)) && [[ -n ${RUNNER_STATUS:-} ]] && ((RUNNER_STATUS != 0 && RUNNER_STATUS != 143)); then
    printf 'e2e: FAILED: the runner or the daemon ended with status %s\n' "$RUNNER_STATUS" >&2
    rc=1
  fi
  if ((rc != 0)); then
    local f
    for f in "$LOGS"/*.log; do
      [[ -s $f ]] || continue
      printf '\n----- %s (last 60 lines)\n' "${f##*/}" >&2
      tail -n 60 "$f" >&2
    done
  fi
  exit "$rc"
}
trap on_exit EXIT
WAITING_FOR=""
# SIGINT comes from the outer part's stop (see there); SIGTERM from the
# deadline.
trap 'INTERRUPTED=1; exit 130' INT
trap '[[ -n $WAITING_FOR ]] && say "e2e: stopped while waiting for $WAITING_FOR" >&2; exit 143' TERM HUP

started() { PIDS+=("$1"); NAMES+=("$2"); }

# wait_until SECONDS DESCRIPTION COMMAND...: polls COMMAND every 0.1 s.
wait_until() {
  local secs=$1 what=$2; shift 2
  local n
  WAITING_FOR=$what
  for ((n = 0; n < secs * 10; n++)); do
    "$@" >/dev/null 2>&1 && { WAITING_FOR=""; return 0; }
    stop_if_requested
    sleep 0.1
  done
  fail "time-out after ${secs}s waiting for $what"
}

name_on_bus() {
  dbus-send --system --print-reply --reply-timeout=2000 --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

# --- the private world ---------------------------------------------------------
for d in /run/dbus /etc/biometric-auth /var/lib/biometric-auth "$DRIVERS_DIR"; do
  private_dir "$d"
done
shadow_dir /tmp biometric-authentication.pid
cp "$CONF_TEMPLATE" "$DRIVERS_CONF"

# Two test users with private homes, with uids that no host user has: the
# one who enrols, and one who never does.
free_uid() {
  local uid=$1
  while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
  echo "$uid"
}
TEST_UID=$(free_uid 61400)
OTHER_UID=$(free_uid $((TEST_UID + 1)))
# The framework also keeps a file in the calling user's home (root's here):
# root's home becomes a private one too.
mkdir -p "$WORK/home/root"
awk -F: -v OFS=: -v home="$WORK/home/root" '$1 == "root" {$6 = home} {print}' /etc/passwd >"$WORK/etc/passwd"
cp /etc/group "$WORK/etc/group"
for u in "$TEST_USER:$TEST_UID" "$OTHER_USER:$OTHER_UID"; do
  name=${u%%:*} uid=${u#*:}
  mkdir -p "$WORK/home/$name"
  chown "$uid:$uid" "$WORK/home/$name"
  printf '%s:x:%d:%d:fingerprint e2e:%s:/usr/sbin/nologin\n' "$name" "$uid" "$uid" "$WORK/home/$name" \
    >>"$WORK/etc/passwd"
  printf '%s:x:%d:\n' "$name" "$uid" >>"$WORK/etc/group"
done
mount --bind "$WORK/etc/passwd" /etc/passwd
mount --bind "$WORK/etc/group" /etc/group

# --- the driver ------------------------------------------------------------------
if [[ -n $PROBE ]]; then
  DRIVER_SO=$DRIVERS_DIR/${PROBE##*/}
  cp "$PROBE" "$DRIVER_SO"
  DRIVER_NAME=e2eprobe
  VID=3b2e PID=0f09
else
  # The install tree's drivers directory as it is, then any driver library
  # or configuration installed elsewhere in the prefix.
  src=$(find "$PREFIX" -type d -path '*/biometric-authentication/drivers' -print -quit)
  [[ -n $src ]] && cp -a "$src/." "$DRIVERS_DIR/"
  DRIVER_SO=""
  while IFS= read -r -d '' so; do
    if nm -D --defined-only "$so" 2>/dev/null | grep -qw ops_configure; then
      case $so in
        "$src"/*) DRIVER_SO=$DRIVERS_DIR/${so#"$src"/} ;;
        *) DRIVER_SO=$DRIVERS_DIR/${so##*/}; cp "$so" "$DRIVER_SO" ;;
      esac
      break
    fi
  done < <(find "$PREFIX" -name '*.so*' -type f -print0)
  [[ -n $DRIVER_SO ]] || fail "no driver library exporting ops_configure under $PREFIX"
  json=$(find "$DRIVERS_DIR" -name "$DRIVER_JSON_NAME" -print -quit)
  if [[ -z $json ]]; then
    json=$(find "$PREFIX" -name "$DRIVER_JSON_NAME" -print -quit)
    [[ -n $json ]] || fail "$DRIVER_JSON_NAME is not installed under $PREFIX"
    mkdir -p "$DRIVERS_DIR/q614"
    cp "$json" "$DRIVERS_DIR/q614/"
  fi
  json=$DRIVERS_DIR/q614/$DRIVER_JSON_NAME
  [[ -f $json ]] || fail "the driver's configuration is not at $json after the install"
  DRIVER_NAME=$(jq -r '.driver_config.device_name' "$json")
  VID=$(jq -r '.usb_id_table[0].vid // empty' "$json")
  PID=$(jq -r '.usb_id_table[0].pid // empty' "$json")
  [[ -n $VID && -n $PID ]] || fail "$json names no USB id"
fi
[[ $DRIVER_NAME =~ ^[A-Za-z0-9_.-]+$ ]] || fail "unexpected driver name '$DRIVER_NAME'"
[[ $VID =~ ^[0-9A-Fa-f]{4}$ && $PID =~ ^[0-9A-Fa-f]{4}$ ]] || fail "unexpected USB id $VID:$PID"

banner "Register the driver: biometric-config-tool add-driver $DRIVER_NAME $DRIVER_SO"
biometric-config-tool add-driver "$DRIVER_NAME" "$DRIVER_SO" >"$LOGS/config-tool.log" 2>&1 ||
  fail "biometric-config-tool add-driver: $(cat "$LOGS/config-tool.log")"
grep -q "^\[$DRIVER_NAME\]" "$DRIVERS_CONF" && grep -q "^Driver=$DRIVER_SO\$" "$DRIVERS_CONF" &&
  grep -q '^Enable=true' "$DRIVERS_CONF" || fail "the driver is not registered in $DRIVERS_CONF"
((DEMO)) && sed -n "/^\[$DRIVER_NAME\]/,\$p" "$DRIVERS_CONF"

# --- syslog, bus, polkit, module and daemon ----------------------------------------------------
banner "Start a private system bus, polkit, the emulated module ($VID:$PID) and the framework daemon"
# The driver logs through syslog: a private /dev/log collects it. A stream
# socket (the C library's syslog and the driver both take one, a record
# ending with a NUL): a datagram socket's queue holds ten records on such a
# machine, and senders drop records rather than wait long for a reader that
# runs late, while a stream's buffer holds hundreds of them.
shadow_dir /dev log
/usr/bin/python3 -c '
import socket, sys, threading
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("/dev/log")
s.listen(64)
out = open(sys.argv[1], "ab", 0)
lock = threading.Lock()
def serve(c):
    rest = b""
    while True:
        data = c.recv(65536)
        if not data:
            break
        *records, rest = (rest + data).split(b"\0")
        if records:
            with lock:
                out.write(b"".join(r.rstrip(b"\n") + b"\n" for r in records))
    c.close()
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
' "$LOGS/syslog.log" 2>>"$LOGS/syslog-reader.log" &
started $! syslog-reader
wait_until 10 "the private /dev/log" test -S /dev/log
dbus-daemon --system --nofork --nopidfile >"$LOGS/dbus.log" 2>&1 &
started $! dbus-daemon
wait_until 10 "the private system bus" test -S /run/dbus/system_bus_socket
wait_until 10 "the private system bus to answer" name_on_bus org.freedesktop.DBus

"$POLKITD" --no-debug >"$LOGS/polkitd.log" 2>&1 &
started $! polkitd
wait_until 20 "polkitd on the bus" name_on_bus org.freedesktop.PolicyKit1

BIO_PRINT_LEVEL=${BIO_PRINT_LEVEL:-6} "$RUNNER" --control "$CONTROL" --vid "$VID" --pid "$PID" \
  -- "$DAEMON" >"$LOGS/daemon.log" 2>&1 &
RUNNER_PID=$!
started "$RUNNER_PID" "fpemu-runner + daemon"
wait_until 20 "the emulated module" test -S "$CONTROL"
wait_until "$STEP_TIMEOUT" "the framework daemon on the bus" name_on_bus org.ukui.Biometric

module() { "$RUNNER" --ctl "$CONTROL" "$@" || fail "module control '$*' failed"; }

# --- steps ------------------------------------------------------------------------------------
# --demo: the driver's progress and result texts are its own, in Chinese,
# beside the framework's English ones: each line shown that holds one (alone,
# after a progress figure, as a "message:", or as what the framework shows
# for a notify id, "shown:") gets an English gloss in brackets.
shown() {
  if ((DEMO)); then
    awk -F'\t' '
      FNR == NR { text[$1] = $2; next }
      {
        key = $0
        sub(/^ */, "", key)
        sub(/^shown: /, "", key)
        sub(/^[0-9]+% /, "", key)
        if (!(key in text) && (i = index($0, "message: ")) > 0) key = substr($0, i + 9)
        if (key in text) print $0 "   [" text[key] "]"; else print
      }' <(cat <<'TEXTS'
正在打开设备	opening the device
请按压传感器	press the sensor
很好，请继续放下和抬起手指	good, keep placing and lifting the finger
很好，每次触摸时移动一下你的手指	good, move the finger a little with each touch
很好，请继续录入	good, keep going
按压过短，请稳定放置手指	touch too short, hold the finger still
图像不全，请按压传感器中心区域	partial image, press the middle of the sensor
按压过短，请再次按压	touch too short, press again
图像不佳，请清洁手指或传感器	poor image, clean the finger or the sensor
图像重复过多，请平移手指以更换采集区域	same area again, move the finger to another area
检测到多个手指，请只用一根手指按压传感器	several fingers, press with one finger only
按压的指纹与已有的指纹模板重复	this finger is enrolled already
成功	success
未知错误	unknown error
参数错误	bad parameter
通信错误	communication error
权限错误	permission error
文件未找到	file not found
加载第三方库失败	cannot load a library
初始化第三方库失败	cannot initialise a library
缓冲区过小	buffer too small
内存不足	out of memory
设备连接失败	cannot connect to the device
互斥量错误	lock error
不支持的操作	operation not supported
指令无效	invalid command
传入数据无效	invalid input data
设备返回数据无效	invalid answer from the device
注册失败	enrolment failed
设备枚举失败	cannot list the devices
设备名称过长	device name too long
设备名称解析失败	cannot parse the device name
设备类型无效	invalid device type
输入缓冲区不足	input buffer too small
固件类型不支持	firmware type not supported
磁盘格式化失败	disk format failed
函数未实现	not implemented
密码操作错误	cryptographic error
操作超时	timed out
设备忙	device busy
函数无效	invalid function
验证指纹失败	fingerprint verification failed
存储已满	storage full
传感器错误	sensor error
存储错误	storage error
PIN码验证失败	PIN verification failed
操作取消	operation cancelled
PIN码已死锁	PIN locked
设备状态错误	wrong device state
TEXTS
    ) -
  else
    cat
  fi
}

CLIENT_OUT=""
CLIENT_RC=0
# client ARGS...: runs biometric-auth-client, shows its output with the
# notify messages one a line, keeps it in CLIENT_OUT and its status in
# CLIENT_RC (the client exits with the framework's result: 0 success,
# 255 no match, 254 failure, ...; the list commands with the count). The
# step's time-out stays in the run's process group (--foreground), where the
# run's stop signal reaches the client too.
client() {
  ((DEMO)) && say "\$ biometric-auth-client $*"
  CLIENT_RC=0
  timeout --foreground -k 5 "$STEP_TIMEOUT" biometric-auth-client "$@" >"$LOGS/client.raw" 2>&1 || CLIENT_RC=$?
  stop_if_requested
  ((CLIENT_RC == 124 || CLIENT_RC == 137)) && fail "biometric-auth-client $* did not finish in ${STEP_TIMEOUT}s"
  show_client_output
}
# Shows and keeps (CLIENT_OUT) the output of the last client call.
show_client_output() {
  # One message a line: a progress line ("40%") joined with its text, a
  # message repeated by several status signals shown once.
  CLIENT_OUT=$(sed -e 's/\r\x1b\[K\r/\n/g' -e 's/\x1b\[[0-9;]*[A-Za-z]//g' -e 's/\r//g' "$LOGS/client.raw" |
               sed '/^[[:space:]]*$/d' |
               awk '/^[0-9]+%$/ {p = $0; next} p != "" {$0 = p " " $0; p = ""} {print} END {if (p != "") print p}' |
               uniq)
  printf '%s\n' "$CLIENT_OUT" | sed 's/^/    /' | shown
  cat "$LOGS/client.raw" >>"$LOGS/client.log"
}
expect_rc() { ((CLIENT_RC == $1)) || fail "$2: client exit status $CLIENT_RC, expected $1"; }
expect_out() { grep -qF -- "$1" <<<"$CLIENT_OUT" || fail "$2: '$1' not in the client's output"; }

db_rows() {
  sqlite3 -readonly "$DB" "SELECT EigenIndex || '|' || EigenIndexName FROM EIGEN_INFO
                           WHERE UID = $TEST_UID AND Driver = '$DRIVER_NAME' ORDER BY EigenIndex;"
}
db_count() { sqlite3 -readonly "$DB" "SELECT count(*) FROM EIGEN_INFO WHERE UID = $TEST_UID AND Driver = '$DRIVER_NAME';"; }

# devices_are N: the daemon's device list holds N devices.
devices_are() {
  local out
  out=$(dbus-send --system --print-reply --reply-timeout=5000 --dest=org.ukui.Biometric /org/ukui/Biometric \
        org.ukui.Biometric.GetDevList) || return 1
  [[ $(awk '/int32/ {print $2; exit}' <<<"$out") == "$1" ]]
}

# module_is OP: the emulated module's operation (idle, enrolling, verifying).
module_is() { [[ $(module info) == "ok op=$1 "* ]]; }
module_busy() { ! module_is idle && [[ $(module info) == "ok op="* ]]; }
# ops_result_is N: the framework's last operation result for the driver.
ops_result_is() {
  local out
  out=$(dbus-send --system --print-reply --reply-timeout=5000 --dest=org.ukui.Biometric /org/ukui/Biometric \
        org.ukui.Biometric.UpdateStatus "int32:$DRV_ID") || return 1
  [[ $(awk '/int32/ {n++; if (n == 5) {print $2; exit}}' <<<"$out") == "$1" ]]
}

# identify UID: the daemon's Identify method over the whole index range;
# sets IDENT_RESULT and IDENT_UID.
identify() {
  ((DEMO)) && say "\$ dbus-send --system --dest=org.ukui.Biometric /org/ukui/Biometric org.ukui.Biometric.Identify $DRV_ID $1 0 -1"
  local out
  out=$(timeout --foreground -k 5 "$STEP_TIMEOUT" dbus-send --system --print-reply --reply-timeout=$((STEP_TIMEOUT * 1000)) \
        --dest=org.ukui.Biometric /org/ukui/Biometric org.ukui.Biometric.Identify \
        "int32:$DRV_ID" "int32:$1" int32:0 int32:-1) || fail "Identify call failed: $out"
  stop_if_requested
  mapfile -t vals < <(awk '/int32/ {print $2}' <<<"$out")
  IDENT_RESULT=${vals[0]:-?}
  IDENT_UID=${vals[1]:-?}
  local msg
  msg=$(dbus-send --system --print-reply --dest=org.ukui.Biometric /org/ukui/Biometric \
        org.ukui.Biometric.GetNotifyMesg "int32:$DRV_ID" | sed -n 's/^ *string "\(.*\)"$/\1/p' | head -n 1)
  say "    result $IDENT_RESULT, uid $IDENT_UID${msg:+, message: $msg}" | shown
}

banner "The framework lists the driver"
client get-driver-list
expect_out "$DRIVER_NAME" "get-driver-list"
DRV_ID=$(awk -F'|' -v n="$DRIVER_NAME" '{gsub(/ /, "", $4)} $4 == n {gsub(/ /, "", $3); print $3; exit}' <<<"$CLIENT_OUT")
[[ $DRV_ID =~ ^[0-9]+$ ]] || fail "no driver id for $DRIVER_NAME in the driver list"

banner "The framework found the emulated module (discover over libusb in the daemon's process)"
client get-device-list
expect_out "$DRIVER_NAME" "get-device-list (the daemon did not find the module)"

FEATURE=right-index

# --soak: the daemon's resident memory over CYCLES rounds of enroll, verify,
# identify and clean (each a call the framework runs on a new thread).
daemon_pid() {
  local c
  for c in $(pgrep -P "$RUNNER_PID"); do
    [[ $(readlink "/proc/$c/exe" 2>/dev/null) == "$DAEMON" ]] && { echo "$c"; return 0; }
  done
  return 1
}
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
if ((SOAK > 0)); then
  DPID=$(daemon_pid) || fail "soak: the daemon's process not found under the runner"
  if ((DEMO)); then exec 3>&1; else exec 3>&1 1>>"$LOGS/soak-steps.log"; fi
  [[ -n $PROBE ]] || module auto 1 >/dev/null
  RSS0=$(status_kb "$DPID" VmRSS)
  printf 'soak: cycle 0 rss %s kB threads %s\n' "$RSS0" "$(status_kb "$DPID" Threads)" >&3
  for ((cycle = 1; cycle <= SOAK; cycle++)); do
    client enroll -u "$TEST_USER" -d "$DRV_ID" -n "$FEATURE"
    expect_rc 0 "soak cycle $cycle: enroll"
    rows=$(db_rows)
    IDX=${rows%%|*}
    [[ $IDX =~ ^[0-9]+$ ]] || fail "soak cycle $cycle: no database row after the enrolment"
    client verify -u "$TEST_USER" -d "$DRV_ID" -i "$IDX"
    expect_rc 0 "soak cycle $cycle: verify"
    identify "$TEST_UID"
    [[ $IDENT_RESULT == 0 ]] || fail "soak cycle $cycle: identify result $IDENT_RESULT"
    client clean -u "$TEST_USER" -d "$DRV_ID" -i -1
    expect_rc 0 "soak cycle $cycle: clean"
    [[ $(db_count) == 0 ]] || fail "soak cycle $cycle: $(db_count) database rows left"
    if ((cycle == 1 || cycle % 25 == 0 || cycle == SOAK)); then
      printf 'soak: cycle %d rss %s kB threads %s\n' "$cycle" "$(status_kb "$DPID" VmRSS)" \
        "$(status_kb "$DPID" Threads)" >&3
    fi
  done
  RSS1=$(status_kb "$DPID" VmRSS)
  cat "/proc/$DPID/smaps" >"$LOGS/daemon-smaps" 2>/dev/null || true
  printf 'soak: %d cycles, daemon rss %s kB -> %s kB, growth %d kB\n' "$SOAK" "$RSS0" "$RSS1" $((RSS1 - RSS0)) >&3
  exit 0
fi
if [[ -n $PROBE ]]; then
  grep -q "probe: found ${VID,,}:${PID,,} .* open 0, claim 0" "$LOGS/daemon.log" ||
    fail "the probe driver did not open the module through libusb"
  banner "Enroll through the probe driver (polkit, database, private home)"
  client enroll -u "$TEST_USER" -d "$DRV_ID" -n "$FEATURE"
  expect_rc 0 "enroll"
  [[ $(db_count) == 1 ]] || fail "enroll: $(db_count) database rows, expected 1"
  [[ -f $WORK/home/$TEST_USER/.biometric_auth/UUID ]] || fail "enroll: the framework kept no UUID in the private home"
  client get-feature-list -u "$TEST_USER" -d "$DRV_ID"
  expect_out "$FEATURE" "get-feature-list"
  client clean -u "$TEST_USER" -d "$DRV_ID" -i -1
  expect_rc 0 "clean"
  [[ $(db_count) == 0 ]] || fail "clean: $(db_count) database rows left"
  banner "All probe steps passed"
  exit 0
fi

banner "Enroll: the module sees finger 1 on every capture"
module auto 1 >/dev/null
client enroll -u "$TEST_USER" -d "$DRV_ID" -n "$FEATURE"
expect_rc 0 "enroll"
rows=$(db_rows)
[[ $(db_count) == 1 ]] || fail "enroll: database rows for the user: '$rows', expected one"
IDX=${rows%%|*}
[[ ${rows#*|} == "$FEATURE" ]] || fail "enroll: stored feature name '${rows#*|}', expected $FEATURE"
slots=$(module slots)
[[ $slots =~ ^ok\ [0-9]+:1$ ]] || fail "enroll: module templates '$slots', expected one of finger 1"
say "    database: index $IDX '$FEATURE'; module templates: ${slots#ok }"
# The first open calibrated the module once and logged it in the driver's
# configuration (operation log, newest first, serial as 64 hex digits).
info=$(module info)
[[ $info == *" calibrations=1 "* ]] || fail "first open: module calibrations: $info"
oplog=$(jq -r '.operation_logs[0] | "\(.operation) \(.device_sn)"' "$json")
[[ $oplog =~ ^calibrate\ [0-9A-F]{64}$ ]] || fail "first open: operation log starts with '$oplog'"
say "    operation log: $oplog"

banner "List the user's fingers"
client get-feature-list -u "$TEST_USER" -d "$DRV_ID"
expect_rc 1 "get-feature-list"
expect_out "$FEATURE" "get-feature-list"

banner "Stop an enrolment from the client (no finger on the sensor, then Ctrl-C)"
module auto 0 >/dev/null
module clear >/dev/null
((DEMO)) && say "\$ biometric-auth-client enroll -u $TEST_USER -d $DRV_ID -n stopped   (interrupted)"
timeout --foreground -k 5 "$STEP_TIMEOUT" biometric-auth-client enroll -u "$TEST_USER" -d "$DRV_ID" -n stopped \
  >"$LOGS/client.raw" 2>&1 &
cpid=$!
BG_CLIENT=$cpid
# With a finger enrolled already the driver first checks the new finger
# against it (a verification), then enrols.
wait_until "$STEP_TIMEOUT" "the module to start capturing" module_busy
kill -INT "$cpid"
CLIENT_RC=0
wait "$cpid" || CLIENT_RC=$?
BG_CLIENT=""
show_client_output
expect_rc 0 "interrupted enroll (the framework's stop)"
expect_out "interrupted by the user" "interrupted enroll"
wait_until "$STEP_TIMEOUT" "the module to end the enrolment" module_is idle
wait_until "$STEP_TIMEOUT" "the framework to report the cancelled enrolment" ops_result_is 203
[[ $(db_count) == 1 ]] || fail "interrupted enroll: $(db_count) database rows, expected the first one only"
[[ $(module slots) == "$slots" ]] || fail "interrupted enroll: module templates changed: $(module slots)"
say "    stopped: result 203, nothing stored"
module auto 1 >/dev/null

banner "Verify with the enrolled finger (finger 1)"
client verify -u "$TEST_USER" -d "$DRV_ID" -i "$IDX"
expect_rc 0 "verify with the enrolled finger"
expect_out "Verify feature match" "verify with the enrolled finger"

banner "Verify with another finger (finger 2): refused"
module auto 2 >/dev/null
client verify -u "$TEST_USER" -d "$DRV_ID" -i "$IDX"
expect_rc 255 "verify with a wrong finger"
expect_out "Verify feature no match" "verify with a wrong finger"

banner "Another user, the enrolled finger on the sensor: refused"
module auto 1 >/dev/null
client verify -u "$OTHER_USER" -d "$DRV_ID" -i "$IDX"
((CLIENT_RC != 0)) || fail "verify of $OTHER_USER with $TEST_USER's finger succeeded"
identify "$OTHER_UID"
[[ $IDENT_RESULT != 0 ]] || fail "identify of $OTHER_USER with $TEST_USER's finger succeeded"

banner "Unplug the module and plug it back: the framework follows, the finger still verifies"
module unplug >/dev/null
wait_until 20 "the framework to drop the unplugged module" devices_are 0
say "    unplugged: the framework lists no device"
module replug >/dev/null
wait_until 20 "the framework to find the module again" devices_are 1
say "    plugged back: the framework lists the device again"
module auto 1 >/dev/null
client verify -u "$TEST_USER" -d "$DRV_ID" -i "$IDX"
expect_rc 0 "verify after the module was plugged back"
slots=$(module slots)
[[ $slots =~ ^ok\ [0-9]+:1$ ]] || fail "after replug: module templates '$slots', expected the one of finger 1"
[[ $(db_count) == 1 ]] || fail "after replug: $(db_count) database rows, expected 1"
# The driver logs each open's "already_connected = %d": the open after the
# replug made a new connection (the first open did too). The log reader is a
# process of its own: on a loaded machine it may write the record after the
# client has its answer, so the count is waited for before it is checked.
new_connections() { grep -c 'already_connected = 0' "$LOGS/syslog.log" || true; }
new_connections_are_at_least() { (($(new_connections) >= $1)); }
wait_until 20 "the driver's log of the new connection after the replug" new_connections_are_at_least 2
opens=$(new_connections)
[[ $opens == 2 ]] || fail "after replug: $opens new connections in the driver's log, expected 2"

banner "Identify with the enrolled finger"
module auto 1 >/dev/null
identify "$TEST_UID"
[[ $IDENT_RESULT == 0 && $IDENT_UID == "$TEST_UID" ]] || fail "identify: result $IDENT_RESULT uid $IDENT_UID"

banner "Identify with another finger: no match"
module auto 2 >/dev/null
identify "$TEST_UID"
[[ $IDENT_RESULT == -1 ]] || fail "identify with a wrong finger: result $IDENT_RESULT, expected -1"

banner "Search the user's fingers with the enrolled finger"
module auto 1 >/dev/null
client search -u "$TEST_USER" -d "$DRV_ID"
expect_rc 1 "search"
expect_out "$FEATURE" "search"

banner "The module drops a verification (state invalid, FB): the verify fails, the next one matches"
module auto 1 >/dev/null
module interrupt verify fb >/dev/null
client verify -u "$TEST_USER" -d "$DRV_ID" -i "$IDX"
((CLIENT_RC != 0 && CLIENT_RC != 255)) || fail "verify dropped by the module: client exit status $CLIENT_RC, expected a failure"
wait_until "$STEP_TIMEOUT" "the framework to report the failed verify" ops_result_is 302
client verify -u "$TEST_USER" -d "$DRV_ID" -i "$IDX"
expect_rc 0 "verify after the dropped one"
expect_out "Verify feature match" "verify after the dropped one"
module auto 3 >/dev/null
client enroll -u "$TEST_USER" -d "$DRV_ID" -n after-dropped-verify
expect_rc 0 "enroll after the dropped verify"
[[ $(db_count) == 2 ]] || fail "enroll after the dropped verify: $(db_count) database rows, expected 2"

banner "The module drops an enrolment (state invalid, FB): nothing is stored, the next verify matches, a new enrolment succeeds"
slots=$(module slots)
module auto 4 >/dev/null
module interrupt enroll fb >/dev/null
client enroll -u "$TEST_USER" -d "$DRV_ID" -n dropped
((CLIENT_RC != 0)) || fail "enrolment dropped by the module: client exit status 0"
wait_until "$STEP_TIMEOUT" "the framework to report the failed enrolment" ops_result_is 202
[[ $(db_count) == 2 ]] || fail "dropped enrolment: $(db_count) database rows, expected 2"
[[ $(module slots) == "$slots" ]] || fail "dropped enrolment: module templates changed: $(module slots)"
module auto 1 >/dev/null
client verify -u "$TEST_USER" -d "$DRV_ID" -i "$IDX"
expect_rc 0 "verify after the dropped enrolment"
module auto 4 >/dev/null
client enroll -u "$TEST_USER" -d "$DRV_ID" -n after-dropped-enrolment
expect_rc 0 "enroll after the dropped enrolment"
[[ $(db_count) == 3 ]] || fail "enroll after the dropped enrolment: $(db_count) database rows, expected 3"

# Several fingers on the sensor at once: the module answers EC, a touch it
# did not use. The driver asks for one finger (its notify id 1095) and the
# operation goes on with the next touch. The module is held after that
# touch (nothing more queued) until the framework shows the message, so the
# check does not race the next touch; a client that ends first has failed.
MULTI_FINGER_TEXT="检测到多个手指，请只用一根手指按压传感器"
notify_mid() {
  dbus-send --system --print-reply --reply-timeout=5000 --dest=org.ukui.Biometric /org/ukui/Biometric \
    org.ukui.Biometric.UpdateStatus "int32:$DRV_ID" | awk '/int32/ {n++; if (n == 6) {print $2; exit}}'
}
notify_text() {
  dbus-send --system --print-reply --reply-timeout=5000 --dest=org.ukui.Biometric /org/ukui/Biometric \
    org.ukui.Biometric.GetNotifyMesg "int32:$DRV_ID" | awk '/^ *string "/ {s = 1} s && /^ *int64/ {exit} s {print}' |
    sed -e '1s/^ *string "//' -e '$s/"$//'
}
# notice_or_end ID PID: the framework shows notify id ID, or the client PID ended.
notice_or_end() { [[ $(notify_mid) == "$1" ]] || ! kill -0 "$2" 2>/dev/null; }
# several_fingers_shown PID TEXT_PATTERN WHAT: waits for the message while the
# client PID runs and checks its text against the pattern.
several_fingers_shown() {
  local cpid=$1 pattern=$2 what=$3
  wait_until "$STEP_TIMEOUT" "the framework to show the several-finger message ($what)" notice_or_end 1095 "$cpid"
  kill -0 "$cpid" 2>/dev/null ||
    fail "$what: the client ended before the several-finger message was shown (notify id $(notify_mid))"
  local text
  text=$(notify_text)
  [[ $text =~ $pattern ]] || fail "$what: message '$text' for several fingers"
  say "    shown: ${text//$'\n'/ }" | shown
}
# background_client ARGS...: biometric-auth-client in the background (CLIENT_PID).
background_client() {
  ((DEMO)) && say "\$ biometric-auth-client $*"
  timeout --foreground -k 5 "$STEP_TIMEOUT" biometric-auth-client "$@" >"$LOGS/client.raw" 2>&1 &
  CLIENT_PID=$!
  BG_CLIENT=$CLIENT_PID
}
finish_client() {
  CLIENT_RC=0
  wait "$CLIENT_PID" || CLIENT_RC=$?
  BG_CLIENT=""
  stop_if_requested
  ((CLIENT_RC == 124 || CLIENT_RC == 137)) && fail "biometric-auth-client did not finish in ${STEP_TIMEOUT}s"
  show_client_output
}

banner "Several fingers on the sensor during an enrolment: the driver asks for one finger, the enrolment goes on"
module auto 0 >/dev/null
module clear >/dev/null
module touch good 5 >/dev/null
module touch lift 5 >/dev/null
module touch multi 5 >/dev/null
module touch lift 5 >/dev/null
before=$(db_count)
background_client enroll -u "$TEST_USER" -d "$DRV_ID" -n several-fingers
# During an enrolment the message follows the progress of the good touch.
several_fingers_shown "$CLIENT_PID" "^[1-9][0-9]?%"$'\n'"$MULTI_FINGER_TEXT\$" "enroll"
module goods 20 5 >/dev/null  # more than the enrolment takes
finish_client
expect_rc 0 "enroll with several fingers on the sensor"
[[ $(db_count) == $((before + 1)) ]] || fail "enroll with several fingers: $(db_count) database rows, expected $((before + 1))"
[[ $(module slots) == *:5* ]] || fail "enroll with several fingers: no template of finger 5: $(module slots)"
module clear >/dev/null

banner "Several fingers on the sensor during a verification: the driver asks for one finger, the enrolled finger then matches"
module touch multi 1 >/dev/null
background_client verify -u "$TEST_USER" -d "$DRV_ID" -i "$IDX"
several_fingers_shown "$CLIENT_PID" "^$MULTI_FINGER_TEXT\$" "verify"
module touch good 1 >/dev/null
finish_client
expect_rc 0 "verify after several fingers"
expect_out "Verify feature match" "verify after several fingers"
[[ $(module info) == *" touches=0 "* ]] || fail "verify after several fingers: touches left: $(module info)"

banner "Delete the user's fingers"
client clean -u "$TEST_USER" -d "$DRV_ID" -i -1
expect_rc 0 "clean"
expect_out "Clean feature successful" "clean"
[[ $(db_count) == 0 ]] || fail "clean: $(db_count) database rows left"
slots=$(module slots)
[[ $slots == ok ]] || fail "clean: module templates left: ${slots#ok }"
client get-feature-list -u "$TEST_USER" -d "$DRV_ID"
expect_rc 0 "get-feature-list after clean"
info=$(module info)
[[ $info == *" calibrations=1 "* ]] || fail "the module was calibrated again: $info"

banner "All steps passed; stopping the daemon, the module, polkit and the bus"
exit 0
