#!/usr/bin/env bash
# The desktop program under a private Xvfb (started and stopped here), one scenario per run:
#   window   the real program: a 520x700 window titled "Talvora — DJ B2B Remoto", role "main",
#            centred; its screenshot shows the page (not blank); closing it ends the process
#   bridge   the test page calls every command through the real bridge; closing the window with a
#            session running sends the relay a leave datagram and ends the process
#   interrupt  as bridge, but ended by SIGINT to its process group (Ctrl-C in a terminal): the
#            leave is sent and the process exits 0 without reporting a failure
#   storage  local storage written in one run is read in the next
#   fatal    without a display the program stops with the fatal error
#
#   window_test.sh SCENARIO TALVORA TEST_WINDOW CLOSE_WINDOW UDP_LISTEN OUTPUT_DIR
set -euo pipefail

scenario=$1 talvora=$2 test_window=$3 close_window=$4 udp_listen=$5 output=$6
title='Talvora — DJ B2B Remoto'
screen_width=1024 screen_height=768

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # The web view's helper processes may still be finishing their writes for a moment.
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work" || true; }
}
trap cleanup EXIT

# Drops a reaped process from the list the cleanup signals (its id may be reused).
forget() {
  local kept=() pid
  for pid in "${pids[@]}"; do [[ $pid == "$1" ]] || kept+=("$pid"); done
  pids=("${kept[@]}")
}

fail() {
  echo "FAIL: $*" >&2
  if [[ -n ${DISPLAY:-} ]]; then
    xdpyinfo >/dev/null 2>&1 && echo "X server $DISPLAY answers" >&2 || echo "X server $DISPLAY does not answer" >&2
  fi
  for log in "$work"/*.log; do [[ -s $log ]] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }; done
  exit 1
}

# A private environment: nothing of the user's is read or written.
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache XDG_CONFIG_HOME=$work/config
export XDG_RUNTIME_DIR=$work/runtime APPDATA=$work/appdata PULSE_SERVER=unix:$work/no-pulse
export LANG=C.UTF-8 LC_ALL=C.UTF-8 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$APPDATA" "$output"
chmod 700 "$XDG_RUNTIME_DIR"

source "$(dirname "$0")/../../test-support/scripts/xvfb.sh"

# Prints the id of the window with our title once it is mapped; $1 is the program's process.
wait_for_window() {
  local id
  for _ in $(seq 600); do
    kill -0 "$1" 2>/dev/null || fail "the program ended before its window appeared (DISPLAY=$DISPLAY)"
    if id=$(xwininfo -name "$title" 2>/dev/null | awk '/Window id:/ {print $4}') && [[ -n $id ]] &&
      xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  fail "no window titled '$title' appeared"
}

# Waits for a line matching $2 in file $1, up to 60 s.
wait_for_line() {
  for _ in $(seq 600); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no line matching '$2' in $1"
}

now_ms() { date +%s%3N; }

# Closes the window as a window manager would and waits for the process to end; prints how long
# it took. The generous limit only catches a hang.
close_and_wait() {
  local id=$1 pid=$2 started
  started=$(now_ms)
  "$close_window" "$id"
  wait_for_clean_exit "$pid" "its window was closed"
  echo "closing the window ended the process in $(($(now_ms) - started)) ms" >&2
}

# Waits up to 10 s for process $1 to end after $2, and fails unless it exited 0.
wait_for_clean_exit() {
  local pid=$1 status=0
  for _ in $(seq 1000); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -0 "$pid" 2>/dev/null && fail "process $pid still runs 10 s after $2"
  wait "$pid" || status=$?
  forget "$pid"
  [[ $status -eq 0 ]] || fail "the program exited with status $status after $2"
}

# Checks the page's report: every case passed and the count matches the done line.
check_report() {
  local file=$1 failures cases reported
  grep '^TALVORA_TEST ' "$file" | sed 's/^TALVORA_TEST //' >"$work/report.jsonl"
  cat "$work/report.jsonl" >&2
  failures=$(grep -c '"pass":false' "$work/report.jsonl" || true)
  [[ $failures -eq 0 ]] || fail "$failures page cases failed"
  cases=$(grep -c '"pass":true' "$work/report.jsonl" || true)
  reported=$(sed -n 's/.*"done":true,"cases":\([0-9]*\).*/\1/p' "$work/report.jsonl")
  [[ -n $reported && $cases -eq $reported && $cases -ge ${2:-1} ]] ||
    fail "page reported $reported cases, $cases passed (expected at least ${2:-1})"
}

case $scenario in
window)
  start_xvfb "$screen_width" "$screen_height"
  "$talvora" >"$work/talvora.log" 2>&1 &
  pid=$!
  pids+=($pid)
  id=$(wait_for_window "$pid")
  info=$(xwininfo -id "$id")
  width=$(awk '/^  Width:/ {print $2}' <<<"$info")
  height=$(awk '/^  Height:/ {print $2}' <<<"$info")
  left=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
  top=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
  [[ $width -eq 520 && $height -eq 700 ]] || fail "window is ${width}x${height}, expected 520x700"
  [[ $left -eq $(((screen_width - 520) / 2)) && $top -eq $(((screen_height - 700) / 2)) ]] ||
    fail "window at $left,$top is not centred"
  xprop -id "$id" WM_WINDOW_ROLE | grep -q '"main"' || fail "window role is not main"
  xprop -id "$id" _NET_WM_NAME | grep -qF "\"$title\"" || fail "window title differs"

  # The page renders asynchronously: poll until the screenshot shows more than a blank fill.
  shot=$output/talvora-window.png
  colours=0
  for _ in $(seq 60); do
    xwd -silent -id "$id" | convert xwd:- "$shot"
    colours=$(convert "$shot" -format '%k' info:)
    ((colours > 16)) && break
    sleep 0.5
  done
  ((colours > 16)) || fail "the window shows a blank page ($colours colours)"
  # The first painted frame is the static document; give the page time to fill in the answers of
  # its first bridge calls before the screenshot that is kept.
  sleep 3
  xwd -silent -id "$id" | convert xwd:- "$shot"
  colours=$(convert "$shot" -format '%k' info:)
  echo "screenshot $shot: $colours colours" >&2
  ((colours > 16)) || fail "the window went blank ($colours colours)"
  close_and_wait "$id" "$pid"
  ;;

bridge | interrupt)
  start_xvfb "$screen_width" "$screen_height"
  "$udp_listen" 120 >"$work/relay.log" 2>&1 &
  pids+=($!)
  wait_for_line "$work/relay.log" '^[0-9]'
  port=$(head -n1 "$work/relay.log")
  # Its own process group, as a program started from a terminal has; the web view's processes join it.
  setsid "$test_window" "phase=bridge&relay=127.0.0.1:$port" >"$work/page.log" 2>&1 &
  pid=$!
  pids+=($pid)
  id=$(wait_for_window "$pid")
  wait_for_line "$work/page.log" '"done":true'
  sleep 1
  if [[ $scenario == bridge ]]; then
    xwd -silent -id "$id" | convert xwd:- "$output/bridge-test-window.png"
    check_report "$work/page.log" 25
    close_and_wait "$id" "$pid"
  else
    # Ctrl-C in the terminal: every process of the group gets SIGINT.
    kill -INT -- "-$pid"
    wait_for_clean_exit "$pid" "SIGINT"
    if grep -q 'could not be run' "$work/page.log"; then fail "SIGINT was reported as a failure"; fi
  fi
  # The relay stand-in saw the session's join and, once the window closed, its leave for room 7:
  # "TLVR", kind 3, room 7 little-endian.
  sleep 0.2
  grep -q '^544c565201' "$work/relay.log" || fail "no join datagram reached the relay"
  grep -qx '544c56520307000000' "$work/relay.log" || fail "no leave datagram after the window closed"
  ;;

storage)
  start_xvfb "$screen_width" "$screen_height"
  token=$RANDOM$RANDOM$RANDOM
  for phase in store-write store-read; do
    "$test_window" "phase=$phase&token=$token" >"$work/$phase.log" 2>&1 &
    pid=$!
    pids+=($pid)
    id=$(wait_for_window "$pid")
    wait_for_line "$work/$phase.log" '"done":true'
    check_report "$work/$phase.log" 1
    close_and_wait "$id" "$pid"
  done
  [[ -d $XDG_DATA_HOME/com.talvora.app/localstorage ]] || fail "local storage is not under XDG_DATA_HOME"
  ;;

fatal)
  status=0
  env -u DISPLAY "$talvora" >"$work/fatal.log" 2>&1 || status=$?
  [[ $status -ne 0 ]] || fail "the program succeeded without a display"
  grep -q 'the application could not be run' "$work/fatal.log" || fail "no fatal error text"
  ;;

*)
  echo "unknown scenario $scenario" >&2
  exit 2
  ;;
esac
echo "PASS: $scenario"
