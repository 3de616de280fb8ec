# The updater tests' release site, sourced by their scripts (bash, set -e). Needs $work (a scratch
# folder, removed by the caller) and $here (this folder); $ca_from, when set, is a folder whose
# ca.pem and ca.key are the test CA instead of a new one. Makes the test CA with the server's
# certificate and an unrelated CA, the release key pair and another one (minisign, no password),
# and offers:
#   issue NAME CA                         a certificate for localhost from CA: $work/NAME.{pem,key}
#   serve NAME PORT_FILE                  serves $site with certificate NAME (sets $serve_pid)
#   pack NAME VERSION [without-program]   a stand-in release archive in $site
#   sign NAME KEY VERSION [options]       NAME.minisig with $work/KEY.key, for VERSION on Linux
#   manifest NAME VERSION PATH SIGNATURE  $site/NAME.json offering VERSION at https://.../PATH
#   start_release_server                  serves $site (sets $port, $server_pid), see release_server.py
#   install_per_user PROGRAM ROOT         PROGRAM as version 0.5.5 under ROOT with "current"
# The stand-in program prints its version and appends it to $TALVORA_TEST_MARKER.

make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$work/$1.key" -out "$work/$1.pem" 2>/dev/null
}
if [[ -n "${ca_from:-}" ]]; then
  cp "$ca_from/ca.pem" "$ca_from/ca.key" "$work/"
else
  make_ca ca "Talvora test CA"
fi
make_ca other-ca "Unrelated CA"

issue() {
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
    -keyout "$work/$1.key" -out "$work/$1.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$work/$1.ext"
  openssl x509 -req -in "$work/$1.csr" -CA "$work/$2.pem" -CAkey "$work/$2.key" \
    -CAserial "$work/$2.srl" -CAcreateserial -days 2 -extfile "$work/$1.ext" -out "$work/$1.pem" \
    2>/dev/null
}
issue server ca

minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null
minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null

site="$work/site"
mkdir -p "$site"

pack() {
  local stage="$work/stage-$1"
  mkdir -p "$stage"
  if [[ "${3:-}" != without-program ]]; then
    printf '#!/bin/sh\necho "%s" >>"$TALVORA_TEST_MARKER"\necho "%s"\n' "$2" "$2" >"$stage/talvora"
    chmod +x "$stage/talvora"
  else
    echo "no program" >"$stage/README"
  fi
  tar -czf "$site/$1" -C "$stage" .
}

sign() {
  local name=$1 key=$2 version=$3
  shift 3
  minisign -S -s "$work/$key.key" -m "$site/$name" -x "$site/$name.minisig" \
    -t "talvora $version linux-x86_64" "$@" >/dev/null
}

# The address's port is filled in by start_release_server.
manifest() {
  local signature
  signature=$(base64 -w0 "$site/$4")
  cat >"$site/$1.json" <<JSON
{"version": "$2", "notes": "Notas de $2", "pub_date": "2026-12-01T10:00:00Z",
 "platforms": {"linux-x86_64": {"url": "https://localhost:PORT/$3", "signature": "$signature"},
               "windows-x86_64": {"url": "https://localhost:PORT/setup.exe", "signature": "$signature"}}}
JSON
}

serve() {
  python3 "$here/release_server.py" "$site" "$work/$1.pem" "$work/$1.key" "$2" &
  serve_pid=$!
  for _ in $(seq 100); do [[ -s "$2" ]] && break; sleep 0.1; done
  [[ -s "$2" ]] || { echo "the release server did not start" >&2; return 1; }
}

start_release_server() {
  serve server "$work/port"
  server_pid=$serve_pid
  port=$(cat "$work/port")
  sed -i "s/PORT/$port/g" "$site"/*.json
}

install_per_user() {
  rm -rf "$2"
  mkdir -p "$2/0.5.5"
  cp "$1" "$2/0.5.5/talvora"
  ln -s 0.5.5 "$2/current"
}
