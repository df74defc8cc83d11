#!/usr/bin/env bash
# Renders the application icon resources/dictra.svg to resources/dictra.png (256x256). Needs
# rsvg-convert (Debian package librsvg2-bin), at development time only. The PNG is checked in.
set -euo pipefail
res="$(cd "$(dirname "$0")/.." && pwd)/resources"
rsvg-convert --width 256 --height 256 --format png --output "$res/dictra.png" "$res/dictra.svg"
echo "wrote $res/dictra.png"
