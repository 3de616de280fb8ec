#!/usr/bin/env bash
# talvora-cli as a process, as a script or a person drives it: one reply line per call on standard
# output ending in a bare line feed, UTF-8 throughout (a name typed with accents comes back as
# typed), diagnostics kept off standard output, the diagnostics report, exit 0 at the end of input;
# on Linux, SIGINT during a session sends the relay the leave and exits 0.
#   console_process_test.sh [emulator...] <talvora-cli>
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

printf '%s\n' \
  '{"cmd": "app_version"}' \
  '{"cmd": "get_stats"}' \
  '{"cmd": "Stop"}' \
  '{"cmd": "Detener ñ € 𝄞"}' \
  '{"cmd": "diagnostics"}' \
  'not json' \
  '{"cmd": "start_b2b", "args": {"relay": "nowhere", "room": 7, "device": "Altavoz ñ"}}' \
  | timeout 120 "$@" >"$work/out" 2>"$work/err"

# start_b2b answers when its set-up is done, so replies are compared as a set.
cat >"$work/expected" <<'LINES'
{"ok":"0.5.5"}
{"ok":{"tx_frames":0,"tx_db":0.0,"rx_frames":0,"rx_db":0.0,"latency_ms":0.0,"fec":0,"plc":0,"state":"disconnected","path":"relay","rtt_ms":0.0,"strangers":0}}
{"err":"Command Stop not found"}
{"err":"Command Detener ñ € 𝄞 not found"}
{"err":"invalid call: expected one JSON object per line"}
{"err":"invalid socket address syntax"}
LINES
if grep -q $'\r' "$work/out"; then
  echo "FAIL: reply lines end in CR LF" >&2
  exit 1
fi
# The diagnostics report: this build's version and the system it runs on (under Wine, the Windows
# build number as the kernel reports it).
report="$(grep '^{"ok":{"version":' "$work/out" || true)"
if [[ $# -gt 1 ]]; then build_pattern='"build":[1-9][0-9]*}'; else build_pattern='"build":null}'; fi
if ! grep -q '^{"ok":{"version":"0.5.5","os":{"name":"[^"]' <<<"$report" || ! grep -q "$build_pattern" <<<"$report"; then
  echo "FAIL: diagnostics report: $report" >&2
  exit 1
fi
grep -v '^{"ok":{"version":' "$work/out" >"$work/replies" || true
if ! diff <(sort "$work/expected") <(sort "$work/replies"); then
  echo "FAIL: replies differ (standard error follows)" >&2
  cat "$work/err" >&2
  exit 1
fi

# Ctrl-C during a session (a Linux signal; not carried through an emulator): the relay stand-in
# records what reaches it, the console is interrupted with its input still open.
if [[ $# -eq 1 ]]; then
  python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.settimeout(30)
while True:
    print(s.recv(2048).hex())
' >"$work/relay" &
  relay_pid=$!
  for _ in $(seq 100); do [[ -s "$work/relay" ]] && break; sleep 0.1; done
  port=$(head -n1 "$work/relay")
  mkfifo "$work/input"
  "$1" <"$work/input" >"$work/session-out" 2>"$work/session-err" &
  console_pid=$!
  exec 3>"$work/input"
  echo "{\"cmd\": \"start_b2b\", \"args\": {\"relay\": \"127.0.0.1:$port\", \"room\": 7, \"device\": \"x\"}}" >&3
  for _ in $(seq 100); do grep -q '^544c565201' "$work/relay" && break; sleep 0.1; done
  grep -q '^544c565201' "$work/relay" || { echo "FAIL: no join reached the relay" >&2; cat "$work/session-err" >&2; exit 1; }
  kill -INT "$console_pid"
  status=0
  wait "$console_pid" || status=$?
  exec 3>&-
  sleep 0.2
  kill "$relay_pid" 2>/dev/null || true
  if [[ $status -ne 0 ]]; then
    echo "FAIL: the console exited with $status after SIGINT" >&2
    exit 1
  fi
  if ! grep -qx '544c56520307000000' "$work/relay"; then
    echo "FAIL: no leave for room 7 after SIGINT" >&2
    exit 1
  fi
fi
echo "console process test passed"
