#!/usr/bin/env bash
# The real panel in the real window under Xvfb, played through by a driver script: the CPU of the
# page's web process (and of the program itself) while idle, while waiting for the partner and
# while connected, and how long closing the window takes with a PulseAudio session running.
#
#   window_bench.sh [BUILD_DIR] [SECONDS]     (default build/default, 30 s per phase)
#
# Everything runs in a network namespace of its own (loopback only), so the room service can take
# the port the default page build points at (127.0.0.1:8787) whatever else runs on this machine.
# Needs root (unshare -n), Xvfb, PulseAudio, sox, curl. The partner is a talvora-cli session in
# the same room; a process named "rekordbox" plays a tone that both sides capture.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$source_dir/build/default}")
seconds=${2:-30}

if [[ -z ${TALVORA_BENCH_NETNS:-} ]]; then
  exec env TALVORA_BENCH_NETNS=1 unshare -n bash "$0" "$build" "$seconds"
fi
ip link set lo up

window_bin=$build/app/talvora-bench-window
close_bin=$build/app/talvora-test-close-window
cli_bin=$build/cli/talvora-cli
relay_bin=$build/relay/talvora-relay
rooms_bin=$build/rooms/talvora-rooms
for binary in "$window_bin" "$close_bin" "$cli_bin" "$relay_bin" "$rooms_bin"; do
  [[ -x $binary ]] || { echo "missing $binary (build it first)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  bash "$source_dir/scripts/pulse-daemon.sh" stop "$work/pulse" >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" || true; }
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  local id
  if id=$(xwininfo -name 'Talvora — DJ B2B Remoto' 2>/dev/null | awk '/Window id:/ {print $4}') &&
    [[ -n $id ]]; then
    xwd -silent -id "$id" | convert xwd:- /tmp/window-bench-failure.png &&
      echo "screenshot: /tmp/window-bench-failure.png" >&2
  fi
  for log in "$work"/*.log; do [[ -s $log ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }; done
  exit 1
}
wait_for_line() {  # FILE PATTERN LIMIT_SECONDS
  for _ in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line matching '$2' in $1"
}

export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=$work/runtime LANG=C.UTF-8 LC_ALL=C.UTF-8 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# Display.
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
export DISPLAY=:$(head -n1 "$work/display")

# Audio: a private daemon, and "rekordbox" playing a tone into the controller's sink.
eval "$(bash "$source_dir/scripts/pulse-daemon.sh" start "$work/pulse" $$ | sed 's/^/export /')"
sox -n -r 48000 -c 2 -b 16 "$work/tone.wav" synth 600 sine 440 vol 0.3
cp /usr/bin/paplay "$work/rekordbox"
"$work/rekordbox" --playback --file-format=wav --device=ddj_flx4 --latency-msec=20 "$work/tone.wav" \
  >"$work/rekordbox.log" 2>&1 &
pids+=($!)

# Relay and room service on the addresses the default page build uses.
"$relay_bin" --listen 127.0.0.1:40000 --stats-interval 1 >"$work/relay.log" 2>&1 &
pids+=($!)
"$rooms_bin" --listen 127.0.0.1:8787 --relay 127.0.0.1:40000 >"$work/rooms.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -sf http://127.0.0.1:8787/health >/dev/null && break; sleep 0.1; done

# The driver: creates a room at create_at ms after load and reports its code; connects once the
# partner is in. It watches the page with mutation observers, so it costs nothing while it waits.
cat >"$work/driver.js" <<'JS'
(() => {
  const report = (what) =>
    window.webkit.messageHandlers.talvora_test.postMessage(JSON.stringify(what));
  const when = (selector, then) => {
    const found = document.querySelector(selector);
    if (found) return then(found);
    const observer = new MutationObserver(() => {
      const element = document.querySelector(selector);
      if (!element) return;
      observer.disconnect();
      then(element);
    });
    // The view may patch an element in place (a new class on the same node).
    observer.observe(document.body, { childList: true, subtree: true, attributes: true });
  };
  const create_at = Number(new URLSearchParams(location.search).get('create_at'));
  report({ phase: 'loaded' });
  setTimeout(() => {
    when('.btn-create:not([disabled])', (button) => {
      button.click();
      when('.code-big', (code) => {
        report({ phase: 'waiting', code: code.textContent });
        // Clicked from a timer, outside the render that showed the partner.
        when('.peer-joined', () =>
          setTimeout(() => {
            document.querySelector('.btn-connect').click();
            when('.stats', () => report({ phase: 'connected' }));
          }, 500),
        );
      });
    });
  }, create_at);
})();
JS

# utime + stime of a process, in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
web_process() {
  local child
  for child in $(pgrep -P "$1"); do
    [[ $(cat "/proc/$child/comm") == WebKitWebProces* ]] && { echo "$child"; return 0; }
  done
  return 1
}
# Prints "web X % / program Y %" of a core over $seconds.
measure() {
  local web=$1 program=$2 web0 program0 web1 program1
  web0=$(ticks "$web") program0=$(ticks "$program")
  sleep "$seconds"
  web1=$(ticks "$web") program1=$(ticks "$program")
  awk -v w=$((web1 - web0)) -v p=$((program1 - program0)) -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "web process %.2f %% of a core, program %.2f %%\n", 100 * w / hz / s, 100 * p / hz / s }'
}

create_at_ms=$(((seconds + 8) * 1000))
"$window_bin" "$work/driver.js" "create_at=$create_at_ms" >"$work/window.log" 2>&1 &
window=$!
pids+=($window)
wait_for_line "$work/window.log" '"phase":"loaded"' 60
web=$(web_process "$window") || fail "no web process under $window"
sleep 5
echo "idle:      $(measure "$web" "$window")"

wait_for_line "$work/window.log" '"phase":"waiting"' 60
code=$(sed -n 's/.*"phase":"waiting","code":"\([A-Z0-9]*\)".*/\1/p' "$work/window.log")
echo "waiting:   $(measure "$web" "$window")"

# The partner joins the room and starts its session; the panel sees it and connects.
grant=$(curl -sf -X POST "http://127.0.0.1:8787/rooms/$code/join") || fail "joining room $code failed"
relay=$(sed -n 's/.*"relay_addr":"\([^"]*\)".*/\1/p' <<<"$grant")
room=$(sed -n 's/.*"room_id":\([0-9]*\).*/\1/p' <<<"$grant")
mkfifo "$work/cli.in"
"$cli_bin" <"$work/cli.in" >"$work/cli.log" 2>&1 &
pids+=($!)
exec 4>"$work/cli.in"
echo "{\"cmd\":\"start_b2b\",\"args\":{\"relay\":\"$relay\",\"room\":$room,\"device\":\"Headphones (USB Audio)\"}}" >&4
wait_for_line "$work/window.log" '"phase":"connected"' 30
sleep 5
echo "connected: $(measure "$web" "$window")"

# Closing the window with the session running.
id=$(xwininfo -name 'Talvora — DJ B2B Remoto' | awk '/Window id:/ {print $4}')
started=$(date +%s%N)
"$close_bin" "$id"
status=0
wait "$window" || status=$?
ended=$(date +%s%N)
[[ $status -eq 0 ]] || fail "the program exited with status $status"
echo "close:     the process ended $(((ended - started) / 1000000)) ms after the window was closed"
# The relay's counters, written every second, show the window's leave.
sleep 2
leaves=$(grep -o 'leaves=[0-9]*' "$work/relay.log" | tail -n1)
[[ $leaves != leaves=0 && -n $leaves ]] || fail "the relay saw no leave after the window closed"
exec 4>&-
