#!/usr/bin/env bash
# The demo script's own part, before the run in the framework, on a clone of
# its own that has never been built:
#
#   demo_script.sh options|signals DEMO_SH
#
# The clone holds DEMO_SH as scripts/demo.sh; its set-up (scripts/setup.sh),
# the build tools (cmake, ninja) and the run (tests/e2e/e2e.sh) are stand-ins
# that note in a file that they ran, so nothing is installed or built.
#
# options: --help and -h print the usage (the options the demo takes) and
#   end with status 0; an unknown option prints the usage with one line
#   naming it and ends with status 2; in every case before anything is set
#   up or built (nothing ran, no build directory was made), also for a user
#   other than root.
# signals: a stop signal during the set-up, the build's configuration or
#   the build (Ctrl-C to the demo's process group, SIGINT, SIGTERM to the
#   script) ends the demo within 30 s with 128 + the signal's number, one
#   line saying so, and no process of its own left, also none that ignored
#   the signal (a stand-in step starts one such, as a compiler that does not
#   stop). Needs root (the demo runs as root only).
set -euo pipefail

MODE=$1
DEMO_SH=$(readlink -f "$2")

T=$(mktemp -d "${TMPDIR:-/tmp}/q614-demo-script.XXXXXX")
RUN=""
cleanup() {
  if [[ -n $RUN ]]; then
    kill -KILL -- "-$RUN" 2>/dev/null || true
    wait "$RUN" 2>/dev/null || true
  fi
  # What a failed case left: processes with the test's mark.
  # shellcheck disable=SC2046
  kill -KILL $(marked) 2>/dev/null || true
  rm -rf --one-file-system "$T"
}
trap cleanup EXIT

CASE=""
fail() {
  printf 'demo_script: FAILED: %s: %s\n' "$CASE" "$*" >&2
  for f in out err; do
    if [[ -s $T/$f ]]; then
      printf -- '----- the demo'"'"'s standard %s\n' "$([[ $f == out ]] && echo output || echo error)" >&2
      cat "$T/$f" >&2
    fi
  done
  exit 1
}

# Processes whose environment holds the test's mark (every process the demo
# started inherits it).
MARK="Q614_DEMO_SCRIPT_TEST=$T"
marked() { grep -lszF "$MARK" /proc/[0-9]*/environ | tr -dc '0-9\n' || true; }

# --- the clone ------------------------------------------------------------
CLONE=$T/clone
mkdir -p "$CLONE/scripts" "$CLONE/tests/e2e" "$T/bin"
cp "$DEMO_SH" "$CLONE/scripts/demo.sh"
# stand_in NAME: notes that it ran; when $HANG_AT names it, starts a process
# that ignores the stop signals (a compiler that does not stop) and hangs.
stand_in() {
  cat >"$1" <<EOF
#!/usr/bin/env bash
echo "$2 \$*" >>"$T/ran"
if [[ \${HANG_AT:-} == $2 ]]; then
  (trap '' INT TERM HUP; touch "$T/stubborn"; exec sleep 3600) &
  $3
  touch "$T/hanging"
  exec sleep 3600
fi
$4
EOF
  chmod +x "$1"
}
stand_in "$CLONE/scripts/setup.sh" set-up "" ""
# cmake: configures (a Ninja build directory) or is asked for nothing else.
stand_in "$T/bin/cmake" configure "" 'b=""; while (($#)); do [[ $1 == -B ]] && b=$2; shift; done
[[ -n $b ]] && mkdir -p "$b" && touch "$b/CMakeCache.txt" "$b/build.ninja"; exit 0'
# ninja: shows a step of its progress before it hangs.
stand_in "$T/bin/ninja" build 'echo "[1/184] Building CXX object x.o"' 'exit 0'
stand_in "$CLONE/tests/e2e/e2e.sh" run "" 'exit 0'
chmod 0755 "$T" "$T/bin"
chmod -R a+rX "$CLONE"

# start ARGS...: the demo as a session of its own (its process group is its
# pid), with SIGINT at its default (a background job ignores it otherwise),
# the stand-ins first on the path and the test's mark in its environment.
start() {
  rm -f "$T/ran" "$T/hanging" "$T/stubborn" "$T/out" "$T/err"
  rm -rf "$CLONE/build-demo"
  env --default-signal=INT "$MARK" PATH="$T/bin:$PATH" setsid "$@" >"$T/out" 2>"$T/err" &
  RUN=$!
}
# within SECONDS COMMAND...: succeeds once COMMAND does, tried every 0.1 s
# until SECONDS have passed by the clock.
within() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
ended() { ! kill -0 "$RUN" 2>/dev/null; }
# finish SECONDS: waits for the demo to end; its status in RC.
finish() {
  within "$1" ended || fail "still running after $1 s"
  RC=0
  wait "$RUN" || RC=$?
  RUN=""
}
# under_way: the step that hangs has started it and its stubborn process.
under_way() {
  [[ -e $T/hanging && -e $T/stubborn ]] && return 0
  ended && fail "the demo ended before its $what was under way"
  return 1
}

case $MODE in
options)
  # args | run as | status | the stream with the usage | line before it
  CASES=(
    "--help|root|0|out|"
    "-h|root|0|out|"
    "--bogus|root|2|err|demo: unknown option --bogus"
    "--keep --bogus|root|2|err|demo: unknown option --bogus"
    "--help|nobody|0|out|"
  )
  for c in "${CASES[@]}"; do
    IFS='|' read -r args as want stream first <<<"$c"
    CASE="demo.sh $args as $as"
    if [[ $as == nobody ]]; then
      ((EUID == 0)) || { echo "demo_script: $CASE: not run (needs root to become nobody)"; continue; }
      setpriv --reuid=65534 --regid=65534 --clear-groups test -r "$CLONE/scripts/demo.sh" ||
        fail "nobody cannot read $CLONE/scripts/demo.sh (is \$TMPDIR closed to other users?)"
      # shellcheck disable=SC2086
      start setpriv --reuid=65534 --regid=65534 --clear-groups bash "$CLONE/scripts/demo.sh" $args
    else
      # shellcheck disable=SC2086
      start bash "$CLONE/scripts/demo.sh" $args
    fi
    finish 30
    ((RC == want)) || fail "exit status $RC, expected $want"
    [[ ! -e $T/ran ]] || fail "ran before it stopped: $(tr '\n' ';' <"$T/ran")"
    [[ ! -e $CLONE/build-demo ]] || fail "made its build directory"
    other=err
    [[ $stream == err ]] && other=out
    [[ ! -s $T/$other ]] || fail "wrote to its standard $other"
    text=$(cat "$T/$stream")
    if [[ -n $first ]]; then
      [[ $(head -n 1 <<<"$text") == "$first" ]] || fail "first line is not '$first'"
      text=$(tail -n +2 <<<"$text")
    fi
    [[ $(head -n 1 <<<"$text") == "usage: bash scripts/demo.sh [--keep]" ]] || fail "no usage line"
    for option in --keep --help; do
      grep -qE "^ +(-h, )?$option " <<<"$text" || fail "the usage does not explain $option"
    done
    echo "demo_script: $CASE: usage, status $RC, nothing set up or built"
  done
  ;;
signals)
  ((EUID == 0)) || { echo "demo_script: skipped: needs root (the demo runs as root only)" >&2; exit 77; }
  # name | step that hangs | what the demo calls it | signal | to the script (pid) or its group
  CASES=(
    "Ctrl-C during the build|build|build|INT|group"
    "SIGINT to the script during the build|build|build|INT|pid"
    "SIGTERM to the script during the build|build|build|TERM|pid"
    "Ctrl-C during the build's configuration|configure|build's configuration|INT|group"
    "Ctrl-C during the set-up|set-up|set-up|INT|group"
  )
  for c in "${CASES[@]}"; do
    IFS='|' read -r CASE hang what sig to <<<"$c"
    HANG_AT=$hang start bash "$CLONE/scripts/demo.sh"
    within 30 under_way || fail "its $what not under way after 30 s"
    if [[ $to == group ]]; then kill -s "$sig" -- "-$RUN"; else kill -s "$sig" "$RUN"; fi
    start_s=$SECONDS
    finish 30
    took=$((SECONDS - start_s))
    want=$((128 + $(kill -l "$sig")))
    ((RC == want)) || fail "exit status $RC, expected $want"
    line="demo: interrupted (SIG$sig) during the $what, which is stopped"
    lines=$(grep -cxF "$line" "$T/err" || true)
    ((lines == 1)) || fail "$lines lines '$line', expected 1"
    left=$(marked)
    [[ -z $left ]] || fail "processes left: $(ps -o pid=,args= -p "$(tr '\n' ',' <<<"$left" | sed 's/,$//')" || true)"
    grep -q "^run " "$T/ran" && fail "the run in the framework started"
    echo "demo_script: $CASE: ended in ${took}s with status $RC, nothing left"
  done
  ;;
*)
  echo "usage: demo_script.sh options|signals DEMO_SH" >&2
  exit 2
  ;;
esac
