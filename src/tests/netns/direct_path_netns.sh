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
#   A's router gets a new public address mid-session -> audio back both ways within a second
#                                                   (a proven join moves A on the relay at once)
#   random port mapping on one router            -> relay, audio uninterrupted
#
# Usage: direct_path_netns.sh RELAY_BINARY PEER_BINARY. Exit 77: skipped (says why).
set -euo pipefail
relay_bin=$1
peer_bin=$2
tag="tv27$$"
ns() { echo "${tag}$1"; }
skip() { echo "SKIP: $*"; exit 77; }

[[ $(id -u) -eq 0 ]] || skip "needs root for network namespaces"
command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
command -v nft >/dev/null || skip "nftables (nft) is not installed"
ip netns add "$(ns probe)" 2>/dev/null || skip "the kernel refuses network namespaces"
if ! ip netns exec "$(ns probe)" nft add table ip probe 2>/dev/null; then
  ip netns del "$(ns probe)"
  skip "nftables is not usable in a namespace"
fi
ip netns del "$(ns probe)"

work=$(mktemp -d)
head -c 48 /dev/urandom | base64 -w0 >"$work/control.key"
cleanup() {
  for space in inet relay nata natb dja djb; do ip netns del "$(ns $space)" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

link() {  # link NS_A IF_A ADDR_A NS_B IF_B ADDR_B
  ip link add "$2" netns "$(ns "$1")" type veth peer name "$5" netns "$(ns "$4")"
  ip -n "$(ns "$1")" addr add "$3" dev "$2"
  ip -n "$(ns "$4")" addr add "$6" dev "$5"
  ip -n "$(ns "$1")" link set "$2" up
  ip -n "$(ns "$4")" link set "$5" up
}

# random: "random" for a router that maps each destination to a new random port.
build() {
  local random_b=$1
  for space in inet relay nata natb dja djb; do
    ip netns add "$(ns $space)"
    ip -n "$(ns $space)" link set lo up
  done
  # The internet: one router between the relay and the two home routers' public sides.
  link inet i0 10.99.0.1/24 relay r0 10.99.0.2/24
  link inet i1 10.99.1.1/24 nata wan 10.99.1.2/24
  link inet i2 10.99.2.1/24 natb wan 10.99.2.2/24
  link nata lan 192.168.1.1/24 dja eth0 192.168.1.2/24
  link natb lan 192.168.2.1/24 djb eth0 192.168.2.2/24
  ip netns exec "$(ns inet)" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$(ns relay)" route add default via 10.99.0.1
  ip -n "$(ns dja)" route add default via 192.168.1.1
  ip -n "$(ns djb)" route add default via 192.168.2.1
  for side in a b; do
    local router; router=$(ns nat$side)
    local mode=""
    [[ $side == b ]] && mode=$random_b
    ip -n "$router" route add default via "10.99.$([[ $side == a ]] && echo 1 || echo 2).1"
    ip netns exec "$router" sysctl -qw net.ipv4.ip_forward=1
    # A home router: masquerade out (keeping the source port where it can, or a random port per
    # destination), and nothing in that does not answer something sent out, neither through nor
    # to the router itself (an unsolicited datagram that got a conntrack entry there would make
    # the router pick another port for the DJ's own datagram to that sender).
    ip netns exec "$router" nft -f - <<NFT
table ip home {
  chain post { type nat hook postrouting priority 100; oifname "wan" masquerade $mode; }
  chain in {
    type filter hook input priority 0; policy accept;
    iifname "wan" ct state new drop
  }
  chain through {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
}
NFT
  done
}

rx_at() { grep "^t=$2 " "$work/$1.out" | sed 's/.* rx=\([0-9]*\).*/\1/'; }
plc_at() { grep "^t=$2 " "$work/$1.out" | sed 's/.* plc=\([0-9]*\).*/\1/'; }
path_at() { grep "^t=$2 " "$work/$1.out" | sed 's/.* path=\([a-z]*\).*/\1/'; }
forwarded() { grep 'forwarded=' "$work/relay.out" | sed 's/.* forwarded=\([0-9]*\).*/\1/'; }

# Cuts, then mends, what router A passes between DJ A and B's router, not the relay's traffic.
cut_direct() {
  sleep 3
  ip netns exec "$(ns nata)" nft -f - <<NFT
table ip cut {
  chain c { type filter hook forward priority -10; ip saddr 10.99.2.2 drop; ip daddr 10.99.2.2 drop; }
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

run_case() {  # run_case NAME RANDOM EXPECTED_PATH [cut|remap]
  local name=$1 random=$2 expected=$3 cut=${4:-}
  local seconds=5
  [[ $cut == cut ]] && seconds=9
  [[ $cut == remap ]] && seconds=7
  build "$random"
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
  if [[ $cut == cut ]]; then
    cut_direct &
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
  for space in inet relay nata natb dja djb; do ip netns del "$(ns $space)"; done

  local last_a last_b
  last_a=$(grep '^t=' "$work/a.out" | tail -1)
  last_b=$(grep '^t=' "$work/b.out" | tail -1)
  echo "$name: A: $last_a"
  echo "$name: B: $last_b"
  local ok=1
  [[ $last_a == *"path=$expected "* && $last_b == *"path=$expected "* ]] || ok=0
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
  if [[ $cut == cut ]]; then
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
run_case "new public address for A" "" direct remap || status=1
run_case "random port NAT on one side" random relay || status=1
exit $status
