#!/usr/bin/env bash
# Configures and builds Dictra in build/ (or $DICTRA_BUILD_DIR) inside the checkout.
#   build.sh [--sanitize]   a debug build with address and undefined-behaviour sanitizers, for
#                           the tests
#   build.sh --release      an optimised build with debug information, for everyday use
# Further arguments go to `cmake --build`, e.g. `--target dictra` for the program alone.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${DICTRA_BUILD_DIR:-$root/build}"
type=Debug sanitize=OFF shared=OFF
case "${1:-}" in
  --sanitize) sanitize=ON shared=ON; shift ;;
  --release) type=RelWithDebInfo; shift ;;
esac
settings=("CMAKE_BUILD_TYPE:STRING=$type" "DICTRA_SANITIZE:BOOL=$sanitize"
          "DICTRA_SHARED_LIBS:BOOL=$shared")
# A folder already configured with these settings is not configured again (that takes half a
# minute): Ninja runs CMake by itself when a CMakeLists.txt or the set of source files changed.
configured=0
if [ -f "$build/build.ninja" ] && [ -f "$build/CMakeCache.txt" ]; then
  configured=1
  for s in "${settings[@]}"; do
    grep -qxF "$s" "$build/CMakeCache.txt" || configured=0
  done
fi
if [ "$configured" = 0 ]; then
  cmake -S "$root" -B "$build" -G Ninja "${settings[@]/#/-D}"
fi
cmake --build "$build" --parallel "$(nproc)" "$@"
