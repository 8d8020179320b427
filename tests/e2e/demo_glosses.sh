#!/usr/bin/env bash
# The narrated run, as scripts/demo.sh runs it (e2e.sh --demo), its output
# passed on as it comes, then checked as the README describes it: every line
# that shows one of the driver's own texts (they are in Chinese) ends in an
# English gloss in brackets.
#
#   demo_glosses.sh E2E_SH E2E_ARGS...
#
# The exit status is the run's when it did not pass (77: cannot run here).
set -euo pipefail
E2E_SH=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/q614-demo-out.XXXXXX")
trap 'rm -f "$out"' EXIT
rc=0
bash "$E2E_SH" "$@" --demo | tee "$out" || rc=$?
((rc == 0)) || exit "$rc"
# Han characters, read as UTF-8 whatever the caller's locale.
han() { LC_ALL=C.UTF-8 grep -P "$@"; }
shown=$(han '\p{Han}' "$out" || true)
[[ -n $shown ]] || { echo "demo_glosses: FAILED: the run showed none of the driver's texts" >&2; exit 1; }
bare=$(han -v '   \[[^\p{Han}\]]+\]$' <<<"$shown" || true)
if [[ -n $bare ]]; then
  printf 'demo_glosses: FAILED: texts of the driver shown without a gloss:\n%s\n' "$bare" >&2
  exit 1
fi
echo "demo_glosses: $(wc -l <<<"$shown") lines showed the driver's texts, each with its gloss"
