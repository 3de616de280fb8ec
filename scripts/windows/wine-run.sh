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
  # Tests run in parallel: one of them makes the prefix, the others wait for it.
  flock 9
  if [[ ! -f $WINEPREFIX/.talvora-ready ]]; then
    wineboot -i </dev/null >/dev/null 2>&1
    touch "$WINEPREFIX/.talvora-ready"
  fi
) 9>"$WINEPREFIX.lock"

# A resident wineserver saves each start ~2 s; it leaves by itself a while after the last program.
wineserver -p60 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
