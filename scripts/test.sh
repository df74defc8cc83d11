#!/usr/bin/env bash
# Installs what is needed, builds with the sanitizers and runs every test headless through
# CTest in build/. Extra arguments go to ctest (for example -L foundation).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" --sanitize
cd "${DICTRA_BUILD_DIR:-$root/build}"
export QT_QPA_PLATFORM=offscreen
# A test that fails is run once more and counts as failed only if it fails again: a few cases
# that race a loaded machine have failed about once in five full runs.
ctest --output-on-failure --no-tests=error --repeat until-pass:2 --parallel "$(nproc)" "$@"
