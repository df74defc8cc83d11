#!/usr/bin/env bash
# Runs one test in a private desktop session: a fresh HOME and XDG_RUNTIME_DIR, and on request
# an X server with a window manager (--x11), a sound server with a test microphone (--pulse)
# and an unlocked keyring on a private session bus (--keyring). Everything it starts it ends.
#   run-test.sh [--x11] [--pulse] [--keyring] -- command [args...]
set -u
want_x11=0 want_pulse=0 want_keyring=0
while [ $# -gt 0 ]; do
  case "$1" in
    --x11) want_x11=1 ;;
    --pulse) want_pulse=1 ;;
    --keyring) want_keyring=1 ;;
    --) shift; break ;;
    *) break ;;
  esac
  shift
done
[ $# -gt 0 ] || { echo "run-test.sh: no command" >&2; exit 2; }

if [ -z "${DICTRA_TEST_SESSION:-}" ]; then
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/dictra-test.XXXXXX")
  export DICTRA_TEST_SESSION="$scratch"
  export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS
  unset PULSE_SERVER DISPLAY
  export QT_QPA_PLATFORM=offscreen
  export no_proxy='*' NO_PROXY='*'
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
  pids=()
  cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    [ "$want_pulse" = 1 ] && pulseaudio --kill >/dev/null 2>&1
    wait 2>/dev/null
    rm -rf "$scratch"
  }
  trap cleanup EXIT

  if [ "$want_x11" = 1 ]; then
    exec 5>"$scratch/display"
    Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >"$scratch/xvfb.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do [ -s "$scratch/display" ] && break; sleep 0.05; done
    num=$(head -n1 "$scratch/display" 2>/dev/null)
    [ -n "$num" ] || { echo "run-test.sh: Xvfb did not start" >&2; cat "$scratch/xvfb.log" >&2; exit 1; }
    export DISPLAY=":$num" QT_QPA_PLATFORM=xcb
    openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1 100); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
      sleep 0.05
    done
  fi

  if [ "$want_pulse" = 1 ]; then
    pulseaudio -D -n --exit-idle-time=-1 --disallow-exit \
      --load="module-native-protocol-unix" \
      --load="module-null-sink sink_name=dictra_null" \
      --load="module-pipe-source source_name=dictra_mic file=$scratch/mic.fifo format=s16le rate=16000 channels=1" \
      >"$scratch/pulse.log" 2>&1
    for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
    pactl set-default-source dictra_mic >/dev/null 2>&1
    export DICTRA_TEST_MIC_FIFO="$scratch/mic.fifo"
  fi

  if [ "$want_keyring" = 1 ]; then
    exec dbus-run-session -- "$0" --keyring -- "$@"
  fi
  "$@"
  exit $?
fi

# Second pass, inside dbus-run-session: create and unlock a throw-away login keyring.
if [ "$want_keyring" = 1 ]; then
  # An empty password leaves the keyring without its login collection; any fixed one works.
  eval "$(printf 'dictra-test\n' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)" || true
  export GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null
fi
exec "$@"
