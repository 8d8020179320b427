#!/bin/sh
# The device library and the driver live inside the biometric daemon, whose
# standard output and error are the daemon's: they write only to the log.
# Fails when a given library (a static archive or a shared object) calls
# anything that writes to the standard streams: the C library's printing to
# stdout or stderr, the streams themselves, the C++ standard streams, GLib's
# and the framework's printing.
set -eu
status=0
for lib in "$@"; do
    case "$lib" in
    *.a) syms=$(nm -u "$lib") ;;
    *) syms=$(nm -D --undefined-only "$lib") ;;
    esac
    found=$(printf '%s\n' "$syms" | awk '{ sub(/@.*/, "", $NF); print $NF }' | sort -u | grep -xE \
        '(__)?v?printf(_chk)?|puts|putchar(_unlocked)?|perror|psignal|psiginfo|v?(err|warn)x?|error(_at_line)?|stdout|stderr|_IO_2_1_std(out|err)_|_ZSt[45]w?(cout|cerr|clog)|g_print(err)?|g_logv?|g_log_structured(_standard)?|bio_print_[a-z_]+|bio_vprint_by_level|print_feature_info' ||
        true)
    if [ -n "$found" ]; then
        echo "$lib writes to the standard streams through:" $found
        status=1
    else
        echo "$lib: no writes to the standard streams"
    fi
done
exit $status
