# Sourced by the Windows program's test scripts: a scratch folder with a fresh Wine prefix in it,
# the clean-up that ends Wine and every process in `pids` and removes the folder, `fail`, and
# start_xvfb (xvfb.sh). Set `log_lines` before sourcing to show more of each log on failure.
work=$(mktemp -d)
pids=()
cleanup() {
  [[ -n ${WINEPREFIX:-} ]] && wineserver -k </dev/null >/dev/null 2>&1 || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [[ -s $log ]] && { echo "--- $log" >&2; tail -n "${log_lines:-40}" "$log" >&2; }
  done
  exit 1
}

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
source "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"
