#!/usr/bin/env bash
# Runs one test in a private desktop session: a fresh HOME and XDG_RUNTIME_DIR, and on request
# an X server with a window manager (--x11), a sound server with a test microphone (--pulse)
# and an unlocked keyring on a private session bus (--keyring). Everything it starts it ends,
# also when the test is interrupted or killed by a time-out signal.
#   run-test.sh [--x11] [--pulse] [--keyring] -- command [args...]
# The sound server's microphone is the pipe source "dictra_mic" (16 kHz mono s16le), the
# server's default source; bytes written to $DICTRA_TEST_MIC_FIFO are what it records.
# $DICTRA_TEST_STARTED names what it started ("x11 pulse keyring", each only when asked for). A
# test run through here that lacks a session it needs fails, saying which flag starts it; only
# a test program started by hand without this script skips for that.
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

# Second pass, inside dbus-run-session: unlock a keyring with a throwaway password. The daemon
# leaves when the session bus does.
if [ -n "${DICTRA_TEST_SESSION:-}" ] && [ "${DICTRA_TEST_KEYRING_PASS:-}" = 1 ]; then
  unset DICTRA_TEST_KEYRING_PASS
  eval "$(echo 'dictra-test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
  eval "$(gnome-keyring-daemon --start --components=secrets 2>/dev/null)"
  export GNOME_KEYRING_CONTROL
  # Without an unlocked default collection a keyring test would only see a store that fails,
  # and could pass without testing anything.
  collection=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default 2>&1)
  collection=$(echo $collection)
  locked=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.secrets "$collection" \
    org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>&1)
  if [ "${collection#/org/freedesktop/secrets/collection/}" = "$collection" ] \
    || [ "$(echo $locked)" != "variant boolean false" ]; then
    echo "run-test.sh: the keyring did not start: ${collection:-no answer} ${locked}" >&2
    exit 1
  fi
  exec "$@"
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/dictra-test.XXXXXX")
export DICTRA_TEST_SESSION="$scratch"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME DBUS_SESSION_BUS_ADDRESS
unset PULSE_SERVER DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL DICTRA_TEST_MIC_FIFO DICTRA_TEST_PULSE_PID
export QT_QPA_PLATFORM=offscreen
started=
[ "$want_x11" = 1 ] && started+=" x11"
[ "$want_pulse" = 1 ] && started+=" pulse"
[ "$want_keyring" = 1 ] && started+=" keyring"
export DICTRA_TEST_STARTED="${started# }"
# Only leaks inside the libraries we use, each with its reason, are suppressed.
export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")" && pwd)/leak-suppressions.txt:print_suppressions=0"
export no_proxy='*' NO_PROXY='*'
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

pids=()
child=
cleanup() {
  trap - EXIT INT TERM HUP
  if [ -n "$child" ]; then
    # Under dbus-run-session the test is a grandchild: end it and the bus first.
    pkill -TERM -P "$child" 2>/dev/null
    kill "$child" 2>/dev/null
    wait "$child" 2>/dev/null
  fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[$i]}" 2>/dev/null
    wait "${pids[$i]}" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

fail() {
  echo "run-test.sh: $1" >&2
  [ -n "${2:-}" ] && cat "$2" >&2
  exit 1
}

# The sound server starts before DISPLAY is set, so it never starts a session bus of its own.
if [ "$want_pulse" = 1 ]; then
  # In the foreground, as our child, so that ending it also reaps it.
  pulseaudio -n --exit-idle-time=-1 --disallow-exit --disable-shm=true \
    --load="module-native-protocol-unix" \
    --load="module-null-sink sink_name=dictra_null" \
    --load="module-pipe-source source_name=dictra_mic file=$scratch/mic.fifo format=s16le rate=16000 channels=1" \
    >"$scratch/pulse.log" 2>&1 &
  pids+=($!)
  pulse_ready=0
  for _ in $(seq 1 200); do
    pactl info >/dev/null 2>&1 && { pulse_ready=1; break; }
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  [ "$pulse_ready" = 1 ] || fail "pulseaudio does not answer" "$scratch/pulse.log"
  pactl set-default-source dictra_mic && pactl set-default-sink dictra_null \
    || fail "cannot select the test devices"
  export DICTRA_TEST_MIC_FIFO="$scratch/mic.fifo" DICTRA_TEST_PULSE_PID="${pids[-1]}"
fi

if [ "$want_x11" = 1 ]; then
  exec 5>"$scratch/display"
  Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >"$scratch/xvfb.log" 2>&1 &
  pids+=($!)
  exec 5>&-
  for _ in $(seq 1 200); do [ -s "$scratch/display" ] && break; sleep 0.05; done
  num=$(head -n1 "$scratch/display" 2>/dev/null)
  [ -n "$num" ] || fail "Xvfb did not start" "$scratch/xvfb.log"
  export DISPLAY=":$num" QT_QPA_PLATFORM=xcb
  openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
  pids+=($!)
  wm_ready=0
  for _ in $(seq 1 200); do
    if xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; then
      wm_ready=1
      break
    fi
    sleep 0.05
  done
  [ "$wm_ready" = 1 ] || fail "openbox did not start" "$scratch/openbox.log"
fi

# The test runs as a child we wait for, so a signal reaches the traps at once.
if [ "$want_keyring" = 1 ]; then
  DICTRA_TEST_KEYRING_PASS=1 dbus-run-session -- "$0" -- "$@" &
else
  "$@" &
fi
child=$!
wait "$child"
status=$?
child=
exit "$status"
