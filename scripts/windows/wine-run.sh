#!/usr/bin/env bash
# Runs a Windows program of the Windows build under Wine, in the project's own Wine prefix
# (made on first use). CTest uses this as the cross-compiling emulator; it works by hand too:
#   scripts/windows/wine-run.sh build/windows/cli/talvora-cli.exe
# The program's exit code is this script's. TALVORA_WINEPREFIX picks another prefix.
set -euo pipefail
export WINEPREFIX="${TALVORA_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/talvora/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko install prompts, no desktop menu entries.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"

mkdir -p "$(dirname "$WINEPREFIX")"
(
  # Tests run in parallel: one of them makes the prefix and starts Wine, the others wait for it.
  flock 9
  if [[ ! -f $WINEPREFIX/.talvora-ready ]]; then
    wineboot -i </dev/null >/dev/null 2>&1 9>&-
    touch "$WINEPREFIX/.talvora-ready"
  fi
  # (Nothing started here may keep the lock: fd 9 is closed for it.)
  # A resident wineserver saves each start ~2 s and leaves a minute after the last program. Its
  # background services start here, away from our streams: started by the program below they
  # would hold its output pipe open after it ended.
  if wineserver -p60 </dev/null >/dev/null 2>&1 9>&-; then
    wine wineboot </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>"$WINEPREFIX.lock"

exec wine "$@"
