#!/usr/bin/env bash
# Installs what is needed, builds an optimised Dictra in build-app/ and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${DICTRA_BUILD_DIR:-$root/build-app}"
bash "$root/scripts/install-deps.sh"
# The program alone: the tests and benchmarks are the test build's (scripts/test.sh).
DICTRA_BUILD_DIR="$build" bash "$root/scripts/build.sh" --release --target dictra
exec "$build/bin/dictra"
