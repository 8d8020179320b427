#!/bin/sh
# The driver library defines exactly one dynamic symbol: ops_configure.
set -eu
syms=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort -u)
echo "$syms"
[ "$syms" = "ops_configure" ]
