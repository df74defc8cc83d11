#!/usr/bin/env bash
# Installs what is needed, builds Dictra in build/ and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
DICTRA_BUILD_DIR="${DICTRA_BUILD_DIR:-$root/build-app}" bash "$root/scripts/build.sh"
exec "${DICTRA_BUILD_DIR:-$root/build-app}/bin/dictra"
