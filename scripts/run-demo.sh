#!/usr/bin/env bash
# Sets up, builds and runs Talvora locally: a relay and the room service on loopback, pointed at
# each other, then the application — the window when it is built and a display is available,
# else the headless console (talvora-cli, one JSON call per line on stdin).
# Ctrl-C, or the application ending, stops everything this script started.
#
# Environment: TALVORA_RELAY_PORT (default 40000), TALVORA_ROOMS_PORT (default 8787; the page's
# default deployment expects 8787), TALVORA_DEMO_HEADLESS=1 forces the console.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
build="$root/build/default"
relay_port="${TALVORA_RELAY_PORT:-40000}"
rooms_port="${TALVORA_ROOMS_PORT:-8787}"
jobs="$(nproc 2>/dev/null || echo 2)"

"$here/setup.sh"
cmake --preset default -S "$root" >/dev/null
targets=(talvora-relay talvora-rooms talvora-cli)
# The window is only part of the build when its libraries are there.
if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^talvora:'; then targets+=(talvora); fi
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

started=()
log_dir="$(mktemp -d /tmp/talvora-demo.XXXXXX)"
cleanup() {
  trap - EXIT INT TERM
  for pid in "${started[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "demo: stopped (logs in $log_dir)" >&2
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits until a started server printed its "listening" line, or fails if it ended first.
wait_listening() {
  local name="$1" pid="$2" log="$3"
  for _ in $(seq 1 100); do
    grep -q 'listening on' "$log" 2>/dev/null && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "demo: $name failed to start:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "demo: $name did not start in time; see $log" >&2
  exit 1
}

"$build/relay/talvora-relay" --listen "127.0.0.1:$relay_port" >"$log_dir/relay.log" 2>&1 &
started+=($!)
wait_listening talvora-relay "$!" "$log_dir/relay.log"

"$build/rooms/talvora-rooms" --listen "127.0.0.1:$rooms_port" \
  --relay "127.0.0.1:$relay_port" >"$log_dir/rooms.log" 2>&1 &
started+=($!)
wait_listening talvora-rooms "$!" "$log_dir/rooms.log"

echo "demo: relay on udp 127.0.0.1:$relay_port, room service on http://127.0.0.1:$rooms_port" >&2
echo "demo: logs in $log_dir" >&2

app="$build/app/talvora"
if [[ -x "$app" && -z "${TALVORA_DEMO_HEADLESS:-}" && -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  echo "demo: starting the window; close it or press Ctrl-C to stop" >&2
  "$app" &
  started+=($!)
  wait "$!" || true
else
  cat >&2 <<HINT
demo: headless console (talvora-cli). Create a room from another terminal:
  curl -s -X POST http://127.0.0.1:$rooms_port/rooms
then type one call per line here, for instance:
  {"cmd":"get_devices"}
  {"cmd":"start_b2b","args":{"relay":"127.0.0.1:$relay_port","room":ROOM_ID,"device":"NAME"}}
  {"cmd":"get_stats"}
End with Ctrl-D or Ctrl-C.
HINT
  # The console reads this terminal; it runs in the foreground so Ctrl-C reaches it too.
  "$build/cli/talvora-cli" || true
fi
