#!/usr/bin/env bash
# The real Talvora.exe under Wine and a private Xvfb, against the WebView2 stand-in (our own
# WebView2Loader.dll, tests/win32/webview2-stand-in): the program is copied beside the stand-in in
# a scratch folder, so the program loads it exactly as it loads the real loader. The stand-in runs
# the steps written here, acting as the page and as the runtime's processes, and logs what the
# shell did; this script then checks that
#   - every file of the page is served with its content type (and a missing one with 404)
#   - a page call reaches the bridge and its answer comes back; a message from another origin
#     is not answered
#   - navigation to another origin and new windows are refused
#   - moving the window, and dragging it, tell the web view (NotifyParentWindowPositionChanged)
#   - a renderer that ends (or stops responding) reloads the page, and the session started before
#     it still runs for the reloaded page
#   - the diagnostics hold the window's own line about that reload
#   - closing the window sends the relay the leave and ends the process (the time is printed)
#   - in a second run, the end of the web view's browser process ends the program: the session is
#     left, the error is printed and shown in a box, and answering the box ends the process
# A run that stops on a fatal error while the test expects none fails at once (its error box would
# otherwise wait for an answer until the time limit).
#
#   web_view_shell_test.sh PROGRAM STAND_IN_DLL PAGE_DIR OUTPUT_DIR
set -euo pipefail

program=$1 stand_in=$2 page_dir=$3 output=$4
origin=https://talvora.localhost

log_lines=60
source "$(dirname "$0")/../../../test-support/scripts/wine_scratch.sh"
mkdir -p "$output"

now_ms() { date +%s%3N; }

# The content type each kind of page file must be served with.
expected_type() {
  case $1 in
  *.html) echo 'text/html; charset=utf-8' ;;
  *.js | *.mjs) echo 'text/javascript; charset=utf-8' ;;
  *.css) echo 'text/css; charset=utf-8' ;;
  *.svg) echo 'image/svg+xml' ;;
  *.png) echo 'image/png' ;;
  *.ico) echo 'image/x-icon' ;;
  *.json | *.map) echo 'application/json' ;;
  *.webp) echo 'image/webp' ;;
  *.woff2) echo 'font/woff2' ;;
  *.txt) echo 'text/plain; charset=utf-8' ;;
  *) echo 'application/octet-stream' ;;
  esac
}

# A UDP socket standing in for the relay: prints its port, then "<ms> <hex>" per datagram.
start_relay() {
  /usr/bin/python3 -u -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.settimeout(240)
while True:
    data, _ = s.recvfrom(65536)
    print(int(time.time() * 1000), data.hex())
' >"$work/relay.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    [[ -s $work/relay.log ]] && return 0
    sleep 0.1
  done
  fail "the relay stand-in did not start"
}

log_has() { grep -qF -- "$1" "$work/stand-in.log"; }
expect_log() { log_has "$1" || fail "$2 (no line '$1' in the stand-in's log)"; }

start_xvfb
wineboot -i </dev/null >"$work/wineboot.log" 2>&1 || fail "wineboot failed"
wineserver -p </dev/null >/dev/null 2>&1 || true
start_relay
port=$(head -n1 "$work/relay.log")

mkdir -p "$work/program" "$work/fetched"
cp "$program" "$work/program/Talvora.exe"
cp "$stand_in" "$work/program/WebView2Loader.dll"

# The steps: the page's files, its calls, the ways out of the page, a move, a renderer that ends
# mid-session, and the close.
mapfile -t page_files < <(cd "$page_dir" && find . -type f | sed 's|^\./||' | sort)
((${#page_files[@]} > 0)) || fail "no page files in $page_dir"
script=$work/steps.txt
{
  for i in "${!page_files[@]}"; do
    echo "fetch $origin/${page_files[$i]} $(winepath -w "$work/fetched/$i")"
  done
  echo "fetch $origin/no-such-file.js $(winepath -w "$work/fetched/missing")"
  echo 'post {"id":1,"name":"app_version","args":{}}'
  echo 'await 15000 __settle(1, true'
  echo 'post {"id":2,"name":"no_such_command","args":{}}'
  echo 'await 15000 __settle(2, false'
  echo 'post_from https://example.com/ {"id":3,"name":"app_version","args":{}}'
  echo "navigate https://example.com/"
  echo "navigate $origin.example.com/index.html"
  echo "new_window https://example.com/"
  echo "move 40 50"
  echo "drag 60 70"
  echo 'post {"id":4,"name":"start_b2b","args":{"relay":"127.0.0.1:'"$port"'","room":7,"device":"Talvora test output"}}'
  echo 'await 15000 __settle(4, true'
  echo 'post {"id":5,"name":"get_stats","args":{}}'
  echo 'await 15000 __settle(5, true'
  echo "unresponsive"
  echo "sleep 1500"
  echo 'post {"id":6,"name":"get_stats","args":{}}'
  echo 'await 15000 __settle(6, true'
  echo "unresponsive"
  echo "render_exit"
  echo "sleep 1500"
  echo 'post {"id":7,"name":"get_stats","args":{}}'
  echo 'await 15000 __settle(7, true'
  echo 'post {"id":8,"name":"diagnostics","args":{}}'
  echo "await 15000 window: the page's process ended; loading the page again"
  echo "close"
} >"$script"

# Starts the program with steps file $1 and stand-in log $2, program output to $3; sets `pid`.
start_program() {
  export TALVORA_STAND_IN_SCRIPT=$(winepath -w "$1")
  export TALVORA_STAND_IN_LOG=$(winepath -w "$2")
  wine "$work/program/Talvora.exe" </dev/null >"$3" 2>&1 &
  pid=$!
  pids+=($pid)
}

# Waits up to $1 seconds for the program to end; a fatal error in log $2 fails at once. Sets
# `ended` (ms) and `status`.
wait_program() {
  for tick in $(seq $(($1 * 100))); do
    kill -0 "$pid" 2>/dev/null || break
    if ((tick % 10 == 0)) && grep -q 'could not be run' "$2"; then
      fail "the program stopped with a fatal error: $(grep 'could not be run' "$2")"
    fi
    sleep 0.01
  done
  ended=$(now_ms)
  kill -0 "$pid" 2>/dev/null && fail "the program still runs after $1 s"
  status=0
  wait "$pid" || status=$?
}

start_program "$script" "$work/stand-in.log" "$work/program.log"
wait_program 120 "$work/program.log"
cp "$work/stand-in.log" "$output/web-view-stand-in.log"
[[ $status -eq 0 ]] || fail "the program exited with status $status"
if grep -q '^unimplemented ' "$work/stand-in.log"; then
  fail "the shell called methods the stand-in does not implement: $(grep '^unimplemented ' "$work/stand-in.log" | sort -u | tr '\n' ';')"
fi
if grep -q '^timed out ' "$work/stand-in.log"; then
  fail "a step timed out: $(grep '^timed out ' "$work/stand-in.log" | tr '\n' ';')"
fi
expect_log "close " "the stand-in did not reach its last step, the close"

# The page's files.
expect_log "document $origin/index.html 200 text/html; charset=utf-8 with the bridge" \
  "the start page was not served, or without the bridge's script"
for i in "${!page_files[@]}"; do
  file=${page_files[$i]}
  expect_log "fetched $origin/$file 200 $(expected_type "$file")" "$file served wrongly"
  cmp -s "$page_dir/$file" "$work/fetched/$i" || fail "$file was served with other content"
done
expect_log "fetched $origin/no-such-file.js 404 " "a missing file was not answered 404"
echo "page: ${#page_files[@]} files served with their content types" >&2

# The bridge.
expect_log 'execute window.__TALVORA__.__settle(1, true, "\"' "app_version was not answered"
expect_log 'execute window.__TALVORA__.__settle(2, false, "\"Command no_such_command not found\"")' \
  "an unknown command was not answered with its error"
log_has '__settle(3,' && fail "a message from another origin was answered"

# The ways out of the page, and the move.
expect_log "navigation https://example.com/ refused" "navigation to another origin was allowed"
expect_log "navigation $origin.example.com/index.html refused" "a look-alike origin was allowed"
expect_log "new window https://example.com/ refused" "a new window was opened"
grep -qE '^moved 40 50, notices [1-9]' "$work/stand-in.log" ||
  fail "moving the window did not reach NotifyParentWindowPositionChanged"
grep -qE '^dragged 60 70, notices [1-9]' "$work/stand-in.log" ||
  fail "dragging the window did not reach NotifyParentWindowPositionChanged"

# An unresponsive page, then the renderer's exit: the page is loaded again and finds the session running.
reloads=$(grep -c '^reload$' "$work/stand-in.log" || true)
((reloads == 2)) || fail "expected one reload for the exit and one for the first unresponsive report, saw $reloads"
[[ $(grep -c "^document $origin/index.html 200 " "$work/stand-in.log") -eq 3 ]] ||
  fail "the page was not loaded again after the renderer's exit"
for id in 5 6 7; do
  reply=$(grep -F "__settle($id, true" "$work/stand-in.log")
  grep -qF '\"state\":\"disconnected\"' <<<"$reply" &&
    fail "the session is not running at get_stats call $id: $reply"
done
grep -q ' 544c565201' "$work/relay.log" || fail "no join datagram reached the relay"
# The window's own lines are kept with the engine's for the diagnostics a DJ sends.
expect_log "awaited window: the page's process ended" \
  "the diagnostics do not hold the window's line about the renderer's exit"
if grep -q 'could not be run' "$work/program.log"; then fail "the renderer's exit was fatal"; fi

# The close: the leave for room 7 ("TLVR", kind 3, room 7 little-endian) and the process's end.
closed=$(sed -n 's/^close \([0-9]*\)$/\1/p' "$work/stand-in.log")
leave=$(awk '$2 == "544c56520307000000" {print $1; exit}' "$work/relay.log")
[[ -n $leave ]] || fail "no leave datagram after the window closed"
((leave >= closed)) || fail "the leave was sent before the window closed"
echo "closing the window: leave after $((leave - closed)) ms, process ended after $((ended - closed)) ms" >&2
# Wine under Xvfb takes about 2 s from WM_CLOSE to WM_DESTROY for any window; the program's own
# share starts at WM_DESTROY, where the shell closes the controller.
destroyed=$(sed -n 's/^controller closed \([0-9]*\)$/\1/p' "$work/stand-in.log")
[[ -n $destroyed ]] || fail "the controller was not closed with the window"
echo "after the window's destruction: leave after $((leave - destroyed)) ms," \
  "process ended after $((ended - destroyed)) ms" >&2
# The browser process's end takes the web view with it: the program leaves the session (room 8),
# says why on standard error and in its error box, and ends once the box is answered.
browser_script=$work/browser-steps.txt
{
  echo 'post {"id":1,"name":"start_b2b","args":{"relay":"127.0.0.1:'"$port"'","room":8,"device":"Talvora test output"}}'
  echo 'await 15000 __settle(1, true'
  echo "browser_exit"
} >"$browser_script"
start_program "$browser_script" "$work/browser-stand-in.log" "$work/browser-program.log"
for _ in $(seq 300); do
  grep -q 'could not be run' "$work/browser-program.log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
cp "$work/browser-stand-in.log" "$output/web-view-browser-exit-stand-in.log"
grep -qF 'awaited __settle(1, true' "$work/browser-stand-in.log" ||
  fail "the session for the browser process's end did not start"
grep -qF 'talvora: the application could not be run: the web view'"'"'s browser process ended' \
  "$work/browser-program.log" || fail "the browser process's end was not reported on standard error"
sleep 1
kill -0 "$pid" 2>/dev/null || fail "the program ended without waiting on its error box"
awk '$2 == "544c56520308000000"' "$work/relay.log" | grep -q . ||
  fail "no leave datagram after the browser process ended"
# The box has the main window's title, and Wine may still be taking that window down: every
# window of that title is answered until the program ends.
answered=0
for _ in $(seq 40); do
  kill -0 "$pid" 2>/dev/null || break
  for box in $(xdotool search --onlyvisible --name '^Talvora$' 2>/dev/null); do
    xdotool windowfocus --sync "$box" key Return 2>/dev/null && answered=$((answered + 1))
  done
  sleep 0.25
done
kill -0 "$pid" 2>/dev/null && fail "the program still runs after its error box was answered"
((answered > 0)) || fail "no error box was shown after the browser process ended"
status=0
wait "$pid" || status=$?
[[ $status -ne 0 ]] || fail "the program exited with 0 after the browser process ended"
echo "browser process's end: session left, error box shown and answered, exit code $status" >&2
echo "PASS: web view shell"
