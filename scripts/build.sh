#!/usr/bin/env bash
# Configures and builds Dictra in build/ (or $DICTRA_BUILD_DIR) inside the checkout.
#   build.sh [--sanitize]   address and undefined-behaviour sanitizers, for the tests
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${DICTRA_BUILD_DIR:-$root/build}"
sanitize=OFF
[ "${1:-}" = "--sanitize" ] && sanitize=ON
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DDICTRA_SANITIZE=$sanitize
cmake --build "$build" --parallel "$(nproc)"
