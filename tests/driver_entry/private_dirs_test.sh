#!/bin/sh
# private_dirs_test.sh <private_dirs.sh>
# The directories private_dirs.sh makes private stay the namespace's own
# whatever happens to the machine's directories meanwhile. Two of them under
# a scratch folder: one the machine has, one it has not. While the program
# inside runs, the machine's one is removed and made again and the other is
# made and removed (as a program outside the namespace does that reaches the
# framework's database folder: libbiometric makes it, a clean-up removes it).
# The program inside still has its own tmpfs on both, with what it wrote
# there, and nothing it wrote reaches the machine.
set -eu
private_dirs=$1
base=$(mktemp -d "${TMPDIR:-/tmp}/vxbio-pdirs.XXXXXX")
trap 'rm -rf "$base"' EXIT
machine=$base/machine
mkdir -p "$machine/existing" "$base/flags"
fail() { echo "FAILED: $*" >&2; exit 1; }

cat >"$base/inside.sh" <<'EOF'
set -eu
base=$1
machine=$base/machine
for d in existing missing; do echo "$d" >"$machine/$d/mine"; done
: >"$base/flags/ready"
end=$(($(date +%s) + 60))
while [ ! -e "$base/flags/done" ]; do
  [ "$(date +%s)" -lt "$end" ] || { echo "inside: the outside did not finish within 60 s" >&2; exit 1; }
  sleep 0.05
done
rc=0
for d in existing missing; do
  # The mount table's last entry at the directory: the namespace's tmpfs.
  fs=$(awk -v at="$machine/$d" '$5 == at { sub(/.* - /, ""); last = $1 " " $2 } END { print last }' /proc/self/mountinfo)
  if [ "$fs" != "tmpfs vxbio-test" ]; then
    echo "inside: $machine/$d is no longer the namespace's own tmpfs (mounted there: ${fs:-nothing})" >&2
    rc=1
  fi
  if [ "$(cat "$machine/$d/mine" 2>/dev/null || true)" != "$d" ]; then
    echo "inside: what the program wrote in $machine/$d is gone" >&2
    rc=1
  fi
done
exit $rc
EOF

sh "$private_dirs" "$machine/existing" "$machine/missing" -- sh "$base/inside.sh" "$base" &
inside=$!
end=$(($(date +%s) + 60))
while [ ! -e "$base/flags/ready" ]; do
  if ! kill -0 "$inside" 2>/dev/null || [ "$(date +%s)" -ge "$end" ]; then
    kill "$inside" 2>/dev/null || true
    wait "$inside" || true
    fail "the program in the namespace did not start"
  fi
  sleep 0.05
done
[ -z "$(ls -A "$machine/existing")" ] || fail "what the program wrote reached the machine: $(ls -A "$machine/existing")"
[ ! -e "$machine/missing" ] || fail "the namespace made $machine/missing on the machine"
# The machine's side of both directories changes under the namespace.
rmdir "$machine/existing"
mkdir "$machine/existing" "$machine/missing"
rmdir "$machine/missing"
: >"$base/flags/done"
rc=0
wait "$inside" || rc=$?
[ "$rc" = 0 ] || fail "the private directories did not stay the namespace's own (exit status $rc)"
[ -z "$(ls -A "$machine/existing")" ] || fail "what the program wrote reached the machine: $(ls -A "$machine/existing")"
echo "private directories kept: OK"
