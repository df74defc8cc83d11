#!/usr/bin/env bash
# Runs the tests of the build folder it is started in through CTest and decides the run:
#   retry-gate.sh <known-flakes file> [ctest arguments...]
# scripts/test.sh runs it after the build; it installs and builds nothing itself.
#
# A test that fails is run once more. Every test that needed that second run is named at the
# end ("needed a second run: <test>"). The run fails when such a test's second run did not pass
# (a skip is not a pass), and when it passed but the test is not listed in the known-flakes
# file.
#
# Every skipped test function is named too, with the reason its test gave ("skipped: <test>:
# <function>(...) <reason>"). The run fails on a skip that expected-skips.txt, beside the
# known-flakes file, does not list for that test and function with the reason the test gives.
# CTest's own summary comes last.
#
# The whole run's output, that of every test that passed included, stays in test-run.log in the
# build folder.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: retry-gate.sh <known-flakes file> [ctest arguments...]" >&2; exit 2; }
flakes=$1
shift
[ -r "$flakes" ] || { echo "retry-gate.sh: cannot read $flakes" >&2; exit 2; }
skips="$(dirname "$flakes")/expected-skips.txt"
[ -r "$skips" ] || { echo "retry-gate.sh: cannot read $skips" >&2; exit 2; }

runlog=$PWD/test-run.log
console=$(mktemp "${TMPDIR:-/tmp}/dictra-ctest.XXXXXX")
summary=$(mktemp "${TMPDIR:-/tmp}/dictra-ctest-summary.XXXXXX")
listing=$(mktemp "${TMPDIR:-/tmp}/dictra-ctest-list.XXXXXX")
trap 'rm -f "$console" "$summary" "$listing"' EXIT

# The selected tests' numbers and names come from CTest's own list, so a line of a test's output
# that merely looks like a result line counts for nothing. Listed first: the listing rewrites
# CTest's log of the last run.
ctest -N "$@" >"$listing" 2>&1 || true

# The console's output goes to the log; CTest's summary is held back until the retries and the
# skips are named.
set +e
ctest --output-on-failure --no-tests=error --repeat until-pass:2 --parallel "$(nproc)" "$@" 2>&1 \
  | tee "$console" \
  | {
    held=0
    while IFS= read -r line; do
      [[ $held = 0 && $line =~ ^[0-9]+%\ tests\ passed ]] && held=1
      if [ "$held" = 1 ]; then printf '%s\n' "$line" >>"$summary"; else printf '%s\n' "$line"; fi
    done
  }
status=${PIPESTATUS[0]}
set -e

# CTest keeps every test's output, each run of it in one block, in its log of the last run.
{
  cat "$console"
  echo
  echo "The output of every run of every test, as CTest logged it:"
  cat Testing/Temporary/LastTest.log 2>/dev/null || echo "(CTest wrote no log)"
} >"$runlog"

# CTest prints one result line per run of a test ("12/80 Test #12: tst_X ....   Passed"); a test
# with two of them needed a second run, and the last one is its outcome.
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
      if (!(name in runs)) print name, "unseen", 0
      else print name, last[name], runs[name]
    }
  }' "$listing" "$console" | sort)

# The skips of each test's last run: "<test> <function> <the rest of Qt Test's line>" for each
# skipped function, and "<test> * <its last line of output>" for a test that skipped whole.
skipped=$(awk -v outcomes="$outcomes" '
  BEGIN {
    n = split(outcomes, rows, "\n")
    for (i = 1; i <= n; i++) {
      split(rows[i], f, " ")
      if (f[1] != "") { selected[f[1]] = 1; whole[f[1]] = (f[2] == "skipped") }
    }
  }
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; inside = 0; found[name] = ""; lastline[name] = ""; next }
  name != "" && /^Output:$/ { getline; inside = 1; next }
  inside && /^<end of output>$/ { inside = 0; next }
  inside {
    if ($0 ~ /[^ ]/) lastline[name] = $0
    if (sub(/^SKIP   : /, "")) {
      qualified = $0; sub(/\(.*/, "", qualified)
      function_name = qualified; sub(/.*::/, "", function_name)
      found[name] = found[name] name " " function_name " " substr($0, length(qualified) + 1) "\n"
    }
  }
  END {
    for (name in selected) {
      if (whole[name]) printf "%s * %s\n", name, (name in lastline && lastline[name] != "") ? lastline[name] : "(no output)"
      else if (found[name] != "") printf "%s", found[name]
    }
  }' Testing/Temporary/LastTest.log 2>/dev/null | sort)

# Whether expected-skips.txt lists the skip: its test, its function ("*" for the whole test)
# and the start of the reason the test gives.
expected() {
  local name=$1 function=$2 said=$3
  awk -v name="$name" -v function_name="$function" -v said="$said" '
    /^[ \t]*(#|$)/ { next }
    $1 == name && $2 == function_name {
      reason = $0; sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, "", reason)
      if (index(said, reason) == 1 || index(said, ") " reason) > 0) { found = 1; exit }
    }
    END { exit !found }' "$skips"
}

gate=0 retried=0
while read -r name outcome runs; do
  [ -n "$name" ] || continue
  if [ "$outcome" = unseen ]; then
    gate=1
    echo "no result seen for $name: the run fails"
    continue
  fi
  [ "$runs" -gt 1 ] || continue
  retried=1
  case $outcome in
    passed)
      reason=$(awk -v name="$name" '$1 == name { $1 = ""; sub(/^ +/, ""); print; exit }' "$flakes")
      if [ -n "$reason" ]; then
        echo "needed a second run: $name (known flake: $reason)"
      else
        echo "needed a second run: $name (not listed in $flakes: the run fails)"
        gate=1
      fi
      ;;
    failed)
      gate=1
      echo "needed a second run: $name (failed again)"
      ;;
    skipped)
      gate=1
      echo "needed a second run: $name (skipped on its second run: the run fails)"
      ;;
  esac
done <<<"$outcomes"
[ "$retried" = 1 ] || echo "no test needed a second run"

while read -r name function said; do
  [ -n "$name" ] || continue
  if [ "$function" = "*" ]; then
    shown="$name: the whole test: $said"
  else
    shown="$name: $function$said"
  fi
  if expected "$name" "$function" "$said"; then
    echo "skipped: $shown (expected)"
  else
    echo "skipped: $shown (not listed in $skips: the run fails)"
    gate=1
  fi
done <<<"$skipped"
[ -n "$skipped" ] || echo "no test skipped anything"
echo "the whole run's output: $runlog"
echo
cat "$summary"
if [ "$status" -eq 0 ] && [ "$gate" = 1 ]; then
  status=1
fi
exit "$status"
