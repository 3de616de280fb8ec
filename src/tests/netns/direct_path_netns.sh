#!/usr/bin/env bash
# Two DJs, each behind a home router of its own (nftables NAT that drops unsolicited inbound
# datagrams), and a relay, all in network namespaces this script makes and removes. Only addresses
# inside those namespaces are used.
#
#   endpoint-independent mapping on both routers -> direct path, the relay carries no audio; a
#                                                   stranger on A's network sending audio and
#                                                   forged probes to A's port is counted, unheard
#   ... the direct path cut for 3 s mid-session  -> relay meanwhile, direct again after, audio
#                                                   uninterrupted throughout
#   ... cut from A to B only, for 3 s             -> both on the relay meanwhile (A learns it from
#                                                   B's audio arriving through the relay alone),
#                                                   audio every second; B's concealed frames shown
#   A's router gets a new public address mid-session -> audio back both ways within a second
#                                                   (a proven join moves A on the relay at once)
#   random port mapping on one router            -> relay, audio uninterrupted
#
# Usage: direct_path_netns.sh RELAY_BINARY PEER_BINARY. Exit 77: skipped (says why).
set -euo pipefail
relay_bin=$1
peer_bin=$2
source "$(dirname "$0")/home_routers.sh"
netns_prepare
head -c 48 /dev/urandom | base64 -w0 >"$work/control.key"

rx_at() { grep "^t=$2 " "$work/$1.out" | sed 's/.* rx=\([0-9]*\).*/\1/'; }
plc_at() { grep "^t=$2 " "$work/$1.out" | sed 's/.* plc=\([0-9]*\).*/\1/'; }
path_at() { grep "^t=$2 " "$work/$1.out" | sed 's/.* path=\([a-z]*\).*/\1/'; }
forwarded() { grep 'forwarded=' "$work/relay.out" | sed 's/.* forwarded=\([0-9]*\).*/\1/'; }

# Cuts, then mends, what router A passes between DJ A and B's router, not the relay's traffic:
# both ways, or ("oneway") only from A to B.
cut_direct() {
  local rule="ip saddr 10.99.2.2 drop; ip daddr 10.99.2.2 drop;"
  [[ ${1:-} == oneway ]] && rule="ip daddr 10.99.2.2 drop;"
  sleep 3
  ip netns exec "$(ns nata)" nft -f - <<NFT
table ip cut {
  chain c { type filter hook forward priority -10; $rule }
}
NFT
  sleep 3
  ip netns exec "$(ns nata)" nft delete table ip cut
}

# From A's router (a stranger on A's network), audio far ahead in sequence and forged probes to
# the port A's session uses.
stranger_to_a() {
  sleep 2
  local port
  port=$(ip netns exec "$(ns dja)" ss -Hunap | grep -m1 direct_path | awk '{print $4}' | sed 's/.*://')
  ip netns exec "$(ns nata)" python3 - "$port" <<'PY'
import os, socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(30):
    audio = bytes([0xB3, 0x10]) + struct.pack('<IQH', 500000 + i, 0, 20) + os.urandom(20)
    s.sendto(audio, ('192.168.1.2', int(sys.argv[1])))
    s.sendto(bytes([0xD5]) + os.urandom(61), ('192.168.1.2', int(sys.argv[1])))
PY
}

# A's router restarts with another public address: its conntrack entries (and so every mapping)
# are gone, and A's datagrams reach the relay and B from a new address.
remap_a() {
  sleep 3
  ip -n "$(ns nata)" addr del 10.99.1.2/24 dev wan
  ip -n "$(ns nata)" addr add 10.99.1.3/24 dev wan
  ip -n "$(ns nata)" route replace default via 10.99.1.1
}

# The longest run of 100 ms lines after 3 s in which `side` decoded nothing, in milliseconds.
longest_stall() {
  awk -F'[ =]' '/^t=/ { t = $2; rx = $6; if (t > 3000) { if (rx == last) { run += 100 } else { run = 0 }
    if (run > longest) longest = run } last = rx } END { print longest + 0 }' "$work/$1.out"
}

run_case() {  # run_case NAME RANDOM EXPECTED_PATH [cut|oneway|stranger|remap]
  local name=$1 random=$2 expected=$3 cut=${4:-}
  local seconds=5
  [[ $cut == cut || $cut == oneway ]] && seconds=9
  [[ $cut == remap ]] && seconds=7
  netns_build "$random"
  ip netns exec "$(ns relay)" "$relay_bin" --listen 0.0.0.0:40000 --stats-interval 1 \
    --control-key-file "$work/control.key" >"$work/relay.out" 2>&1 &
  local relay_pid=$!
  sleep 0.3
  ip netns exec "$(ns relay)" "$peer_bin" --relay 127.0.0.1:40000 --room 4242 --open-room \
    --control-key-file "$work/control.key"
  # Both DJs derive the room key from the control key, as the room service does for them.
  local key="--control-key-file $work/control.key"
  ip netns exec "$(ns djb)" "$peer_bin" --relay 10.99.0.2:40000 --room 4242 $key \
    --seconds $seconds >"$work/b.out" 2>&1 &
  local b_pid=$!
  local cut_pid=""
  if [[ $cut == cut || $cut == oneway ]]; then
    cut_direct "$cut" &
    cut_pid=$!
  elif [[ $cut == stranger ]]; then
    stranger_to_a &
    cut_pid=$!
  elif [[ $cut == remap ]]; then
    remap_a &
    cut_pid=$!
  fi
  ip netns exec "$(ns dja)" "$peer_bin" --relay 10.99.0.2:40000 --room 4242 $key \
    --seconds $seconds >"$work/a.out" 2>&1
  wait "$b_pid"
  [[ -n $cut_pid ]] && wait "$cut_pid"
  kill -INT "$relay_pid"
  wait "$relay_pid" || true
  netns_teardown

  local last_a last_b
  last_a=$(grep '^t=' "$work/a.out" | tail -1)
  last_b=$(grep '^t=' "$work/b.out" | tail -1)
  echo "$name: A: $last_a"
  echo "$name: B: $last_b"
  local ok=1
  # Half a second before the end: B, started first, may end first, and A then falls back.
  local settled=$((seconds * 1000 - 500))
  [[ $(path_at a $settled) == "$expected" && $(path_at b $settled) == "$expected" ]] || ok=0
  # Audio kept flowing: every second from the second one brought about 100 frames to each side
  # (but the second of the remapping, checked below).
  for out in a b; do
    [[ $cut == remap ]] && continue
    for ((second = 2; second <= seconds; ++second)); do
      local got=$(( $(rx_at $out $((second * 1000))) - $(rx_at $out $(((second - 1) * 1000))) ))
      if (( got < 90 )); then
        echo "$name: $out decoded $got frames in second $second"
        ok=0
      fi
    done
  done
  if [[ $expected == direct ]]; then
    # The relay's last second (stats every second): pings, joins and the like, no audio.
    local -a counts
    mapfile -t counts < <(forwarded)
    local n=${#counts[@]}
    if (( n < 3 || counts[n - 2] - counts[n - 3] > 40 )); then
      echo "$name: the relay forwarded ${counts[*]}"
      ok=0
    else
      echo "$name: the relay forwarded $(( counts[n - 2] - counts[n - 3] )) datagrams in the last second"
    fi
  fi
  if [[ $cut == stranger ]]; then
    local strangers plc
    strangers=$(echo "$last_a" | sed 's/.* strangers=\([0-9]*\).*/\1/')
    plc=$(echo "$last_a" | sed 's/.* plc=\([0-9]*\).*/\1/')
    echo "$name: A counted $strangers strangers' datagrams, concealed $plc"
    (( strangers == 60 && plc == 0 )) || ok=0
  fi
  if [[ $cut == remap ]]; then
    for out in a b; do
      local stall; stall=$(longest_stall $out)
      echo "$name: $out heard nothing for at most $stall ms"
      (( stall <= 1000 )) || ok=0
    done
    grep -o 'moved_members=[0-9]*' "$work/relay.out" | tail -1
  fi
  if [[ $cut == cut || $cut == oneway ]]; then
    echo "$name: path at 5 s: A $(path_at a 5000), B $(path_at b 5000)"
    # Reported, not checked (a timing figure): the frames each side concealed around the cut
    # at 3 s, and around the return to the direct path after 6 s.
    for out in a b; do
      echo "$name: $out concealed $(( $(plc_at $out 5000) - $(plc_at $out 2500) )) frames at the cut," \
        "$(( $(plc_at $out $((seconds * 1000))) - $(plc_at $out 5000) )) at the return"
    done
    [[ $(path_at a 5000) == relay && $(path_at b 5000) == relay ]] || ok=0
  fi
  if [[ $ok -ne 1 ]]; then
    echo "FAIL: $name (expected path=$expected)"
    cat "$work/relay.out"
    return 1
  fi
  echo "ok: $name"
}

status=0
run_case "endpoint-independent NATs" "" direct stranger || status=1
run_case "direct path cut for 3 s" "" direct cut || status=1
run_case "direct path cut from A to B for 3 s" "" direct oneway || status=1
run_case "new public address for A" "" direct remap || status=1
run_case "random port NAT on one side" random relay || status=1
exit $status
