#!/usr/bin/env bash
# talvora-cli as a process, as a script or a person drives it: one reply line per call on standard
# output ending in a bare line feed, UTF-8 throughout, diagnostics kept off standard output, exit 0
# at the end of input.
#   console_process_test.sh [emulator...] <talvora-cli>
set -euo pipefail
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

printf '%s\n' \
  '{"cmd": "app_version"}' \
  '{"cmd": "get_stats"}' \
  '{"cmd": "Stop"}' \
  'not json' \
  '{"cmd": "start_b2b", "args": {"relay": "nowhere", "room": 7, "device": "Altavoz ñ"}}' \
  | timeout 120 "$@" >"$work/out" 2>"$work/err"

# start_b2b answers when its set-up is done, so replies are compared as a set.
cat >"$work/expected" <<'LINES'
{"ok":"0.5.5"}
{"ok":{"tx_frames":0,"tx_db":0.0,"rx_frames":0,"rx_db":0.0,"latency_ms":0.0,"fec":0,"plc":0,"state":"disconnected"}}
{"err":"Command Stop not found"}
{"err":"invalid call: expected one JSON object per line"}
{"err":"invalid socket address syntax"}
LINES
if grep -q $'\r' "$work/out"; then
  echo "FAIL: reply lines end in CR LF" >&2
  exit 1
fi
if ! diff <(sort "$work/expected") <(sort "$work/out"); then
  echo "FAIL: replies differ (standard error follows)" >&2
  cat "$work/err" >&2
  exit 1
fi
echo "console process test passed"
