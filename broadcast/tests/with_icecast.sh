#!/usr/bin/env bash
# Runs a command beside Debian's Icecast server, started for it on a free loopback port with a
# configuration of its own, and stopped after it. The command learns the server from
# TALVORA_ICECAST_PORT, TALVORA_ICECAST_SOURCE_PASSWORD and TALVORA_ICECAST_ADMIN_AUTH (the admin's
# "Authorization: Basic" value). The Windows build's broadcast test
# runs this way under Wine (icecast2 is a Linux program: it runs beside Wine, not in it).
#
#   with_icecast.sh ICECAST_BINARY COMMAND [ARGS...]
#
# Listing GoogleTest's tests needs no server. The command's exit status is this script's; the
# server's error log is printed when the command fails.
set -uo pipefail
icecast=$1
shift
for argument in "$@"; do
  [[ $argument == --gtest_list_tests ]] && exec "$@"
done

folder="$(mktemp -d "${TMPDIR:-/tmp}/talvora-icecast.XXXXXX")"
server=
finish() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  rm -rf "$folder"
}
trap finish EXIT

port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
password="source-$RANDOM$RANDOM"
admin_password="admin-$RANDOM$RANDOM"
owner=
if ((EUID == 0)); then
  # Icecast will not run as root; it then changes to nobody, who must write its logs here.
  chmod 0777 "$folder"
  owner="<changeowner><user>nobody</user><group>nogroup</group></changeowner>"
fi
cat >"$folder/icecast.xml" <<XML
<icecast><location>test</location><admin>test@localhost</admin>
<limits><clients>8</clients><sources>4</sources><queue-size>1048576</queue-size>
<source-timeout>10</source-timeout><burst-on-connect>1</burst-on-connect>
<burst-size>262144</burst-size></limits>
<authentication><source-password>$password</source-password><admin-user>admin</admin-user>
<admin-password>$admin_password</admin-password></authentication>
<hostname>127.0.0.1</hostname>
<listen-socket><port>$port</port><bind-address>127.0.0.1</bind-address></listen-socket>
<paths><basedir>$folder</basedir><logdir>$folder</logdir><webroot>/usr/share/icecast2/web</webroot>
<adminroot>/usr/share/icecast2/admin</adminroot></paths>
<logging><errorlog>error.log</errorlog><accesslog>access.log</accesslog><loglevel>3</loglevel></logging>
<security><chroot>0</chroot>$owner</security></icecast>
XML

"$icecast" -c "$folder/icecast.xml" </dev/null >"$folder/output.log" 2>&1 &
server=$!
# Ready once it answers HTTP: listening comes before it has changed its user and started serving.
answers_http() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf 'GET /status-json.xsl HTTP/1.0\r\n\r\n' >&3
  local answer
  IFS= read -r -t 1 answer <&3 && [[ $answer == HTTP/* ]]
}
for _ in $(seq 500); do
  if (answers_http) 2>/dev/null; then
    ready=1
    break
  fi
  if ! kill -0 "$server" 2>/dev/null; then break; fi
  sleep 0.02
done
if [[ -z ${ready:-} ]]; then
  echo "with_icecast.sh: $icecast did not start on port $port" >&2
  cat "$folder/output.log" "$folder/error.log" >&2 2>/dev/null
  exit 1
fi

TALVORA_ICECAST_PORT=$port TALVORA_ICECAST_SOURCE_PASSWORD=$password \
  TALVORA_ICECAST_ADMIN_AUTH="$(printf 'admin:%s' "$admin_password" | base64)" "$@"
status=$?
if ((status != 0)); then
  echo "with_icecast.sh: the server's error log:" >&2
  cat "$folder/error.log" >&2 2>/dev/null
fi
exit $status
