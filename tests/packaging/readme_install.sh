#!/usr/bin/env bash
# The README's "Installing on a real system", followed word for word on a
# clean Debian 12:
#
#   readme_install.sh [--work DIR] [--keep]
#
# 1. Makes (once, kept in DIR/base) a minimal Debian 12 root with debootstrap
#    (the host's debootstrap, or the Debian package unpacked into DIR/tools)
#    from the host's own package sources, with its package lists; then copies
#    it to a fresh root DIR/root for this run. The downloaded packages are
#    kept in DIR/debs for the next run.
# 2. Copies the project into the root as a checkout (/root/q614: the files git
#    tracks, and new files git does not ignore).
# 3. Takes the README's install commands: from the paragraph that starts with
#    "Installing on a real system", every indented command line (a line ending
#    in "\" goes on with the next one) of each block that follows a paragraph
#    ending with ":", up to the first paragraph that does not end so.
# 4. In a private mount and PID namespace (everything started in it ends with
#    it) with /proc, a minimal /dev, /sys read-only, an empty /run and /tmp,
#    runs the commands one by one as root in /root/q614, chrooted into the
#    root. The root behaves as a Debian container: services are not started
#    when packages are installed (policy-rc.d), apt answers yes, and nproc
#    says 3 (OMP_NUM_THREADS caps it) so that the build uses three jobs. What
#    a booted machine does and the commands do not is done once the packages
#    are installed: the system bus starts.
# 5. Checks that the root held none of the packages the commands install
#    before they ran, and that afterwards the framework's daemon, started by
#    the service restart, lists the driver, enabled.
# Every command's time is shown. Nothing outside DIR changes. DIR defaults to
# a new directory under ${TMPDIR:-/tmp}, removed at the end unless --keep; a
# DIR given is kept (and its base root and packages reused next time).
# Exit status: 0 the README's install works, 1 it does not, 2 bad use.
set -euo pipefail

SELF=$(readlink -f "${BASH_SOURCE[0]}")
SRC=$(cd "$(dirname "$SELF")/../.." && pwd)
SUITE=bookworm
MIRROR=http://deb.debian.org/debian
DRIVER=vexorindo_q614

fail() { printf 'readme-install: FAILED: %s\n' "$*" >&2; exit 1; }
say() { printf 'readme-install: %s\n' "$*"; }

# ---------------------------------------------------------------------------
# Inside the namespaces (see the end of this file for the way in).
if [[ ${READMEI_INNER:-} == 1 ]]; then
  root=${READMEI_ROOT:?}
  debs=${READMEI_DEBS:?}
  # The root is a mount point, as a container's is (unshare and mount
  # propagation inside it need one).
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys"
  mount -o remount,bind,ro "$root/sys"
  mount -t tmpfs -o mode=0755 dev "$root/dev"
  for n in null zero full random urandom tty; do
    touch "$root/dev/$n"
    mount --bind "/dev/$n" "$root/dev/$n"
  done
  mkdir -p "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
  ln -s /proc/self/fd "$root/dev/fd"
  mount -t tmpfs -o mode=0755 run "$root/run"
  mount -t tmpfs -o mode=1777 tmp "$root/tmp"
  mount --bind "$debs" "$root/var/cache/apt/archives"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
  exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb OMP_NUM_THREADS=3 \
    DEBIAN_FRONTEND=noninteractive PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash /root/readme-install/run.sh
fi

# ---------------------------------------------------------------------------
# Outside: the roots, the checkout and the commands.
WORK="" KEEP=0
while (($#)); do
  case $1 in
    --work) WORK=$2; KEEP=1; shift 2 ;;
    --keep) KEEP=1; shift ;;
    *) echo "readme-install: unknown argument $1" >&2; exit 2 ;;
  esac
done
((EUID == 0)) || { echo "readme-install: run as root (chroot, mount namespace)" >&2; exit 2; }
[[ -f /etc/debian_version && $(cut -d. -f1 /etc/debian_version) == 12 ]] ||
  { echo "readme-install: the host is not Debian 12" >&2; exit 2; }
if [[ -z $WORK ]]; then
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/q614-readme.XXXXXX")
fi
mkdir -p "$WORK"
WORK=$(readlink -f "$WORK")
base=$WORK/base root=$WORK/root debs=$WORK/debs
mkdir -p "$debs/partial"
cleanup() {
  if ((KEEP)); then
    say "kept: $WORK (the root: $root)"
  else
    rm -rf --one-file-system "$WORK"
  fi
}
trap cleanup EXIT

# The commands, one a line, continuation lines joined.
mapfile -t commands < <(awk '
  /^Installing on a real system/ { on = 1 }
  !on { next }
  function end_paragraph() { if (intext) { colon = (last ~ /:$/); intext = 0 } }
  /^[[:space:]]*$/ { end_paragraph(); next }
  /^    / {
    end_paragraph()
    if (!colon) next
    line = line substr($0, 5)
    if (line ~ /\\$/) { sub(/\\$/, "", line); next }
    print line; line = ""; next
  }
  {
    if (!intext) { if (started && !colon) exit; started = 1; intext = 1 }
    last = $0
  }
  ' "$SRC/README.md")
((${#commands[@]})) || fail "no install commands found in README.md"
say "the README's install commands:"
printf '    %s\n' "${commands[@]}"

# The base root, made once.
if [[ ! -f $base/.complete ]]; then
  rm -rf --one-file-system "$base"
  if command -v debootstrap >/dev/null; then
    debootstrap=(debootstrap)
  else
    mkdir -p "$WORK/tools"
    (cd "$WORK/tools" && apt-get download debootstrap >/dev/null 2>&1) || fail "cannot download debootstrap"
    dpkg -x "$WORK"/tools/debootstrap_*.deb "$WORK/tools/x"
    debootstrap=(env DEBOOTSTRAP_DIR="$WORK/tools/x/usr/share/debootstrap" "$WORK/tools/x/usr/sbin/debootstrap")
  fi
  say "making a minimal Debian 12 root (debootstrap --variant=minbase $SUITE)"
  start=$SECONDS
  # Its own mount namespace: debootstrap mounts /proc and /sys in the root.
  unshare --mount --propagation private "${debootstrap[@]}" --variant=minbase --cache-dir="$debs" \
    "$SUITE" "$base" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 ||
    { tail -n 30 "$WORK/debootstrap.log" >&2; fail "debootstrap"; }
  # The host's own package sources (the same Debian, its updates and
  # security suites), a container's settings, and the package lists.
  rm -f "$base/etc/apt/sources.list"
  cp /etc/apt/sources.list.d/*.sources "$base/etc/apt/sources.list.d/"
  printf '#!/bin/sh\nexit 101\n' >"$base/usr/sbin/policy-rc.d"
  chmod 0755 "$base/usr/sbin/policy-rc.d"
  printf 'APT::Get::Assume-Yes "true";\n' >"$base/etc/apt/apt.conf.d/90readme-install"
  cp -L /etc/resolv.conf "$base/etc/resolv.conf"
  unshare --mount --propagation private sh -c '
    mount -t proc proc "$1/proc" && mount --bind "$2" "$1/var/cache/apt/archives" &&
    chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin apt-get update' sh "$base" "$debs" \
    >"$WORK/apt-update.log" 2>&1 || { cat "$WORK/apt-update.log" >&2; fail "apt-get update in the root"; }
  touch "$base/.complete"
  say "base root made in $((SECONDS - start)) s"
fi

say "a fresh root from the base"
rm -rf --one-file-system "$root"
cp -a "$base" "$root"
rm -f "$root/.complete"

say "the project as a checkout in /root/q614"
mkdir -p "$root/root/q614"
git -C "$SRC" ls-files -z --cached --others --exclude-standard |
  (cd "$SRC" && xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
  tar -C "$SRC" --null -T - -cf - | tar -C "$root/root/q614" -xf -

# The commands and the script that runs them in the root.
mkdir -p "$root/root/readme-install"
printf '%s\n' "${commands[@]}" >"$root/root/readme-install/commands"
cat >"$root/root/readme-install/run.sh" <<'RUN'
# The packages the commands install must be missing; then each command runs
# as it stands, timed; before the service is restarted the system bus is
# started; at the end the daemon must list the driver, enabled.
set -u
cd /root/q614
mapfile -t commands </root/readme-install/commands
installed=""
for p in $(printf '%s\n' "${commands[@]}" |
           awk '$1 == "apt-get" && $2 == "install" { for (i = 3; i <= NF; i++) if ($i !~ /^-/) print $i }'); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && installed="$installed $p"
done
[ -z "$installed" ] || { echo "readme-install: not a clean root, installed already:$installed" >&2; exit 1; }
echo "readme-install: none of the packages the commands install is in the root"
# What a booted machine does once the bus package is installed (here
# policy-rc.d kept it from starting): the system bus runs. The framework's
# service is left stopped: without systemd, `service` restarts it with the
# package's init script, whose stop does not wait for the old daemon to end,
# so that a restart of a running daemon can leave none running. The daemon
# that answers at the end is the one the commands started.
machine_up() {
  [ -S /run/dbus/system_bus_socket ] && return 0
  command -v dbus-daemon >/dev/null || return 0
  echo "readme-install: (the machine) the system bus starts"
  mkdir -p /run/dbus && dbus-daemon --system --fork || exit 1
}
for c in "${commands[@]}"; do
  case $c in
    "apt-get "*) ;;
    *) machine_up ;;
  esac
  printf '\n$ %s\n' "$c"
  t0=$(date +%s.%N)
  bash -ec "$c" || { echo "readme-install: the command failed: $c" >&2; exit 1; }
  awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "    (%.1f s)\n", b - a }'
done
echo
# The restarted daemon takes a moment to load its drivers and take its name
# on the bus (the client says "not started" meanwhile, with status 0): the
# list is asked for again until it shows the driver, for at most 60 s.
echo "readme-install: asking the framework's daemon for its drivers"
listed() { printf '%s\n' "$out" | grep -Eq "\| *DRIVER *\| *Enable *\|"; }
out=""
for i in $(seq 1 120); do
  out=$(biometric-auth-client get-driver-list 2>&1)
  listed && break
  sleep 0.5
done
printf '%s\n' "$out"
listed || { echo "readme-install: the daemon does not list DRIVER, enabled" >&2; exit 1; }
echo "readme-install: the daemon lists DRIVER, enabled"
RUN
sed -i "s/DRIVER/$DRIVER/g" "$root/root/readme-install/run.sh"

say "running the commands in the root (private mount and PID namespaces)"
start=$SECONDS
rc=0
READMEI_INNER=1 READMEI_ROOT=$root READMEI_DEBS=$debs \
  unshare --mount --pid --fork --propagation private bash "$SELF" || rc=$?
say "$((SECONDS - start)) s in the root"
((rc == 0)) || fail "the README's install commands (status $rc)"
say "PASSED: the README's install section builds, installs and registers the driver, and the daemon lists it"
