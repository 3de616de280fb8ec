#!/usr/bin/env bash
# Runs the WASAPI backend's real-audio tests (a Windows program, under Wine) against a private
# PulseAudio daemon that Wine's audio driver reaches through PULSE_SERVER, and stops the daemon
# afterwards.
#
# The program asks for Linux-side steps (pactl, parec) through a folder, since a Windows program
# cannot wait for a Linux one under Wine: it writes requests/<n>.sh, this script runs it and
# leaves <n>.out and then <n>.status (the exit code). TALVORA_HOST_BRIDGE names the folder.
#
#   wasapi_pulse_test.sh PROGRAM.exe [test program arguments...]
set -euo pipefail
program=$1
shift
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
daemon="$root/scripts/pulse-daemon.sh"
base=$(mktemp -d /tmp/talvora-wine-pulse-XXXXXX)
bridge=

cleanup() {
  if [[ -n $bridge ]]; then kill "$bridge" 2>/dev/null || true; fi
  "$daemon" stop "$base" || true
  rm -rf "$base"
}
trap cleanup EXIT

server=$("$daemon" start "$base" $$ | tail -1)  # PULSE_SERVER=...
export "$server"
# Sinks of our own, made before Wine first lists the endpoints: one to take away while playing,
# one whose name is not ASCII.
load_sink() {
  pactl load-module module-null-sink "sink_name=$1" rate=48000 channels=2 format=float32le \
    "sink_properties='device.description=\"$2\"'" >/dev/null
}
load_sink render_loss "Render Loss Probe"
load_sink salida_nandu "Salida Ñandú"

mkdir "$base/requests"
(
  while :; do
    for request in "$base"/requests/*.sh; do
      [[ -e $request ]] || continue
      name=${request%.sh}
      mv "$request" "$name.run"
      (
        status=0
        bash "$name.run" >"$name.out" 2>&1 || status=$?
        echo "$status" >"$name.status.part"
        mv "$name.status.part" "$name.status"
      ) </dev/null &
    done
    sleep 0.05
  done
) </dev/null >/dev/null 2>&1 &
bridge=$!

# Wine's session services outlive the program that starts them: started here with every stream
# redirected, they cannot hold the test's output open after the program has ended.
"$root/scripts/windows/wine-run.sh" wineboot </dev/null >/dev/null 2>&1 || true
status=0
TALVORA_HOST_BRIDGE=$base "$root/scripts/windows/wine-run.sh" "$program" "$@" </dev/null || status=$?
exit "$status"
