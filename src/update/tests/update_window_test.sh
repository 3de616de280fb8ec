#!/usr/bin/env bash
# The update from the window, under a private Xvfb and a local HTTPS release site (both started
# and stopped here): the per-user installed program is offered 0.6.0, its panel shows the update
# banner, and pressing its button installs the release and restarts into it (this process ends,
# the new version starts).
#   update_window_test.sh TALVORA OUTPUT_DIR
# The banner is found on a screenshot by its background colour (#0a1418, used by nothing else)
# and its button by the button's colour; the screenshot is kept in OUTPUT_DIR.
set -euo pipefail
program=$(realpath "$1")
output=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server_pid="" talvora_pid="" pids=()
cleanup() {
  for pid in $talvora_pid $server_pid "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" || true; }
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [[ -s "$work/talvora.log" ]] && tail -n 40 "$work/talvora.log" >&2
  exit 1
}

source "$here/release_fixture.sh"
source "$here/../../../test-support/scripts/xvfb.sh"
pack good.tar.gz 0.6.0 && sign good.tar.gz release 0.6.0
manifest newer 0.6.0 good.tar.gz good.tar.gz.minisig
start_release_server

# A private environment: nothing of the user's is read or written.
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=$work/runtime PULSE_SERVER=unix:$work/no-pulse
export LANG=C.UTF-8 LC_ALL=C.UTF-8 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$output"
chmod 700 "$XDG_RUNTIME_DIR"
export TALVORA_UPDATE_MANIFEST_URL="https://localhost:$port/newer.json"
export TALVORA_UPDATE_PUBLIC_KEY
TALVORA_UPDATE_PUBLIC_KEY=$(base64 -w0 "$work/release.pub")
export TALVORA_UPDATE_CA_FILE="$work/ca.pem"
export TALVORA_TEST_MARKER="$work/marker"
root="$HOME/.local/opt/talvora"
install_per_user "$program" "$root"

start_xvfb

"$root/current/talvora" >"$work/talvora.log" 2>&1 &
talvora_pid=$!

# Prints "X Y" (screen coordinates) of the update button once the banner shows it.
find_update_button() {
  local id info left top
  id=$(xwininfo -name 'Talvora — DJ B2B Remoto' 2>/dev/null | awk '/Window id:/ {print $4}') || return 1
  [[ -n "$id" ]] || return 1
  info=$(xwininfo -id "$id")
  left=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
  top=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
  import -window "$id" "$work/shot.png" 2>/dev/null || return 1
  convert "$work/shot.png" txt:- | awk -v left="$left" -v top="$top" '
    # The banner rows first, then the button colour (#1a5a7a..#1a6a8a) within them.
    /#0A1418/ { split($1, p, /[,:]/); if (!seen || p[2] < first) first = p[2]; if (p[2] > last) last = p[2]; seen = 1 }
    { lines[NR] = $0 }
    END {
      if (!seen) exit 1
      for (i = 1; i <= NR; i++) {
        if (match(lines[i], /#1A[56][0-9A-F][78][0-9A-F]/)) {
          split(lines[i], p, /[,:]/)
          if (p[2] >= first && p[2] <= last) { x += p[1]; y += p[2]; n++ }
        }
      }
      if (n < 20) exit 1
      printf "%d %d\n", left + x / n, top + y / n
    }'
}

button=""
for _ in $(seq 120); do
  kill -0 "$talvora_pid" 2>/dev/null || fail "the program ended before offering the update"
  button=$(find_update_button) && break
  sleep 0.5
done
[[ -n "$button" ]] || fail "no update banner with its button within 60 s"
cp "$work/shot.png" "$output/talvora-update-banner.png"
read -r x y <<<"$button"
xdotool mousemove "$x" "$y" click 1

# The restart starts the installed 0.6.0 and ends this process.
for _ in $(seq 600); do
  [[ -s "$work/marker" ]] && ! kill -0 "$talvora_pid" 2>/dev/null && break
  sleep 0.1
done
[[ "$(cat "$work/marker" 2>/dev/null)" == 0.6.0 ]] || fail "the new version was not started"
kill -0 "$talvora_pid" 2>/dev/null && fail "the old version still runs after the restart"
status=0
wait "$talvora_pid" || status=$?
talvora_pid=""
[[ $status -eq 0 ]] || fail "the old version exited with status $status"
[[ "$(readlink "$root/current")" == 0.6.0 ]] || fail "current is $(readlink "$root/current")"
echo "update banner pressed at $x,$y: 0.6.0 installed and started, 0.5.5 ended"
