# Sourced by test scripts: start_xvfb [WIDTH HEIGHT] starts a private Xvfb and exports DISPLAY.
# The caller defines `work` (a scratch folder), `pids` (processes its clean-up kills) and `fail`.
start_xvfb() {
  local width=${1:-1024} height=${2:-768}
  exec 3>"$work/display"
  # -noreset: a server that resets when its last client leaves refuses connections meanwhile.
  Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 3>&-
  for _ in $(seq 100); do
    [[ -s $work/display ]] && break
    sleep 0.1
  done
  [[ -s $work/display ]] || fail "Xvfb did not start"
  export DISPLAY=:$(head -n1 "$work/display")
  for _ in $(seq 100); do
    xdpyinfo >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "Xvfb on $DISPLAY does not answer"
}
