#!/bin/sh
# check_imports.sh SET LIBRARY...
#
# The device library and the driver live inside the biometric daemon. Fails
# when a given library (a static archive or a shared object) calls a
# function of SET:
#   console  anything that writes to the standard streams (the daemon's, not
#            ours): the C library's printing to stdout or stderr, the streams
#            themselves, the C++ standard streams, GLib's and the
#            framework's printing;
#   syslog   the C library's system log (syslog, openlog, ...): a record
#            written there goes out with the daemon's ident, facility and
#            options (its standard error too, when the daemon asked for
#            LOG_PERROR) and without the escaping of the library's own log
#            writer (CommUtil_RecLog), through which every record goes.
set -eu
case "${1:-}" in
console)
    what="writes to the standard streams" none="no writes to the standard streams"
    names='(__)?v?printf(_chk)?|puts|putchar(_unlocked)?|perror|psignal|psiginfo|v?(err|warn)x?|error(_at_line)?|stdout|stderr|_IO_2_1_std(out|err)_|_ZSt[45]w?(cout|cerr|clog)|g_print(err)?|g_logv?|g_log_structured(_standard)?|bio_print_[a-z_]+|bio_vprint_by_level|print_feature_info'
    ;;
syslog)
    what="calls the C library's system log" none="no call of the C library's system log"
    names='(__)?v?syslog(_chk)?|openlog|closelog|setlogmask'
    ;;
*)
    echo "usage: check_imports.sh console|syslog LIBRARY..." >&2
    exit 2
    ;;
esac
shift
[ $# -gt 0 ] || { echo "check_imports.sh: no library given" >&2; exit 2; }
status=0
for lib in "$@"; do
    case "$lib" in
    *.a) syms=$(nm -u "$lib") ;;
    *) syms=$(nm -D --undefined-only "$lib") ;;
    esac
    found=$(printf '%s\n' "$syms" | awk '{ sub(/@.*/, "", $NF); print $NF }' | sort -u | grep -xE "$names" || true)
    if [ -n "$found" ]; then
        echo "$lib $what through:" $found
        status=1
    else
        echo "$lib: $none"
    fi
done
exit $status
