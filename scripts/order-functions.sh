#!/usr/bin/env bash
# Makes src/startup-functions.txt again: the code sections a start of the program runs, which the
# link places side by side at the head of the program's code. Run it after changes to what a
# start does; a stale list costs memory, never correctness.
#   order-functions.sh
# Builds an optimised program in build-order/ (or $DICTRA_BUILD_DIR) with the plain layout (valgrind
# names no function of the placed one), starts it twice under callgrind in the tests' private
# desktop (an empty data folder, then 200 stored contacts), each until it has sat idle a while,
# and writes the list from the functions that ran. Needs valgrind and python3 besides what
# scripts/install-deps.sh installs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${DICTRA_BUILD_DIR:-$root/build-order}"
for tool in valgrind python3; do
  command -v "$tool" >/dev/null || { echo "order-functions: $tool is needed (apt-get install $tool)" >&2; exit 1; }
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDICTRA_BUILD_TESTS=OFF \
  -DDICTRA_BUILD_BENCH=OFF -DDICTRA_PLACE_STARTUP_FUNCTIONS=OFF \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map,$build/dictra.map"
rm -f "$build/bin/dictra"
cmake --build "$build" --parallel "$(nproc)" --target dictra

records="$build/order-records"
rm -rf "$records"
mkdir -p "$records"
# Under callgrind a start takes some tens of seconds; each run gets 90 s, the start and a minute
# of idle.
"$root/tests/support/run-test.sh" --x11 --pulse --keyring -- bash -c '
  set -u
  program=$1 records=$2
  export QT_QPA_PLATFORM=xcb
  [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  for contacts in 0 200; do
    home="$records/home-$contacts"
    mkdir -p "$home/run" "$home/.local/share/FreeWordlune/chats"
    chmod 700 "$home/run"
    for ((c = 0; c < contacts; c++)); do
      message="{\"capturedAt\":\"2025-03-01T08:00:0%dZ\",\"content\":\"message %d\",\"id\":\"%08X-0000-4000-8000-00000000000%d\",\"metadata\":{},\"sender\":\"%s\",\"time\":\"0:%d\",\"type\":\"text\"}"
      printf "{\"appBundleID\":\"com.example.chat\",\"appName\":\"Chat\",\"contextItems\":[],\"conversationKey\":\"chat:com.example.chat:contact %d\",\"displaySubtitle\":\"\",\"id\":\"%08X-0000-4000-8000-000000000000\",\"lastUpdated\":\"2025-03-01T08:00:00Z\",\"messages\":[$message,$message],\"name\":\"Contact %d\",\"source\":\"\"}" \
        "$c" "$c" 1 "$c" "$c" 1 other 1 2 "$c" "$c" 2 me 2 "$c" > "$home/.local/share/FreeWordlune/chats/chat_com.example.chat_contact $c.json"
    done
    HOME="$home" XDG_RUNTIME_DIR="$home/run" valgrind --tool=callgrind --demangle=no \
      "--callgrind-out-file=$records/callgrind.$contacts.%p" "$program" > "$records/run-$contacts.log" 2>&1 &
    pid=$!
    sleep 90
    kill "$pid"
    wait "$pid" || true
  done
' order-functions "$build/bin/dictra" "$records"

python3 "$root/scripts/startup-functions.py" "$build/bin/dictra" "$build/dictra.map" \
  "$root/src/startup-functions.txt" "$records"/callgrind.*
