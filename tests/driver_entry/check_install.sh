#!/bin/sh
# check_install.sh <build dir> <configuration file in the source tree>
# `cmake --install` under a scratch prefix puts the driver library and its
# configuration file where the framework looks for them, under that prefix.
set -eu
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vxbio-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
drivers="$prefix/lib/biometric-authentication/drivers"
test -f "$drivers/libvexorindo_q614.so"
cmp "$2" "$drivers/q614/com.vexorindo.q614.json"
echo "installed under $prefix: OK"
