#!/usr/bin/env bash
# Makes src/startup-functions.txt again: the code sections the program's starts run, which the
# link places side by side at the head of the program's code. Run it after changes to what a
# start does; a stale list costs memory, never correctness.
#   order-functions.sh
# Builds an optimised program with the plain layout (valgrind names no function of the placed
# one) in build-order/ (or $DICTRA_BUILD_DIR), at the optimisation the program is built with
# (RelWithDebInfo, as scripts/build.sh --release and a configuration without a type build it):
# another level inlines and clones other functions, and a list made there misses those of ours
# that run. It is the program as the benchmarks build it, with its services on this machine's
# loopback, so that a signed-in start talks to nobody. It then starts it three times under
# callgrind in the tests' private desktop, each time until it has sat idle a while: with an empty
# data folder, with 200 stored contacts, and signed in. The list holds the functions that ran,
# the first start's first. Needs valgrind and python3 besides what scripts/install-deps.sh
# installs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${DICTRA_BUILD_DIR:-$root/build-order}"
for tool in valgrind python3; do
  command -v "$tool" >/dev/null || { echo "order-functions: $tool is needed (apt-get install $tool)" >&2; exit 1; }
done

program="$build/bin/bench_dictra_loopback"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDICTRA_BUILD_TESTS=OFF \
  -DDICTRA_BUILD_BENCH=ON -DDICTRA_PLACE_STARTUP_FUNCTIONS=OFF \
  "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-Map,$build/program.map"
rm -f "$program"
cmake --build "$build" --parallel "$(nproc)" --target bench_dictra_loopback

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
  for run in 1-empty 2-contacts 3-signed-in; do
    home="$records/home-$run"
    data="$home/.local/share/FreeWordlune"
    mkdir -p "$home/run" "$data/chats"
    chmod 700 "$home/run"
    case $run in
      *-contacts)
        for ((c = 0; c < 200; c++)); do
          message="{\"capturedAt\":\"2025-03-01T08:00:0%dZ\",\"content\":\"message %d\",\"id\":\"%08X-0000-4000-8000-00000000000%d\",\"metadata\":{},\"sender\":\"%s\",\"time\":\"0:%d\",\"type\":\"text\"}"
          printf "{\"appBundleID\":\"com.example.chat\",\"appName\":\"Chat\",\"contextItems\":[],\"conversationKey\":\"chat:com.example.chat:contact %d\",\"displaySubtitle\":\"\",\"id\":\"%08X-0000-4000-8000-000000000000\",\"lastUpdated\":\"2025-03-01T08:00:00Z\",\"messages\":[$message,$message],\"name\":\"Contact %d\",\"source\":\"\"}" \
            "$c" "$c" 1 "$c" "$c" 1 other 1 2 "$c" "$c" 2 me 2 "$c" > "$data/chats/chat_com.example.chat_contact $c.json"
        done ;;
      *-signed-in)
        # A first start writes the settings; a session left in them by an older version is
        # moved to the keychain by the next start, which then opens signed in.
        HOME="$home" XDG_RUNTIME_DIR="$home/run" "$program" > "$records/run-$run-first.log" 2>&1 &
        pid=$!
        sleep 5
        kill "$pid"
        wait "$pid" || true
        python3 - "$home/.config/Dictra/defaults.json" <<"EOF"
import json, sys
path = sys.argv[1]
settings = json.load(open(path))
settings["dictra.authSession"] = {
    "access_token": "a", "refresh_token": "r", "expires_at": 4.0e9, "token_type": "bearer",
    "user": {"id": "u1", "email": "u@example.com"},
    "backend_base_url": settings["nimbarosaBaseURL"]}
json.dump(settings, open(path, "w"), indent=4)
EOF
        ;;
    esac
    HOME="$home" XDG_RUNTIME_DIR="$home/run" valgrind --tool=callgrind --demangle=no \
      "--callgrind-out-file=$records/callgrind.$run.%p" "$program" > "$records/run-$run.log" 2>&1 &
    pid=$!
    sleep 90
    kill "$pid"
    wait "$pid" || true
  done
' order-functions "$program" "$records"

grep -q "_Main_HomeView_qml" "$records"/callgrind.3-signed-in.* || {
  echo "order-functions: the signed-in start did not show the home view (see $records)" >&2
  exit 1
}
python3 "$root/scripts/startup-functions.py" "$program" "$build/program.map" \
  "$root/src/startup-functions.txt" \
  "A start without a session, empty data folder=$records/callgrind.1-empty." \
  "With 200 stored contacts, what it adds=$records/callgrind.2-contacts." \
  "A start signed in, what it adds=$records/callgrind.3-signed-in."
