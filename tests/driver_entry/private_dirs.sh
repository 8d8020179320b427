#!/bin/sh
# private_dirs.sh <dir>... -- <command> [args...]
# Runs the command in a private mount namespace with an empty tmpfs over each
# directory given before "--". A directory that does not exist is made inside
# an overlay of its nearest existing parent, whose scratch space is a tmpfs
# over a temporary directory; nothing outside the namespace changes and the
# temporary directory is removed afterwards (tests/harness/PrivateDirs.h does
# the same for a program that makes its own namespace). A directory written "~/name" is
# taken under the running user's home, both as the user database names it
# and as $HOME names it when the two differ (the framework keeps files there).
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
n=0
printf '%s' "$dirs" | while IFS= read -r dir; do
  if [ ! -d "$dir" ]; then
    parent=$(dirname "$dir")
    while [ ! -d "$parent" ]; do parent=$(dirname "$parent"); done
    # An overlay over the root would hide every mount below it.
    if [ "$parent" = / ]; then
      echo "private_dirs: cannot make $dir: no parent of it but / exists" >&2
      exit 1
    fi
    n=$((n + 1))
    mkdir -p "$scratch_root/$n/upper" "$scratch_root/$n/work"
    mount -t overlay overlay -o "lowerdir=$parent,upperdir=$scratch_root/$n/upper,workdir=$scratch_root/$n/work" "$parent"
    mkdir -p "$dir"
  fi
  mount -t tmpfs -o mode=0755 vxbio-test "$dir"
done
[ "${1:-}" = "--" ] && shift
exec "$@"
