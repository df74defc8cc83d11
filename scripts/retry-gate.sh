#!/usr/bin/env bash
# Runs the tests of the build folder it is started in through CTest and decides the run:
#   retry-gate.sh <known-flakes file> [ctest arguments...]
# scripts/test.sh runs it after the build; it installs and builds nothing itself.
#
# A test that fails is run once more. Every test that needed that second run is named at the
# end ("needed a second run: <test>"). The run fails when such a test's second run did not pass
# (a skip is not a pass), and when it passed but the test is not listed in the known-flakes
# file. CTest's own summary comes last.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: retry-gate.sh <known-flakes file> [ctest arguments...]" >&2; exit 2; }
flakes=$1
shift
[ -r "$flakes" ] || { echo "retry-gate.sh: cannot read $flakes" >&2; exit 2; }

log=$(mktemp "${TMPDIR:-/tmp}/dictra-ctest.XXXXXX")
summary=$(mktemp "${TMPDIR:-/tmp}/dictra-ctest-summary.XXXXXX")
listing=$(mktemp "${TMPDIR:-/tmp}/dictra-ctest-list.XXXXXX")
trap 'rm -f "$log" "$summary" "$listing"' EXIT

# The whole output goes to the log; CTest's summary is held back until the retries are named.
set +e
ctest --output-on-failure --no-tests=error --repeat until-pass:2 --parallel "$(nproc)" "$@" 2>&1 \
  | tee "$log" \
  | {
    held=0
    while IFS= read -r line; do
      [[ $held = 0 && $line =~ ^[0-9]+%\ tests\ passed ]] && held=1
      if [ "$held" = 1 ]; then printf '%s\n' "$line" >>"$summary"; else printf '%s\n' "$line"; fi
    done
  }
status=${PIPESTATUS[0]}
set -e

# CTest prints one result line per run of a test ("12/80 Test #12: tst_X ....   Passed"); a test
# with two of them needed a second run, and the last one is its outcome. The selected tests'
# numbers and names come from CTest's own list, so a line of a test's output that merely looks
# like a result line counts for nothing.
ctest -N "$@" >"$listing" 2>&1 || true
outcomes=$(awk '
  NR == FNR {
    if ($1 == "Test" && $2 ~ /^#[0-9]+:$/) known[substr($2, 2, length($2) - 2)] = $3
    next
  }
  match($0, /^ *([0-9]+\/[0-9]+ +)?Test +#[0-9]+: [^ ]+ /) {
    head = substr($0, RSTART, RLENGTH)
    sub(/^ *([0-9]+\/[0-9]+ +)?Test +#/, "", head)
    number = head; sub(/:.*/, "", number)
    name = head; sub(/^[0-9]+: /, "", name); sub(/ +$/, "", name)
    if (known[number] != name) next
    runs[name]++
    last[name] = ($0 ~ /\.\.\. +Passed +[0-9]/) ? "passed" : ($0 ~ /\*\*\*Skipped/) ? "skipped" : "failed"
  }
  END {
    for (number in known) {
      name = known[number]
      if (!(name in runs)) print name, "unseen"
      else if (runs[name] > 1) print name, last[name]
    }
  }' "$listing" "$log" | sort)

gate=0 retried=0
while read -r name outcome; do
  case $outcome in
    passed)
      retried=1
      reason=$(awk -v name="$name" '$1 == name { $1 = ""; sub(/^ +/, ""); print; exit }' "$flakes")
      if [ -n "$reason" ]; then
        echo "needed a second run: $name (known flake: $reason)"
      else
        echo "needed a second run: $name (not listed in $flakes: the run fails)"
        gate=1
      fi
      ;;
    failed)
      retried=1 gate=1
      echo "needed a second run: $name (failed again)"
      ;;
    skipped)
      retried=1 gate=1
      echo "needed a second run: $name (skipped on its second run: the run fails)"
      ;;
    unseen)
      gate=1
      echo "no result seen for $name: the run fails"
      ;;
  esac
done <<<"$outcomes"
[ "$retried" = 1 ] || echo "no test needed a second run"
echo
cat "$summary"
if [ "$status" -eq 0 ] && [ "$gate" = 1 ]; then
  status=1
fi
exit "$status"
