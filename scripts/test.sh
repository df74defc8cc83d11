#!/usr/bin/env bash
# Installs what is needed, builds with the sanitizers and runs every test headless through
# CTest in build/. Extra arguments go to ctest (for example -L foundation).
#
# A test that fails is run once more. Every test that needed that second run is named at the
# end ("needed a second run: <test>"), and the run fails when one of them is not listed in
# tests/known-flakes.txt, even where its second run passed. CTest's own summary comes last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" --sanitize
cd "${DICTRA_BUILD_DIR:-$root/build}"
export QT_QPA_PLATFORM=offscreen

log=$(mktemp "${TMPDIR:-/tmp}/dictra-ctest.XXXXXX")
summary=$(mktemp "${TMPDIR:-/tmp}/dictra-ctest-summary.XXXXXX")
trap 'rm -f "$log" "$summary"' EXIT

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

# CTest prints one result line per run of a test ("  Test #12: tst_X ....   Passed"); a test
# with two of them needed a second run. The last one is its outcome.
retried=$(awk '
  match($0, /Test +#[0-9]+: [^ ]+ /) {
    split(substr($0, RSTART, RLENGTH), f, ": ")
    name = f[2]; sub(/ +$/, "", name)
    runs[name]++
    last[name] = ($0 ~ /\.\.\. +Passed +[0-9]/) ? "passed" : "failed"
  }
  END { for (name in runs) if (runs[name] > 1) print name, last[name] }' "$log" | sort)

unlisted=0
if [ -n "$retried" ]; then
  while read -r name outcome; do
    reason=$(awk -v name="$name" '$1 == name { $1 = ""; sub(/^ +/, ""); print; exit }' \
      "$root/tests/known-flakes.txt")
    if [ "$outcome" = failed ]; then
      echo "needed a second run: $name (failed again)"
    elif [ -n "$reason" ]; then
      echo "needed a second run: $name (known flake: $reason)"
    else
      echo "needed a second run: $name (not in tests/known-flakes.txt: the run fails)"
      unlisted=1
    fi
  done <<<"$retried"
else
  echo "no test needed a second run"
fi
echo
cat "$summary"
if [ "$status" -eq 0 ] && [ "$unlisted" = 1 ]; then
  status=1
fi
exit "$status"
