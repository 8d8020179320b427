#!/bin/sh
# private_dirs.sh <dir>... -- <command> [args...]
# Runs the command in a private mount namespace with an empty tmpfs over each
# directory given before "--". The tmpfs is not mounted on the machine's own
# directory: the kernel takes a mount out of every namespace when the
# directory it is on is removed, and a process outside the namespace may
# remove it (libbiometric makes the framework's database folder whenever a
# program reaches the database, and a clean-up removes it again); the
# command would then read and write the machine's directory. So each
# directory is made (when it does not exist) and mounted on inside an
# overlay of its nearest existing parent, which is the namespace's own: one
# overlay per parent, shallowest first (an overlay hides what is mounted
# below it, and what the machine mounts below such a parent is not seen
# inside), none for a parent that lies in a layer made here already. Only a
# top-level directory gets its tmpfs right on it: an overlay over the root
# would hide every mount, and the machine keeps its top-level directories.
# The overlays' scratch space is a tmpfs over a temporary directory; nothing
# outside the namespace changes and the temporary directory is removed
# afterwards (tests/harness/PrivateDirs.h does the same for a program that
# makes its own namespace). A directory written "~/name" is taken under the
# running user's home, both as the user database names it and as $HOME names
# it when the two differ (the framework keeps files there).
set -eu
if [ "${VXBIO_NS_INNER:-}" != 1 ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/vxbio-ns.XXXXXX")
  rc=0
  VXBIO_NS_INNER=1 VXBIO_NS_SCRATCH=$scratch unshare -m --propagation private sh "$0" "$@" || rc=$?
  rmdir "$scratch" 2>/dev/null || true
  exit "$rc"
fi
unset VXBIO_NS_INNER
scratch_root=$VXBIO_NS_SCRATCH
unset VXBIO_NS_SCRATCH
mount -t tmpfs -o mode=0700 vxbio-scratch "$scratch_root"
# The directories, one a line, with "~/" expanded.
home_db=$(getent passwd "$(id -u)" | cut -d: -f6 || true)
dirs=
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  case $1 in
    "~/"*)
      rest=${1#\~/}
      for h in "$home_db" "${HOME:-}"; do
        [ -n "$h" ] && [ "$h" != / ] || continue
        case "
$dirs" in *"
$h/$rest
"*) continue ;; esac
        dirs="$dirs$h/$rest
"
      done
      ;;
    *) dirs="$dirs$1
" ;;
  esac
  shift
done
# nearest_parent DIR: the nearest parent of DIR that exists.
nearest_parent() {
  p=$(dirname "$1")
  while [ ! -d "$p" ]; do p=$(dirname "$p"); done
  printf '%s\n' "$p"
}
# own PATH: PATH is a layer made here (a tmpfs or an overlay) or lies in one.
own() {
  printf '%s' "$layers" | {
    while IFS= read -r layer; do
      case $1 in "$layer" | "$layer"/*) exit 0 ;; esac
    done
    exit 1
  }
}
n=0
layers=
printf '%s' "$dirs" | while IFS= read -r dir; do
  parent=$(nearest_parent "$dir")
  depth=0
  [ "$parent" = / ] || depth=$(($(printf '%s' "$parent" | tr -cd / | wc -c)))
  printf '%s %s\n' "$depth" "$dir"
done | sort -n -k1,1 | cut -d' ' -f2- | while IFS= read -r dir; do
  parent=$(nearest_parent "$dir")
  if [ "$parent" = / ]; then
    # An overlay over the root would hide every mount below it: a top-level
    # directory (which the machine keeps) gets its tmpfs right on it, and
    # none is made.
    if [ ! -d "$dir" ]; then
      echo "private_dirs: cannot make $dir: no parent of it but / exists" >&2
      exit 1
    fi
  elif ! own "$parent"; then
    n=$((n + 1))
    mkdir -p "$scratch_root/$n/upper" "$scratch_root/$n/work"
    mount -t overlay overlay -o "lowerdir=$parent,upperdir=$scratch_root/$n/upper,workdir=$scratch_root/$n/work" "$parent"
    layers="$layers$parent
"
  fi
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 vxbio-test "$dir"
  layers="$layers$dir
"
done
[ "${1:-}" = "--" ] && shift
exec "$@"
