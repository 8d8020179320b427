#!/usr/bin/env bash
# fpemu-runner on its own (no root needed): the emulated module is visible to
# the runner's child, the control socket scripts the finger and the module's
# templates, unplug/replug take the device's sysfs entry away and back, and the child's
# exit status comes back as the runner's.
#   runner_selftest.sh FPEMU_RUNNER
set -euo pipefail
RUNNER=$(readlink -f "$1")
command -v umockdev-wrapper >/dev/null || { echo "skipped: umockdev-wrapper missing" >&2; exit 77; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/fpemu-selftest.XXXXXX")
trap 'rm -rf --one-file-system "$WORK"' EXIT

# The child: every check runs inside the testbed's environment.
cat >"$WORK/child.sh" <<'CHILD'
set -eu
ctl() { "$RUNNER" --ctl "$SOCK" "$@"; }
expect() { # expect WANTED COMMAND...
  local want=$1; shift
  local got; got=$("$@" 2>&1) || true
  [ "$got" = "$want" ] || { echo "selftest: '$*' gave '$got', expected '$want'" >&2; exit 1; }
}
i=0; while [ ! -S "$SOCK" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
[ -n "${UMOCKDEV_DIR:-}" ] || { echo "selftest: no UMOCKDEV_DIR in the child" >&2; exit 1; }
[ "$(cat /sys/bus/usb/devices/1-2/idVendor)" = 1234 ] || { echo "selftest: vendor id not 1234" >&2; exit 1; }
[ "$(cat /sys/bus/usb/devices/1-2/idProduct)" = 8020 ] || { echo "selftest: product id not 8020" >&2; exit 1; }
[ -e /dev/bus/usb/001/002 ] || { echo "selftest: no device node" >&2; exit 1; }
expect ok ctl ping
expect "ok op=idle touches=0 calibrations=0 cancels=0 plugged=1" ctl info
expect ok ctl goods 2 5
expect ok ctl touch bad
expect "ok op=idle touches=5 calibrations=0 cancels=0 plugged=1" ctl info
expect ok ctl clear
expect ok ctl store 7 3
expect ok ctl store 2 9
expect "ok 2:9 7:3" ctl slots
expect ok ctl auto 4
expect ok ctl auto 0
expect "err unknown touch kind soft" ctl touch soft
expect "err unknown command: store 1 0" ctl store 1 0
expect ok ctl unplug
[ ! -e /sys/bus/usb/devices/1-2 ] || { echo "selftest: sysfs entry still there after unplug" >&2; exit 1; }
expect "ok op=idle touches=0 calibrations=0 cancels=0 plugged=0" ctl info
expect ok ctl replug
[ -e /sys/bus/usb/devices/1-2 ] || { echo "selftest: sysfs entry missing after replug" >&2; exit 1; }
exit 42
CHILD

rc=0
export RUNNER SOCK=$WORK/ctl.sock
timeout -k 5 60 "$RUNNER" --control "$WORK/ctl.sock" --vid 1234 --pid 8020 \
  -- sh "$WORK/child.sh" || rc=$?
[[ $rc == 42 ]] || { echo "selftest: runner ended with $rc, expected the child's 42" >&2; exit 1; }
[[ ! -e $WORK/ctl.sock ]] || { echo "selftest: control socket left behind" >&2; exit 1; }
echo "selftest: passed"
