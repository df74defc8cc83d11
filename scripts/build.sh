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
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=$type -DDICTRA_SANITIZE=$sanitize \
  -DDICTRA_SHARED_LIBS=$shared
cmake --build "$build" --parallel "$(nproc)" "$@"
