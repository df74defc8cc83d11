#!/usr/bin/env bash
# Installs what is needed, builds with the sanitizers and runs every test headless through
# CTest in build/. Extra arguments go to ctest (for example -L foundation).
#
# The tests run through scripts/retry-gate.sh, which runs a failing test once more, names every
# test that needed that second run, and fails the run unless each of them passed on it and is
# listed in tests/known-flakes.txt. CTest's own summary comes last.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" --sanitize
cd "${DICTRA_BUILD_DIR:-$root/build}"
export QT_QPA_PLATFORM=offscreen
exec bash "$root/scripts/retry-gate.sh" "$root/tests/known-flakes.txt" "$@"
