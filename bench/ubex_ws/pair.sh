#!/usr/bin/env bash
# Two builds of the websocket benchmark side by side on loopback, beside
# iperf3 in the same rounds, so that a shared machine's load moves both alike.
#   bench/ubex_ws/pair.sh BEFORE_BUILD NOW_BUILD [SIZE_BYTES] [ROUNDS] [put|get]
# Each round: iperf3, a transfer with each build, iperf3 again; each build's
# rate is given against the mean of the two iperf3 figures.
set -euo pipefail
BEFORE=$1
NOW=$2
SIZE=${3:-4294967296}
ROUNDS=${4:-5}
OP=${5:-get}
for b in "$BEFORE" "$NOW"; do
  [ -x "$b/bench/ubex_ws/bench_ubex_ws" ] || { echo "missing $b/bench/ubex_ws/bench_ubex_ws" >&2; exit 1; }
done
command -v iperf3 >/dev/null || { echo "iperf3 is not installed (scripts/deps.sh)" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
one() {
  local bin=$1/bench/ubex_ws/bench_ubex_ws p sp
  p=$(port)
  "$bin" server "$p" "$SIZE" >"$WORK/srv.out" 2>&1 &
  sp=$!
  for _ in $(seq 50); do grep -q listening "$WORK/srv.out" && break; sleep 0.1; done
  "$bin" "$OP" "$p" "$SIZE" | sed -n 's/.* mbit=\([0-9.]*\).*/\1/p'
  wait "$sp" || true
}
tcp() {
  local p; p=$(port)
  iperf3 -s -1 -p "$p" >/dev/null 2>&1 &
  sleep 0.4
  iperf3 -c 127.0.0.1 -p "$p" -n "$SIZE" -J |
    python3 -c 'import json,sys; print("%.0f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'
}
echo "websocket $OP, $SIZE bytes, $ROUNDS rounds; load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq "$ROUNDS"); do
  t1=$(tcp); b=$(one "$BEFORE"); a=$(one "$NOW"); t2=$(tcp)
  python3 -c "m=($t1+$t2)/2; print(f'round $r load $(cut -d' ' -f1 /proc/loadavg): tcp $t1 $t2, before $b ({$b/m:.3f}), now $a ({$a/m:.3f})')"
done
