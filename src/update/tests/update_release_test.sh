#!/usr/bin/env bash
# The updater end to end, headless, against a local HTTPS server with its own CA (passed as the
# pinned CA file) and releases signed with a minisign key made here:
#   update_release_test.sh TALVORA_BINARY PINNED_CHECK PINNED_CA_DIR
# PINNED_CHECK is the command-line updater of a build pinned to the CA in PINNED_CA_DIR (ca.pem,
# ca.key), which the test's server then uses.
# The program is first installed per user into a private HOME (~/.local/opt/talvora/0.5.5 with the
# "current" link), as the release archive installs it. Each failure must leave 0.5.5 current and no
# download, archive or staging directory behind; a newer signed release must be installed and
# become current, the previous version kept.
set -euo pipefail
program=$(realpath "$1")
pinned_check=$(realpath "$2")
ca_from=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
server_pid="" system_server_pid=""
cleanup() {
  for pid in $server_pid $system_server_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

source "$here/release_fixture.sh"

pack good.tar.gz 0.6.0 && sign good.tar.gz release 0.6.0
pack legacy.tar.gz 0.6.0 && sign legacy.tar.gz release 0.6.0 -l
pack wrong-key.tar.gz 0.6.0 && sign wrong-key.tar.gz other 0.6.0
pack tampered.tar.gz 0.6.0 && sign tampered.tar.gz release 0.6.0 && echo extra >>"$site/tampered.tar.gz"
pack comment.tar.gz 0.6.0 && sign comment.tar.gz release 0.6.0 &&
  sed -i 's/^trusted comment: .*/trusted comment: talvora 0.6.0 linux-x86_64 (edited)/' "$site/comment.tar.gz.minisig"
pack old.tar.gz 0.5.9 && sign old.tar.gz release 0.5.9
pack empty.tar.gz 0.6.0 without-program && sign empty.tar.gz release 0.6.0
printf 'untrusted comment: x\nnot base64\n' >"$site/malformed.minisig"

manifest newer 0.6.0 good.tar.gz good.tar.gz.minisig
manifest legacy 0.6.0 legacy.tar.gz legacy.tar.gz.minisig
manifest same 0.5.5 good.tar.gz good.tar.gz.minisig
manifest older 0.5.4 good.tar.gz good.tar.gz.minisig
manifest pre-release 0.5.5-rc.1 good.tar.gz good.tar.gz.minisig
manifest wrong-key 0.6.0 wrong-key.tar.gz wrong-key.tar.gz.minisig
manifest tampered 0.6.0 tampered.tar.gz tampered.tar.gz.minisig
manifest comment 0.6.0 comment.tar.gz comment.tar.gz.minisig
manifest malformed-signature 0.6.0 good.tar.gz malformed.minisig
manifest truncated 0.6.0 truncated/good.tar.gz good.tar.gz.minisig
manifest redirect 0.6.0 redirect-http/good.tar.gz good.tar.gz.minisig
manifest stall 0.6.0 stall/good.tar.gz good.tar.gz.minisig
manifest replayed 0.6.0 old.tar.gz old.tar.gz.minisig
manifest no-program 0.6.0 empty.tar.gz empty.tar.gz.minisig
manifest trickle 0.6.0 trickle/good.tar.gz good.tar.gz.minisig
echo '{"version": "0.6.0", "platforms": ' >"$site/malformed-manifest.json"

start_release_server
# A host whose certificate comes from a CA the system trusts (it is in the folder handed to curl
# as the system's), not from the test CA.
issue system-host other-ca
mkdir "$work/system-cas"
cp "$work/other-ca.pem" "$work/system-cas/"
openssl rehash "$work/system-cas"
serve system-host "$work/system-port"
system_server_pid=$serve_pid
system_host="https://localhost:$(cat "$work/system-port")"

# Messages in Spanish unless a case asks for English.
unset LC_ALL LC_MESSAGES
export LANG=C.UTF-8

export HOME="$work/home"
export TALVORA_UPDATE_PUBLIC_KEY
TALVORA_UPDATE_PUBLIC_KEY=$(base64 -w0 "$work/release.pub")
export TALVORA_UPDATE_CA_FILE="$work/ca.pem"
export TALVORA_UPDATE_STALL_SECONDS=2
export TALVORA_TEST_MARKER="$work/marker"
root="$HOME/.local/opt/talvora"

fresh_install() { install_per_user "$program" "$root"; }
use() { export TALVORA_UPDATE_MANIFEST_URL="https://localhost:$port/$1.json"; }
leftovers() { find "$root" -mindepth 1 -maxdepth 1 ! -name 0.5.5 ! -name current; }

# --- the check: only a newer version is offered ---
fresh_install
use newer
offer=$("$root/current/talvora" --check-update)
python3 - "$offer" <<'PY' || fail "newer: offer $offer"
import json, sys
offer = json.loads(sys.argv[1])
assert offer["version"] == "0.6.0" and offer["currentVersion"] == "0.5.5", offer
assert offer["body"] == "Notas de 0.6.0" and offer["date"] == "2026-12-01T10:00:00Z", offer
assert offer["rawJson"]["platforms"]["linux-x86_64"]["url"].endswith("/good.tar.gz"), offer
assert isinstance(offer["handle"], int), offer
PY
for name in same older pre-release; do
  use "$name"
  out=$("$root/current/talvora" --check-update) || fail "$name: check failed"
  [[ "$out" == null ]] || fail "$name: offered $out"
done
TALVORA_UPDATE_MANIFEST_URL="" "$root/current/talvora" --check-update | grep -qx null ||
  fail "no manifest address: something offered"

# --- failures: a clear error, 0.5.5 still current, nothing left behind ---
expect_failure() {  # expect_failure MANIFEST TEXT [ENV=VALUE...]
  local name=$1 text=$2
  shift 2
  fresh_install
  use "$name"
  local output status=0
  output=$(env "$@" "$root/current/talvora" --install-update 2>&1) || status=$?
  ((status != 0)) || fail "$name: install succeeded"
  grep -qF -- "$text" <<<"$output" || fail "$name: expected \"$text\" in: $output"
  [[ "$(readlink "$root/current")" == 0.5.5 ]] || fail "$name: current is $(readlink "$root/current")"
  [[ -z "$(leftovers)" ]] || fail "$name: left behind: $(leftovers)"
  echo "ok: $name -> $(tail -n1 <<<"$output")"
}
expect_failure wrong-key "firmada con otra clave"
expect_failure tampered "no corresponde al archivo"
expect_failure comment "comentario de confianza"
expect_failure malformed-signature "firma de la actualización mal formada"
expect_failure malformed-manifest "manifiesto de actualización ilegible"
expect_failure truncated "la descarga quedó incompleta"
expect_failure redirect "no es https"
expect_failure stall "no responde"
expect_failure replayed "la firma es de otra versión"
expect_failure no-program "no contiene el programa talvora"
# OpenSSL verifies the chain here (Schannel under Wine would not): another CA is refused.
expect_failure newer "certificate" TALVORA_UPDATE_CA_FILE="$work/other-ca.pem"
expect_failure newer "no es una clave minisign" TALVORA_UPDATE_PUBLIC_KEY=bm90IGEga2V5
# A host trickling a byte every 0.2 s never stalls; the overall limits end the check and the
# download, each with its own message. (The stall limit is set well above them, so that a slow
# start on a busy machine cannot end the transfer first.)
expect_failure trickle "la descarga no terminó en 3 s" TALVORA_UPDATE_DOWNLOAD_SECONDS=3 \
  TALVORA_UPDATE_STALL_SECONDS=30
if out=$(TALVORA_UPDATE_MANIFEST_SECONDS=3 TALVORA_UPDATE_STALL_SECONDS=30 \
  TALVORA_UPDATE_MANIFEST_URL="https://localhost:$port/trickle/newer.json" \
  "$root/current/talvora" --check-update 2>&1); then fail "trickled manifest: checked: $out"; fi
grep -qF "el servidor de actualizaciones no entregó el manifiesto en 3 s" <<<"$out" ||
  fail "trickled manifest: $out"
# English when the locale says so.
expect_failure wrong-key "the update is signed with another key" LANG=en_US.UTF-8
expect_failure trickle "the download did not finish within 3 s" TALVORA_UPDATE_DOWNLOAD_SECONDS=3 \
  TALVORA_UPDATE_STALL_SECONDS=30 LC_MESSAGES=en_GB.UTF-8

# --- the pin: the pinned CA alone is trusted ---
# Unpinned, the system's folder vouches for the host...
out=$(TALVORA_UPDATE_CA_FILE="" TALVORA_UPDATE_SYSTEM_CA_FOLDER="$work/system-cas" \
  TALVORA_UPDATE_MANIFEST_URL="$system_host/newer.json" "$root/current/talvora" --check-update 2>&1) ||
  fail "unpinned, the system-trusted host was refused: $out"
# ...but not once another CA is pinned, neither at run time nor compiled in.
for check in "$root/current/talvora" "$pinned_check"; do
  if out=$(TALVORA_UPDATE_SYSTEM_CA_FOLDER="$work/system-cas" \
    TALVORA_UPDATE_MANIFEST_URL="$system_host/newer.json" "$check" --check-update 2>&1); then
    fail "$(basename "$check"): a host of a CA not pinned was trusted: $out"
  fi
  grep -qi "certificate" <<<"$out" || fail "$(basename "$check"): $out"
done
# The compiled-in pin needs no file: the one it was built from is gone.
[[ ! -e "$ca_from/build-only" ]] || fail "the pinned build's CA file is still there"
offer=$(TALVORA_UPDATE_CA_FILE="" TALVORA_UPDATE_MANIFEST_URL="https://localhost:$port/newer.json" \
  "$pinned_check" --check-update 2>&1) || fail "pinned build: $offer"
grep -qF '"version":"0.6.0"' <<<"$offer" || fail "pinned build: no offer: $offer"
echo "ok: pinned CA"

# A copy that was not installed per user says how to update it instead.
use newer
if out=$("$program" --install-update 2>&1); then fail "build tree copy installed"; fi
grep -qF "esta copia no se instaló con el instalador por usuario: " <<<"$out" || fail "build tree: $out"
if out=$(LANG=en_US.UTF-8 "$program" --install-update 2>&1); then fail "build tree copy installed"; fi
grep -qF "this copy was not installed per user: " <<<"$out" || fail "build tree, English: $out"

# --- success: the new version becomes current and runs; the previous one is kept ---
for name in newer legacy; do
  fresh_install
  use "$name"
  "$root/current/talvora" --install-update 2>"$work/progress" || fail "$name: $(cat "$work/progress")"
  grep -qF "0.6.0 verificada e instalada" "$work/progress" || fail "$name: progress $(cat "$work/progress")"
  [[ "$(readlink "$root/current")" == 0.6.0 ]] || fail "$name: current is $(readlink "$root/current")"
  [[ -x "$root/0.5.5/talvora" ]] || fail "$name: previous version removed"
  [[ "$("$root/current/talvora")" == 0.6.0 ]] || fail "$name: new version does not run"
  [[ -z "$(find "$root" -maxdepth 1 -name '.*' -o -maxdepth 1 -name '*.tar.gz*')" ]] ||
    fail "$name: left behind: $(ls -A "$root")"
  echo "ok: installed from $name"
done

((failures == 0)) || { echo "$failures failure(s)" >&2; exit 1; }
echo "all update checks passed"
