#!/usr/bin/env bash
# The Windows program and its installer under Wine, in a fresh Wine prefix and a private Xvfb (both
# made and removed here), one scenario per run:
#   installer  the installer installs silently (files, Start-menu shortcut, uninstall entry); the
#              installed program's version block, icon group and manifest read back; "/S /UPDATE"
#              reinstalls and starts the program; the silent uninstaller removes the program and keeps the user's data, unless /DELETEUSERDATA
#   fatal      without a WebView2 Runtime (Wine has none) the program shows the fatal error in a
#              message box (screenshot: OUTPUT_DIR/talvora-fatal.png) and exits non-zero
#
#   windows_program_test.sh SCENARIO INSTALLER PROGRAM VERSION_INFO OUTPUT_DIR
set -euo pipefail

scenario=$1 installer=$2 program=$3 version_info=$4 output=$5
version=0.5.5 version4=0.5.5.0

source "$(dirname "$0")/../../../test-support/scripts/wine_scratch.sh"
mkdir -p "$output"

start_wine() {
  wineboot -i </dev/null >"$work/wineboot.log" 2>&1 || fail "wineboot failed"
  # A resident server: each later start is quick. Every stream redirected, or its helpers keep
  # our pipes open.
  wineserver -p </dev/null >/dev/null 2>&1 || true
}

# A Windows folder of the prefix as a Unix path, e.g. unix_folder LOCALAPPDATA.
unix_folder() {
  local windows unix
  # Asked again when a fresh prefix's first answers come back empty.
  for _ in 1 2 3; do
    windows=$(wine cmd /c echo "%$1%" </dev/null 2>/dev/null | tr -d '\r') || true
    unix=$(winepath -u "$windows" 2>/dev/null) || true
    [[ -n $windows && -n $unix ]] && { echo "$unix"; return 0; }
    sleep 1
  done
  fail "the prefix does not tell its %$1% folder"
}

# Waits up to $2 seconds for path $1 to disappear.
wait_gone() {
  for _ in $(seq $(($2 * 10))); do
    [[ -e $1 ]] || return 0
    sleep 0.1
  done
  return 1
}

expect_line() {  # expect_line TEXT LINE WHAT
  grep -qxF -- "$2" <<<"$1" || fail "$3: expected the line '$2' in:"$'\n'"$1"
}

check_installed_program() {
  local exe=$1 info resources manifest headers
  info=$(wine "$version_info" "$(winepath -w "$exe")" </dev/null 2>&1 | tr -d '\r') ||
    fail "the version block of $exe cannot be read: $info"
  for line in "FileVersion#=$version4" "ProductVersion#=$version4" "ProductName=Talvora" \
    "FileDescription=Talvora" "CompanyName=talvora" "FileVersion=$version4" \
    "ProductVersion=$version4"; do
    expect_line "$info" "$line" "program's version block"
  done

  resources=$(wrestool -l "$exe")
  grep -q -- "--type=14 --name=32512 " <<<"$resources" || fail "no icon group 32512: $resources"
  [[ $(grep -c -- "--type=3 " <<<"$resources") -eq 4 ]] || fail "not four icon images: $resources"
  manifest=$(wrestool -x --raw --type=24 "$exe")
  for needle in 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' PerMonitorV2 \
    '>UTF-8</activeCodePage>'; do
    grep -qF -- "$needle" <<<"$manifest" || fail "the manifest lacks $needle"
  done
  # GUI subsystem: no console window opens with the program.
  headers=$(x86_64-w64-mingw32-objdump -p "$exe")
  grep -q '^Subsystem[[:space:]]*00000002' <<<"$headers" || fail "$exe is not a GUI program"
}

# The updater's way: "/S /UPDATE" over an installed copy reinstalls it and starts the program,
# which here (no WebView2 Runtime) shows its fatal-error box; answering the box ends it.
check_update_install() {
  local id
  wine "$installer" /S /UPDATE </dev/null >"$work/update.log" 2>&1 || fail "the /UPDATE install failed"
  id=$(wait_for_box) || fail "the /UPDATE install did not start the program"
  xdotool windowfocus --sync "$id" key Return
  for _ in $(seq 100); do
    xdotool search --onlyvisible --name '^Talvora$' >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "the program started by /UPDATE did not end"
}

# Prints the id of a visible window titled Talvora once one shows (up to 30 s, or until process
# $1, if given, ends).
wait_for_box() {
  local id
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name '^Talvora$' 2>/dev/null | head -n1) && [[ -n $id ]] &&
      { echo "$id"; return 0; }
    [[ -n ${1:-} ]] && ! kill -0 "$1" 2>/dev/null && return 1
    sleep 0.1
  done
  return 1
}

scenario_installer() {
  local info local_app_data programs install_dir shortcut data_dir
  info=$(wine "$version_info" "$(winepath -w "$installer")" </dev/null 2>&1 | tr -d '\r')
  expect_line "$info" "ProductVersion#=$version4" "installer's version block"
  expect_line "$info" "ProductName=Talvora" "installer's version block"

  local_app_data=$(unix_folder LOCALAPPDATA) || exit 1
  programs=$(unix_folder APPDATA)/Microsoft/Windows/Start\ Menu/Programs || exit 1
  install_dir=$local_app_data/Programs/Talvora
  shortcut=$programs/Talvora.lnk
  data_dir=$local_app_data/Talvora
  [[ -n $local_app_data && -d $local_app_data ]] || fail "no LOCALAPPDATA in the prefix"

  for round in keep delete; do
    wine "$installer" /S </dev/null >"$work/install.log" 2>&1 || fail "the silent install failed"
    for file in Talvora.exe WebView2Loader.dll uninstall.exe; do
      [[ -f $install_dir/$file ]] || fail "$file not installed in $install_dir"
    done
    [[ -f $shortcut ]] || fail "no Start-menu shortcut at $shortcut"
    wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.talvora.app' \
      /v DisplayVersion </dev/null 2>/dev/null | tr -d '\r' | grep -q "REG_SZ *$version\$" ||
      fail "no uninstall entry with version $version"
    if [[ $round == keep ]]; then
      check_installed_program "$install_dir/Talvora.exe"
      check_update_install
    fi

    # What the web view leaves behind (its local storage) lives beside, not inside, the program.
    mkdir -p "$data_dir/EBWebView"
    echo saved >"$data_dir/EBWebView/choices"

    # The uninstaller copies itself to %TEMP% and returns at once: wait for the folder to go.
    local options=(/S)
    [[ $round == delete ]] && options+=(/DELETEUSERDATA)
    wine "$install_dir/uninstall.exe" "${options[@]}" </dev/null >"$work/uninstall.log" 2>&1 ||
      fail "the silent uninstall failed to start"
    wait_gone "$install_dir" 60 || fail "the uninstaller left $install_dir: $(ls "$install_dir")"
    wait_gone "$shortcut" 10 || fail "the uninstaller left the shortcut"
    if wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\com.talvora.app' \
      </dev/null >/dev/null 2>&1; then
      fail "the uninstaller left the uninstall entry"
    fi
    if [[ $round == keep ]]; then
      [[ -f $data_dir/EBWebView/choices ]] || fail "a plain silent uninstall removed the user's data"
    else
      wait_gone "$data_dir" 10 || fail "/DELETEUSERDATA left the user's data"
    fi
  done
  echo "installer: install, version block, resources, /UPDATE, uninstall (data kept, then deleted): ok"
}

scenario_fatal() {
  local pid id="" code=0
  wine "$program" </dev/null >"$work/program.log" 2>"$work/program-errors.log" &
  pid=$!
  pids+=("$pid")
  id=$(wait_for_box "$pid") || true
  [[ -n $id ]] || fail "no message box titled Talvora appeared"
  sleep 0.5  # let the box finish drawing
  import -window root "$output/talvora-fatal.png"
  # The box is only left when someone presses its button.
  kill -0 "$pid" 2>/dev/null || fail "the program ended before its message box was answered"
  xdotool windowfocus --sync "$id" key Return
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "the program still runs after its message box was answered"
  wait "$pid" || code=$?
  [[ $code -ne 0 ]] || fail "the program exited with 0 after a fatal error"
  grep -q 'talvora: the application could not be run: the Microsoft Edge WebView2 Runtime is not installed' \
    "$work/program-errors.log" || fail "no fatal error line on standard error"
  echo "fatal: message box shown (see $output/talvora-fatal.png), exit code $code: ok"
}

start_xvfb
start_wine
"scenario_$scenario"
