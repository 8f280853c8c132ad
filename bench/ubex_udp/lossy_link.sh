#!/usr/bin/env bash
# Ubex over UDP across a long, lossy link, beside iperf3 TCP CUBIC and BBR
# over the same link in the same run (benchmark 2, see bench/README.md). Needs root, vde2 and
# vde-wirefilter; everything runs in two network namespaces of this machine.
#   bench/ubex_udp/lossy_link.sh [BUILD_DIR] [SIZE_BYTES] [ROUNDS] [TCP_SECONDS]
# Each direction has a link of its own (a tap pair, two hub switches and one
# wirefilter, used one way only), so acks never queue behind data: the
# client reaches the server's address 10.78.1.2 over link 1, and the server
# answers over link 2 (a host route with that source address). Both links
# cap at 100 Mbit/s and add half the round trip and the loss of each row.
# Rows are the medians of ROUNDS rounds (default 3); ROWS="RTT LOSS;..."
# picks other rows; QUEUE_BYTES sets each link's queue ahead of the cap
# (default 4 MB; 250000 is 20 ms at the cap). wirefilter counts the packets
# still in its delay line against its buffer too, so each link's buffer is
# the queue plus what the cap puts into the one-way delay.
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-150000000}
ROUNDS=${3:-3}
TCP_SECONDS=${4:-10}
TOOLS=$(cd "$BUILD/ubex" && pwd)
for t in ubexd ubexcp; do [ -x "$TOOLS/$t" ] || { echo "missing $TOOLS/$t" >&2; exit 1; }; done
for t in vde_switch wirefilter iperf3; do command -v $t >/dev/null || { echo "missing $t (scripts/deps.sh)" >&2; exit 1; }; done
[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 1; }

NSC=ubxlink-c$$
NSS=ubxlink-s$$
DIR=$(mktemp -d /tmp/ubex-link.XXXXXX)
CAP_BITS=100000000
CAP_BYTES=$((CAP_BITS / 8))
QUEUE_BYTES=${QUEUE_BYTES:-4000000}

teardown() {
  for f in "$DIR"/*.pid; do [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true; done
  sleep 0.2
  ip netns del "$NSC" 2>/dev/null || true
  ip netns del "$NSS" 2>/dev/null || true
  rm -rf "$DIR"/*.pid "$DIR"/sw*
}
trap 'teardown; rm -rf "$DIR"' EXIT

mac() { ip -n "$1" -br link show "$2" | awk '{print $3}'; }

# link N ONE_WAY_DELAY_MS LOSS_PERCENT: tapcN (client) -- wirefilter -- tapsN (server)
link() {
  local n=$1 delay=$2 loss=$3
  ip -n "$NSC" tuntap add dev "tapc$n" mode tap
  ip -n "$NSS" tuntap add dev "taps$n" mode tap
  ip -n "$NSC" addr add "10.78.$n.1/24" dev "tapc$n"
  ip -n "$NSS" addr add "10.78.$n.2/24" dev "taps$n"
  ip -n "$NSC" link set "tapc$n" up
  ip -n "$NSS" link set "taps$n" up
  ip netns exec "$NSC" vde_switch --daemon --hub --tap "tapc$n" --sock "$DIR/swc$n" --pidfile "$DIR/swc$n.pid" \
    </dev/null >"$DIR/swc$n.log" 2>&1
  ip netns exec "$NSS" vde_switch --daemon --hub --tap "taps$n" --sock "$DIR/sws$n" --pidfile "$DIR/sws$n.pid" \
    </dev/null >"$DIR/sws$n.log" 2>&1
  for _ in $(seq 50); do [ -e "$DIR/swc$n/ctl" ] && [ -e "$DIR/sws$n/ctl" ] && break; sleep 0.1; done
  local args=(-v "$DIR/swc$n:$DIR/sws$n" -b "$CAP_BYTES" -c "$((QUEUE_BYTES + CAP_BYTES * delay / 1000))")
  [ "$delay" != 0 ] && args+=(-d "$delay")
  [ "$loss" != 0 ] && args+=(-l "$loss")
  wirefilter "${args[@]}" --daemon --pidfile "$DIR/wf$n.pid" </dev/null >"$DIR/wf$n.log" 2>&1
}

# setup ONE_WAY_DELAY_MS LOSS_PERCENT
setup() {
  teardown
  ip netns add "$NSC"
  ip netns add "$NSS"
  for ns in "$NSC" "$NSS"; do
    ip -n "$ns" link set lo up
    ip netns exec "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  done
  link 1 "$1" "$2"
  link 2 "$1" "$2"
  for ns in "$NSC" "$NSS"; do
    for d in $(ip -n "$ns" -br link | awk '/^tap/{print $1}'); do
      ip netns exec "$ns" sysctl -qw "net.ipv4.conf.$d.rp_filter=0"
    done
  done
  # Client to 10.78.1.2 over link 1; server to 10.78.1.1 over link 2, from
  # the address the client talks to. Static neighbours: no ARP on the links.
  ip -n "$NSC" neigh replace 10.78.1.2 lladdr "$(mac "$NSS" taps1)" dev tapc1 nud permanent
  ip -n "$NSS" route replace 10.78.1.1/32 dev taps2 src 10.78.1.2
  ip -n "$NSS" neigh replace 10.78.1.1 lladdr "$(mac "$NSC" tapc2)" dev taps2 nud permanent
  sleep 0.5
}

tcp_mbit() {
  local cc=$1
  ip netns exec "$NSS" iperf3 -s -1 -p 5201 >/dev/null 2>&1 &
  local sp=$!
  sleep 0.5
  timeout $((TCP_SECONDS + 30)) ip netns exec "$NSC" iperf3 -c 10.78.1.2 -p 5201 -C "$cc" -t "$TCP_SECONDS" -J 2>/dev/null |
    python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))' || echo 0
  kill "$sp" 2>/dev/null || true
  wait "$sp" 2>/dev/null || true
}

# ubex_run OP: prints "mbit traffic"
ubex_run() {
  ip netns exec "$NSS" "$TOOLS/ubexd" 40000 -z "$SIZE" -n 1 >"$DIR/ubexd.out" 2>/dev/null &
  local sp=$!
  sleep 0.3
  local line
  line=$(timeout 300 ip netns exec "$NSC" "$TOOLS/ubexcp" "$1" 10.78.1.2 40000 seg-link -z "$SIZE" -m 1500 2>/dev/null) || true
  kill "$sp" 2>/dev/null || true
  wait "$sp" 2>/dev/null || true
  local mbit traffic
  mbit=$(sed -n 's/.* mbit=\([0-9.]*\).*/\1/p' <<<"$line")
  traffic=$(sed -n 's/.* traffic=\([0-9]*\).*/\1/p' <<<"$line")
  echo "${mbit:-0} ${traffic:-0}"
}

echo "Ubex over UDP across two network namespaces, one vde link (hub switches + wirefilter) per direction,"
echo "cap 100 Mbit/s each way; put and get of $SIZE bytes (dummy storage, block size 1316), iperf3 TCP"
echo "CUBIC and BBR for ${TCP_SECONDS} s each; queue $QUEUE_BYTES bytes per link beyond the delay line; medians of $ROUNDS rounds; $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| RTT ms | loss % | put Mbit/s | get Mbit/s | goal 0.95 x cap x (1 - loss) | traffic/file put, get | target 1.02 / (1 - loss) | TCP CUBIC Mbit/s | TCP BBR Mbit/s | put / BBR |"
echo "|---|---|---|---|---|---|---|---|---|---|"
# ROWS: "RTT LOSS" pairs separated by ";" (default the four rows below).
IFS=';' read -r -a ROW_LIST <<<"${ROWS:-0 0;50 0.1;100 1;200 1}"
for row in "${ROW_LIST[@]}"; do
  read -r rtt loss <<<"$row"
  setup $((rtt / 2)) "$loss"
  res=()
  for _ in $(seq "$ROUNDS"); do
    read -r pm pt <<<"$(ubex_run put)"
    read -r gm gt <<<"$(ubex_run get)"
    cu=$(tcp_mbit cubic)
    bb=$(tcp_mbit bbr)
    res+=("$pm $pt $gm $gt $cu $bb")
  done
  python3 - "$rtt" "$loss" "$SIZE" "$CAP_BITS" "${res[@]}" <<'EOF'
import statistics, sys
rtt, loss, size, cap = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
rows = [list(map(float, r.split())) for r in sys.argv[5:]]
med = [statistics.median(c) for c in zip(*rows)]
pm, pt, gm, gt, cu, bb = med
goal = 0.95 * cap / 1e6 * (1 - loss / 100)
wire = 1.02 / (1 - loss / 100)
ratio = pm / bb if bb > 0 else float("inf")
print(f"| {rtt} | {loss:g} | {pm:.1f} | {gm:.1f} | {goal:.1f} | {pt/size:.3f}, {gt/size:.3f} | {wire:.3f} | {cu:.1f} | {bb:.1f} | {ratio:.2f} |")
EOF
done
