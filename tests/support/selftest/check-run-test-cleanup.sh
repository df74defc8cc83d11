#!/usr/bin/env bash
# run-test.sh ends everything it starts: after a session with the X server, the sound server and
# the keyring, no process of that session is left and its folder is gone. The session's
# processes are found by the DICTRA_TEST_SESSION value they all inherit.
set -u
runner="$(cd "$(dirname "$0")/.." && pwd)/run-test.sh"
note=$(mktemp)
trap 'rm -f "$note"' EXIT

session_pids() {
  grep -lzx "DICTRA_TEST_SESSION=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3
}

# Inside: the session and how many of its processes run besides this shell and its grep.
"$runner" --x11 --pulse --keyring -- bash -c '
  printf "%s\n" "$DICTRA_TEST_SESSION" >"$0"
  grep -lzx "DICTRA_TEST_SESSION=$DICTRA_TEST_SESSION" /proc/[0-9]*/environ 2>/dev/null | wc -l >>"$0"
  exit 3' "$note"
status=$?
[ "$status" = 3 ] || { echo "exit status $status, expected the test's own 3"; exit 1; }
session=$(sed -n 1p "$note")
during=$(sed -n 2p "$note")
[ -n "$session" ] || { echo "the session did not run"; exit 1; }
# Xvfb, openbox, pulseaudio, dbus-run-session, dbus-daemon, gnome-keyring-daemon, wrappers.
[ "${during:-0}" -ge 6 ] || { echo "only $during session processes seen while it ran"; exit 1; }

# The keyring daemon leaves on its own once its bus is gone; give it time.
for _ in $(seq 1 200); do
  [ -z "$(session_pids "$session")" ] && break
  sleep 0.05
done
left=$(session_pids "$session")
if [ -n "$left" ]; then
  echo "left running:"; for p in $left; do ps -o pid=,cmd= -p "$p"; done
  exit 1
fi
[ ! -e "$session" ] || { echo "$session was not removed"; exit 1; }
echo "run-test.sh ended $during session processes and removed $session"
