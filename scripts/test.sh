#!/usr/bin/env bash
# Installs what is needed, builds with the sanitizers and runs every test headless through
# CTest in build/. Extra arguments go to ctest (for example -L foundation).
#
# The tests run through scripts/retry-gate.sh, which runs a failing test once more, names every
# test that needed that second run, and fails the run unless each of them passed on it and is
# listed in tests/known-flakes.txt. It names every skipped test function with its reason too, and
# fails the run on a skip that tests/expected-skips.txt does not list. CTest's own summary comes
# last; the whole run's output stays in test-run.log in the build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" --sanitize
cd "${DICTRA_BUILD_DIR:-$root/build}"
export QT_QPA_PLATFORM=offscreen
exec bash "$root/scripts/retry-gate.sh" "$root/tests/known-flakes.txt" "$@"
