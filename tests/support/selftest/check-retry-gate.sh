#!/usr/bin/env bash
# The retry gate (scripts/retry-gate.sh, which scripts/test.sh runs) with the tests' own CTest
# properties (tests/TestProperties.cmake), on a tiny project of one-line tests, each run alone:
# a run passes only when its test passed, or passed on its second run and is listed as a known
# flake, and every skip in it (a skipped function, or a test that says it may skip and did) is
# listed as expected with the reason the test gives; the gate names each skip with its reason,
# and keeps the whole run's output in test-run.log.
#   check-retry-gate.sh <source dir> <a test program all of whose 77 checks fail>
#                       <a test program whose functions skip>
# Inside the tiny project it is each test too: check-retry-gate.sh --case <how> <mark file>.
set -u
if [ "${1:-}" = --case ]; then
  case $2 in
    passes) exit 0 ;;
    fails) exit 1 ;;
    exits-77) echo "the machine lacks what this test needs"; exit 77 ;;
    fails-once) [ -e "$3" ] && exit 0; touch "$3"; exit 1 ;;
    fails-then-exits-77) [ -e "$3" ] && exit 77; touch "$3"; exit 1 ;;
  esac
  exit 2
fi
[ $# = 3 ] || { echo "usage: check-retry-gate.sh <source dir> <failing test program> <skipping test program>" >&2; exit 2; }
source=$1 probe=$2 skips=$3
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
work=$(mktemp -d "${TMPDIR:-/tmp}/dictra-gate.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(gate_check NONE)
enable_testing()
include(${DICTRA_SOURCE}/tests/TestProperties.cmake)
function(gate_case name how)
  add_test(NAME ${name} COMMAND ${CHECK} --case ${how} ${CMAKE_BINARY_DIR}/${name}.mark)
  dictra_test_properties(${name} LABEL foundation ${ARGN})
endfunction()
gate_case(passes passes)
gate_case(fails_once fails-once)
gate_case(listed_flake fails-once)
gate_case(fails_always fails)
gate_case(exits_77_unasked exits-77)
gate_case(may_skip exits-77 MAY_SKIP)
gate_case(may_skip_unlisted exits-77 MAY_SKIP)
gate_case(fails_then_skips fails-then-exits-77 MAY_SKIP)
add_test(NAME fails_77_checks COMMAND ${PROBE})
dictra_test_properties(fails_77_checks LABEL foundation)
function(skip_case name function)
  add_test(NAME ${name} COMMAND ${SKIPS} ${function})
  dictra_test_properties(${name} LABEL foundation)
endfunction()
skip_case(skip_listed skipsForAListedReason)
skip_case(skip_unlisted skipsForAnotherReason)
skip_case(skip_listed_for_another_reason skipsForAnotherReason)
skip_case(skip_one_row skipsOneRow)
skip_case(passes_and_says_so passes)
EOF
printf 'listed_flake fails now and then, for this check\n' >"$work/known-flakes.txt"
cat >"$work/expected-skips.txt" <<'EOF'
# For this check.
skip_listed skipsForAListedReason the machine lacks the listed thing
skip_listed_for_another_reason skipsForAnotherReason the machine lacks the listed thing
skip_one_row skipsOneRow the machine lacks the listed thing
may_skip * the machine lacks what this test needs
EOF
if ! cmake -S "$work/project" -B "$work/build" -DDICTRA_SOURCE="$source" -DCHECK="$self" \
  -DPROBE="$probe" -DSKIPS="$skips" >"$work/configure.log" 2>&1; then
  echo "the tiny project does not configure:"
  sed 's/^/| /' "$work/configure.log"
  exit 1
fi

wrong=0
# expect <0 | fails> <test> [a line the gate prints]: runs the test alone through the gate.
expect() {
  local want=$1 name=$2 line=${3:-} status ok=1
  rm -f "$work/build/$name.mark"
  (cd "$work/build" && bash "$source/scripts/retry-gate.sh" "$work/known-flakes.txt" -R "^$name\$") \
    >"$work/gate.log" 2>&1
  status=$?
  if [ "$want" = 0 ]; then [ "$status" = 0 ] || ok=0; else [ "$status" != 0 ] || ok=0; fi
  [ -z "$line" ] || grep -qxF -- "$line" "$work/gate.log" || ok=0
  if [ "$ok" = 1 ]; then
    echo "ok: $name: the run ends with status $status"
  else
    echo "WRONG: $name: the run ends with status $status, wanted $([ "$want" = 0 ] && echo 0 || echo "a failure")${line:+ and \"$line\"}; the gate printed:"
    sed 's/^/| /' "$work/gate.log"
    wrong=1
  fi
}
expect 0 passes "no test needed a second run"
expect fails fails_once "needed a second run: fails_once (not listed in $work/known-flakes.txt: the run fails)"
expect 0 listed_flake "needed a second run: listed_flake (known flake: fails now and then, for this check)"
expect fails fails_always "needed a second run: fails_always (failed again)"
expect fails exits_77_unasked
expect fails fails_77_checks
expect 0 may_skip "skipped: may_skip: the whole test: the machine lacks what this test needs (expected)"
expect fails may_skip_unlisted "skipped: may_skip_unlisted: the whole test: the machine lacks what this test needs (not listed in $work/expected-skips.txt: the run fails)"
expect fails fails_then_skips "needed a second run: fails_then_skips (skipped on its second run: the run fails)"
expect 0 skip_listed "skipped: skip_listed: skipsForAListedReason() the machine lacks the listed thing (expected)"
expect fails skip_unlisted "skipped: skip_unlisted: skipsForAnotherReason() needs an X server (not listed in $work/expected-skips.txt: the run fails)"
expect fails skip_listed_for_another_reason "skipped: skip_listed_for_another_reason: skipsForAnotherReason() needs an X server (not listed in $work/expected-skips.txt: the run fails)"
expect 0 skip_one_row "skipped: skip_one_row: skipsOneRow(left out (for now)) the machine lacks the listed thing (expected)"
# The output of a test that passed stays in the run's own log, which the gate's listing of the
# tests leaves alone.
expect 0 passes_and_says_so "no test skipped anything"
if grep -q "this line of a test that passed stays in the run's log" "$work/build/test-run.log" 2>/dev/null; then
  echo "ok: the run's log keeps the output of a test that passed"
else
  echo "WRONG: test-run.log lacks the output of the test that passed"
  wrong=1
fi
exit "$wrong"
