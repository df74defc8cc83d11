#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing Dictra needs.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  clang-format # the source_format test checks the layout of every C++ file
  libbenchmark-dev
  libglib2.0-dev # the clock waits in Qt's GLib event loop; the key benchmark reads its busy time
  libssl-dev # SHA-256 with the processor's SHA instructions
  libfontconfig-dev # the font configuration is read ahead at start
  qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-declarative-dev-tools
  qt6-websockets-dev qt6-multimedia-dev qt6-svg-dev qt6-tools-dev qt6-tools-dev-tools
  qtkeychain-qt6-dev qcoro-qt6-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libxcb1-dev libxcb-xinput-dev libxcb-xtest0-dev libxcb-ewmh-dev libxcb-composite0-dev
  libxcb-damage0-dev # a captured chat window is read once its repaint has landed
  libxcb-res0-dev libxcb-xkb-dev libxcb-shape0-dev libx11-dev libx11-xcb-dev libxtst-dev libxi-dev
  libevdev-dev libpulse-dev libgl-dev libxkbcommon-dev libxkbcommon-x11-dev
  # run time
  libqt6svg6 qt6-qpa-plugins qt6-image-formats-plugins
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtqml-workerscript qml6-module-qtquick-layouts qml6-module-qtquick-window
  qml6-module-qtquick-dialogs qml6-module-qtqml qml6-module-qtqml-models
  qml6-module-qttest qml6-module-qtmultimedia qml6-module-qt-labs-platform
  libqt6multimedia6 gstreamer1.0-plugins-base
  fonts-wqy-microhei  # the Chinese UI texts
  # tests: X server, window manager, sound server, keychain
  xvfb xauth openbox x11-utils xdotool xterm pulseaudio pulseaudio-utils
  dbus dbus-x11 gnome-keyring libsecret-tools sox espeak-ng
  xcompmgr picom # the floating windows with and without a compositing manager
  strace # the key tests watch every file the program writes or flushes while a key is held
  # benchmarks
  libbenchmark-dev
  trayer # a tray in the whole-program benchmark's desktop session
)

export DEBIAN_FRONTEND=noninteractive
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# One query for the whole list (one per package takes seconds): what it does not report as
# installed is missing, including a package it does not know at all.
declare -A installed=()
while read -r want ok state name; do
  if [ "$want $ok $state" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Status} ${Package}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: every package is installed"
  exit 0
fi
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
