#!/usr/bin/env bash
# The direct path against the relay inside network namespaces: the direct-path test's network
# (two DJs behind NAT home routers, an internet router, a relay), with the relay's link delaying
# each direction by DELAY_MS (the detour to a distant relay). For the relay path (forced) and then
# the direct path, prints the delay A -> B on the path in use (A's session figure: half the ping
# round trip through the relay, or half the probe round trip on the direct path) and the bytes the
# relay received and sent on its port (nftables counters in its namespace, UDP payload), scaled to
# a room-minute. Needs root, iproute2, nftables; exit 77 where they are missing.
#
#   direct_path_netns_bench.sh RELAY_BINARY PEER_BINARY [DELAY_MS] [SECONDS]
set -euo pipefail
relay_bin=$1
peer_bin=$2
delay_ms=${3:-30}
seconds=${4:-20}
settle=5
source "$(dirname "$0")/../src/tests/netns/home_routers.sh"
netns_prepare
head -c 48 /dev/urandom | base64 -w0 >"$work/control.key"

# "PACKETS BYTES" of a named counter in the relay's namespace.
counter() {
  ip netns exec "$(ns relay)" nft list counter inet tally "$1" |
    sed -n 's/.*packets \([0-9]*\) bytes \([0-9]*\).*/\1 \2/p'
}

# Sets path, one_way and per_minute for one mode.
run_mode() {
  local force=$1
  netns_build "" "$delay_ms"
  ip netns exec "$(ns relay)" nft -f - <<NFT
table inet tally {
  counter from_djs {}
  counter to_djs {}
  chain in { type filter hook input priority 0; udp dport 40000 counter name "from_djs"; }
  chain send { type filter hook output priority 0; udp sport 40000 counter name "to_djs"; }
}
NFT
  ip netns exec "$(ns relay)" "$relay_bin" --listen 0.0.0.0:40000 \
    --control-key-file "$work/control.key" >"$work/relay.out" 2>&1 &
  local relay_pid=$!
  sleep 0.3
  ip netns exec "$(ns relay)" "$peer_bin" --relay 127.0.0.1:40000 --room 4242 --open-room \
    --control-key-file "$work/control.key"
  local total=$((settle + seconds + 1))
  local -a options=(--relay 10.99.0.2:40000 --room 4242 --control-key-file "$work/control.key"
                    --seconds "$total")
  [[ $force == relay ]] && options+=(--force-relay)
  ip netns exec "$(ns djb)" "$peer_bin" "${options[@]}" >"$work/b.out" 2>&1 &
  local b_pid=$!
  ip netns exec "$(ns dja)" "$peer_bin" "${options[@]}" >"$work/a.out" 2>&1 &
  local a_pid=$!
  sleep "$settle"
  ip netns exec "$(ns relay)" nft reset counters table inet tally >/dev/null
  sleep "$seconds"
  local into out
  into=$(counter from_djs)
  out=$(counter to_djs)
  wait "$a_pid" "$b_pid"
  kill -INT "$relay_pid"
  wait "$relay_pid" || true
  netns_teardown
  # The measuring window's lines of A: the path at its end, the mean of the round trips.
  local from=$((settle * 1000)) to=$(((settle + seconds) * 1000))
  path=$(grep "^t=$to " "$work/a.out" | sed 's/.* path=\([a-z]*\).*/\1/')
  one_way=$(awk -F'[ =]' -v from="$from" -v to="$to" \
    '/^t=/ && $2 > from && $2 <= to { sum += $NF; n++ } END { if (n) printf "%.2f", sum / n / 2 }' \
    "$work/a.out")
  # UDP payload, as the relay's own counting: the IP and UDP headers (28 bytes) left out.
  per_minute=$(awk -v i="$into" -v o="$out" -v s="$seconds" 'BEGIN {
    split(i, a, " "); split(o, b, " ");
    printf "%.0f", (a[2] - 28 * a[1] + b[2] - 28 * b[1]) * 60 / s }')
}

echo "relay link delay $delay_ms ms each way, $seconds s measured per mode, in network namespaces"
printf '| %-12s | %-6s | %-16s | %-27s |\n' mode path "delay A -> B ms" "relay bytes per room-minute"
for force in relay auto; do
  run_mode "$force"
  printf '| %-12s | %-6s | %16s | %27s |\n' \
    "$([[ $force == relay ]] && echo "relay forced" || echo automatic)" "$path" "$one_way" \
    "$per_minute"
done
