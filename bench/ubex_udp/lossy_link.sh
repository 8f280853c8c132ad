#!/usr/bin/env bash
# Ubex over UDP across a long, lossy link, beside iperf3 TCP over the same
# link in the same run (benchmark 2). Needs root, vde2 and vde-wirefilter.
#   bench/ubex_udp/lossy_link.sh [BUILD_DIR] [SIZE_BYTES]
# Two network namespaces, each with one tap device, joined by a vde_switch
# (client side) and a wirefilter (server side) that caps the link at
# 100 Mbit/s and adds the delay (half the round trip each way) and the loss
# (both directions) of each row.
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-300000000}
TOOLS=$(cd "$BUILD/ubex" && pwd)
for t in ubexd ubexcp; do [ -x "$TOOLS/$t" ] || { echo "missing $TOOLS/$t" >&2; exit 1; }; done
for t in vde_switch wirefilter iperf3; do command -v $t >/dev/null || { echo "missing $t (scripts/deps.sh)" >&2; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }

NSC=ubxbench-c$$
NSS=ubxbench-s$$
DIR=$(mktemp -d /tmp/ubex-link.XXXXXX)
CAP_BITS=100000000
CAP_BYTES=$((CAP_BITS / 8))

teardown() {
  for f in "$DIR"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  sleep 0.2
  ip netns del "$NSC" 2>/dev/null || true
  ip netns del "$NSS" 2>/dev/null || true
  rm -f "$DIR"/*.pid
}
trap 'teardown; rm -rf "$DIR"' EXIT

# setup ONE_WAY_DELAY_MS LOSS_PERCENT
setup() {
  teardown
  ip netns add "$NSC"
  ip netns add "$NSS"
  ip -n "$NSC" link set lo up
  ip -n "$NSS" link set lo up
  ip -n "$NSC" tuntap add dev tapc mode tap
  ip -n "$NSS" tuntap add dev taps mode tap
  ip -n "$NSC" addr add 10.77.0.1/24 dev tapc
  ip -n "$NSS" addr add 10.77.0.2/24 dev taps
  ip -n "$NSC" link set tapc up
  ip -n "$NSS" link set taps up
  rm -rf "$DIR/sw"
  ip netns exec "$NSC" vde_switch --daemon --hub --tap tapc --sock "$DIR/sw" --pidfile "$DIR/sw.pid" \
    </dev/null >"$DIR/sw.log" 2>&1
  for _ in $(seq 50); do [ -e "$DIR/sw/ctl" ] && break; sleep 0.1; done
  local args=(-v "$DIR/sw:tap://taps" -b "$CAP_BYTES" -c 4000000)
  [ "$1" != 0 ] && args+=(-d "$1")
  [ "$2" != 0 ] && args+=(-l "$2")
  ip netns exec "$NSS" wirefilter "${args[@]}" --daemon --pidfile "$DIR/wf.pid" </dev/null >"$DIR/wf.log" 2>&1
  # Static neighbours: no ARP through the impaired link.
  local mc ms
  mc=$(ip -n "$NSC" -br link show tapc | awk '{print $3}')
  ms=$(ip -n "$NSS" -br link show taps | awk '{print $3}')
  ip -n "$NSC" neigh replace 10.77.0.2 lladdr "$ms" dev tapc nud permanent
  ip -n "$NSS" neigh replace 10.77.0.1 lladdr "$mc" dev taps nud permanent
  sleep 0.5
}

tcp_mbit() {
  ip netns exec "$NSS" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  local sp=$!
  sleep 0.5
  ip netns exec "$NSC" iperf3 -c 10.77.0.2 -p 5201 -t 20 -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))' || echo 0
  wait "$sp" 2>/dev/null || true
}

ubex_mbit() {
  ip netns exec "$NSS" "$TOOLS/ubexd" 40000 -z "$SIZE" -n 1 >"$DIR/ubexd.out" 2>/dev/null &
  local sp=$!
  sleep 0.3
  local line
  line=$(ip netns exec "$NSC" "$TOOLS/ubexcp" put 10.77.0.2 40000 seg-link -z "$SIZE" -m 1500 2>/dev/null) || true
  wait "$sp" 2>/dev/null || true
  local mbit traffic
  mbit=$(sed -n 's/.* mbit=\([0-9.]*\).*/\1/p' <<<"$line")
  traffic=$(sed -n 's/.* traffic=\([0-9]*\).*/\1/p' <<<"$line")
  echo "${mbit:-0} ${traffic:-0}"
}

echo "Ubex over UDP across two network namespaces, vde_switch + wirefilter, cap 100 Mbit/s;" \
  "put of $SIZE bytes (dummy storage, block size 1316) and iperf3 TCP (20 s)"
echo "| RTT ms | loss % | Ubex Mbit/s | Ubex / cap | target 0.9 x (1 - loss) | traffic/file | TCP Mbit/s | Ubex / TCP |"
echo "|---|---|---|---|---|---|---|---|"
for row in "0 0" "50 0.1" "100 1" "200 1"; do
  read -r rtt loss <<<"$row"
  setup $((rtt / 2)) "$loss"
  read -r ubex traffic <<<"$(ubex_mbit)"
  tcp=$(tcp_mbit)
  python3 - "$rtt" "$loss" "$ubex" "$traffic" "$tcp" "$SIZE" "$CAP_BITS" <<'EOF'
import sys
rtt, loss, ubex, traffic, tcp, size, cap = sys.argv[1:]
loss, ubex, traffic, tcp, size, cap = float(loss), float(ubex), float(traffic), float(tcp), float(size), float(cap)
frac = ubex * 1e6 / cap
target = 0.9 * (1 - loss / 100)
ratio = ubex / tcp if tcp > 0 else float("inf")
print(f"| {rtt} | {loss:g} | {ubex:.1f} | {frac:.3f} | {target:.3f} | {traffic/size:.3f} | {tcp:.1f} | {ratio:.2f} |")
EOF
done
