#!/usr/bin/env bash
# A private PulseAudio daemon for the real-audio tests and benchmarks, with null sinks named like
# real devices and a low-latency reader on each sink's monitor (an idle null sink otherwise holds
# a new low-latency stream back for up to two seconds).
#
#   pulse-daemon.sh start DIR [OWNER_PID]
#                               start a daemon whose files live under DIR; prints PULSE_SERVER=...
#                               With OWNER_PID, the daemon is stopped once that process has ended
#                               (a test that crashes leaves nothing running).
#   pulse-daemon.sh stop DIR    stop that daemon and its monitor readers
#   pulse-daemon.sh env DIR     print "export PULSE_SERVER=..." for eval
#   pulse-daemon.sh readers DIR restart the monitor readers (after sinks were re-created)
#
# DIR defaults to $TALVORA_PULSE_DIR. Everything the daemon writes stays under DIR.
set -euo pipefail

command=${1:-}
base=${2:-${TALVORA_PULSE_DIR:-}}
if [[ -z $command || -z $base ]]; then
  echo "usage: $0 start|stop|env|readers DIR" >&2
  exit 2
fi

# sink name|description
sinks=(
  "ddj_flx4|DDJ-FLX4 Speakers"
  "usb_headphones|Headphones (USB Audio)"
  "hdmi_digital|HDMI Digital Output"
)

server="unix:$base/run/native"

with_server() { PULSE_SERVER=$server "$@"; }

start_readers() {
  stop_readers
  local entry name
  for entry in "fallback_null|Fallback Null" "${sinks[@]}"; do
    name=${entry%%|*}
    # A simple command, so that $! is the reader itself.
    PULSE_SERVER=$server parec -d "$name.monitor" --raw --latency-msec=10 >/dev/null 2>&1 &
    echo $! >>"$base/readers.pid"
  done
}

stop_readers() {
  if [[ -f $base/readers.pid ]]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$base/readers.pid"
    rm -f "$base/readers.pid"
  fi
}

case $command in
  start)
    mkdir -p "$base/run" "$base/state" "$base/cfg"
    cat >"$base/ci.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$base/run/native
load-module module-null-sink sink_name=fallback_null sink_properties='device.description="Fallback Null"'
set-default-sink fallback_null
PA
    printf 'default-sample-format = float32le\ndefault-sample-rate = 48000\ndefault-sample-channels = 2\n' \
      >"$base/daemon.conf"
    PULSE_RUNTIME_PATH=$base/run PULSE_STATE_PATH=$base/state HOME=$base/state \
      XDG_CONFIG_HOME=$base/cfg PULSE_CONFIG=$base/daemon.conf \
      setsid pulseaudio -n -F "$base/ci.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
      --use-pid-file=no --log-target="file:$base/pa.log" </dev/null >/dev/null 2>&1 &
    echo $! >"$base/daemon.pid"
    for _ in $(seq 1 100); do
      with_server pactl info >/dev/null 2>&1 && break
      sleep 0.1
    done
    if ! with_server pactl info >/dev/null 2>&1; then
      echo "pulse-daemon: the daemon did not come up (see $base/pa.log)" >&2
      exit 1
    fi
    for entry in "${sinks[@]}"; do
      name=${entry%%|*}
      description=${entry#*|}
      with_server pactl load-module module-null-sink "sink_name=$name" rate=48000 channels=2 \
        format=float32le "sink_properties='device.description=\"$description\"'" >/dev/null
    done
    start_readers
    owner=${3:-}
    if [[ -n $owner ]]; then
      # In a session of its own, so that ending the owner's process group does not end it.
      setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; "$2" stop "$3"' \
        watchdog "$owner" "$(realpath "$0")" "$base" </dev/null >/dev/null 2>&1 &
    fi
    echo "PULSE_SERVER=$server"
    ;;
  stop)
    stop_readers
    if [[ -f $base/daemon.pid ]]; then
      pid=$(cat "$base/daemon.pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
      rm -f "$base/daemon.pid"
    fi
    ;;
  env)
    echo "export PULSE_SERVER=$server"
    ;;
  readers)
    start_readers
    ;;
  *)
    echo "usage: $0 start|stop|env|readers DIR" >&2
    exit 2
    ;;
esac
