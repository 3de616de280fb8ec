# The network the direct-path tests and benchmark run on, in namespaces of their own: an internet
# router, a relay, and two DJs each behind a home router (nftables NAT that drops unsolicited
# inbound datagrams). Only addresses inside these namespaces are used. Sourced, not run:
#
#   source home_routers.sh
#   netns_prepare          # skips (exit 77, says why) without root, ip, nft or namespaces;
#                          # makes $work and removes it and every namespace on exit
#   netns_build [random] [RELAY_DELAY_MS]
#                          # "random": B's router maps each destination to a random port;
#                          # a delay: the relay's link delays each direction that long
#   netns_teardown
#
# Addresses: relay 10.99.0.2, routers' public sides 10.99.1.2 (A) and 10.99.2.2 (B), DJs
# 192.168.1.2 (A) and 192.168.2.2 (B). Run commands in a namespace with `ip netns exec "$(ns dja)"`.

netns_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tag="tv27$$"
netns_spaces=(inet relay nata natb dja djb)
wire_pids=()
ns() { echo "${tag}$1"; }
skip() { echo "SKIP: $*"; exit 77; }

netns_prepare() {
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
  trap 'netns_teardown; rm -rf "$work"' EXIT
}

netns_teardown() {
  local pid
  for pid in "${wire_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${wire_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  wire_pids=()
  local space
  for space in "${netns_spaces[@]}"; do ip netns del "$(ns "$space")" 2>/dev/null || true; done
}

link() {  # link NS_A IF_A ADDR_A NS_B IF_B ADDR_B
  ip link add "$2" netns "$(ns "$1")" type veth peer name "$5" netns "$(ns "$4")"
  ip -n "$(ns "$1")" addr add "$3" dev "$2"
  ip -n "$(ns "$4")" addr add "$6" dev "$5"
  ip -n "$(ns "$1")" link set "$2" up
  ip -n "$(ns "$4")" link set "$5" up
}

# As link, through the delaying wire: a TUN device at each end, DELAY_MS each way.
slow_link() {  # slow_link NS_A IF_A ADDR_A NS_B IF_B ADDR_B DELAY_MS
  local end
  for end in "$1 $2 $5" "$4 $5 $2"; do
    read -r space device other <<<"$end"
    ip netns exec "$(ns "$space")" python3 "$netns_dir/delay_wire.py" "$device" \
      "$work/$device.wire" "$work/$other.wire" "$7" &
    wire_pids+=($!)
  done
  local tries
  for tries in $(seq 50); do
    ip -n "$(ns "$1")" link show "$2" >/dev/null 2>&1 &&
      ip -n "$(ns "$4")" link show "$5" >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip -n "$(ns "$1")" addr add "$3" dev "$2"
  ip -n "$(ns "$4")" addr add "$6" dev "$5"
  ip -n "$(ns "$1")" link set "$2" up
  ip -n "$(ns "$4")" link set "$5" up
}

netns_build() {
  local random_b=${1:-} relay_delay=${2:-0}
  local space
  for space in "${netns_spaces[@]}"; do
    ip netns add "$(ns "$space")"
    ip -n "$(ns "$space")" link set lo up
  done
  # The internet: one router between the relay and the two home routers' public sides.
  if (( relay_delay > 0 )); then
    slow_link inet i0 10.99.0.1/24 relay r0 10.99.0.2/24 "$relay_delay"
  else
    link inet i0 10.99.0.1/24 relay r0 10.99.0.2/24
  fi
  link inet i1 10.99.1.1/24 nata wan 10.99.1.2/24
  link inet i2 10.99.2.1/24 natb wan 10.99.2.2/24
  link nata lan 192.168.1.1/24 dja eth0 192.168.1.2/24
  link natb lan 192.168.2.1/24 djb eth0 192.168.2.2/24
  ip netns exec "$(ns inet)" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$(ns relay)" route add default via 10.99.0.1
  ip -n "$(ns dja)" route add default via 192.168.1.1
  ip -n "$(ns djb)" route add default via 192.168.2.1
  local side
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
