#!/usr/bin/env bash
# Ubex over UDP on loopback, measured beside iperf3 TCP in the same run.
#   bench/ubex_udp/run.sh [BUILD_DIR] [SMALL_BYTES] [LARGE_BYTES] [ROUNDS]
# 1. Steady state: each round makes a put and a get of SMALL (default 2 GiB)
#    and of LARGE (default 8 GiB) bytes with dummy storage at both ends, no
#    cipher, no cap, and an iperf3 TCP single stream of LARGE bytes. The
#    steady rate is (LARGE - SMALL) / (time of LARGE - time of SMALL): the
#    estimator's ramp, the handshake and the end cost the same in both and
#    drop out; the ramp is reported apart as the time the large transfer
#    lost against the steady rate. CPU is user + system time of each process
#    in the large transfer, as cores per 10 Gbit/s of goodput. Traffic is
#    payload bytes sent (repeats included) over the file's bytes. Every
#    figure is the median of ROUNDS rounds (default 3).
# 3. Pacing accuracy: puts capped at 10, 100, 1000 and 2000 Mbit/s, the
#    steady rate from a 4 s and a 12 s put at each cap, against the cap.
set -euo pipefail
BUILD=${1:-build}
SMALL=${2:-2147483648}
LARGE=${3:-8589934592}
ROUNDS=${4:-3}
TOOLS=$BUILD/ubex
for t in ubexd ubexcp; do
  [ -x "$TOOLS/$t" ] || { echo "missing $TOOLS/$t: build the targets ubexd and ubexcp first" >&2; exit 1; }
done
command -v iperf3 >/dev/null || { echo "iperf3 is not installed (scripts/deps.sh)" >&2; exit 1; }
WORK=$(mktemp -d /tmp/ubex-bench.XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Largest block size (transport unit option), start at the highest rate
# option 1 takes; the receiver's estimator then sets the pace.
OPTS=(-m 1500 -s 2147483647)

# run_one OP BYTES [CLIENT_ARGS...]: prints "seconds srv_cpu cli_cpu traffic"
run_one() {
  local op=$1 bytes=$2; shift 2
  local p; p=$(port)
  /usr/bin/time -f "%U %S" -o "$WORK/srv.time" timeout 600 "$TOOLS/ubexd" "$p" -n 1 -z "$bytes" >"$WORK/srv.out" 2>/dev/null &
  local spid=$!
  PIDS+=("$spid")
  for _ in $(seq 50); do grep -q listening "$WORK/srv.out" 2>/dev/null && break; sleep 0.1; done
  local line
  line=$(/usr/bin/time -f "%U %S" -o "$WORK/cli.time" timeout 600 "$TOOLS/ubexcp" "$op" 127.0.0.1 "$p" seg-bench \
    "${OPTS[@]}" -z "$bytes" "$@" 2>/dev/null) || { echo "ubexcp $op failed: $line" >&2; kill "$spid"; return 1; }
  wait "$spid" || true
  local secs traffic
  secs=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$line")
  traffic=$(sed -n 's/.* traffic=\([0-9]*\).*/\1/p' <<<"$line")
  echo "$secs $(awk '{print $1+$2}' "$WORK/srv.time") $(awk '{print $1+$2}' "$WORK/cli.time") $traffic"
}

tcp_mbit() {
  local p; p=$(port)
  iperf3 -s -1 -p "$p" >/dev/null 2>&1 &
  PIDS+=("$!")
  sleep 0.5
  iperf3 -c 127.0.0.1 -p "$p" -n "$1" -J | python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'
}

echo "Ubex over UDP, loopback, dummy storage; $SMALL and $LARGE bytes; medians of $ROUNDS rounds;" \
  "$(nproc) cores; $(uname -r); load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "Benchmark 1: steady state after the ramp, against iperf3 TCP single stream (same rounds)"
for op in put get; do
  : >"$WORK/$op.rows"
done
: >"$WORK/tcp.rows"
for _ in $(seq "$ROUNDS"); do
  echo "$(tcp_mbit "$LARGE")" >>"$WORK/tcp.rows"
  for op in put get; do
    echo "$(run_one "$op" "$SMALL") $(run_one "$op" "$LARGE")" >>"$WORK/$op.rows"
  done
done
printf '| case | steady Mbit/s | TCP Mbit/s | steady / TCP | whole large transfer Mbit/s | ramp s lost | traffic/file | cores per 10 Gbit/s server | cores per 10 Gbit/s client |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for op in put get; do
  python3 - "$op" "$SMALL" "$LARGE" "$WORK/$op.rows" "$WORK/tcp.rows" <<'EOF'
import statistics, sys
op, small, large = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
rows = [list(map(float, l.split())) for l in open(sys.argv[4]) if l.strip()]
tcp = statistics.median(float(l) for l in open(sys.argv[5]) if l.strip())
steady, whole, ramp, traffic, scores, ccores = [], [], [], [], [], []
for t1, _, _, _, t2, s2, c2, tr2 in rows:
    rate = (large - small) / (t2 - t1) if t2 > t1 else float("nan")
    steady.append(rate * 8 / 1e6)
    whole.append(large * 8 / 1e6 / t2)
    ramp.append(t2 - large / rate)
    traffic.append(tr2 / large)
    gbit = large * 8 / 1e9 / t2  # goodput of the large transfer
    scores.append(s2 / t2 / (gbit / 10))
    ccores.append(c2 / t2 / (gbit / 10))
m = statistics.median
print(f"| {op} | {m(steady):.0f} | {tcp:.0f} | {m(steady)/tcp:.2f} | {m(whole):.0f} | {m(ramp):.2f} | {m(traffic):.3f} | {m(scores):.2f} | {m(ccores):.2f} |")
print(f"  ({op} rounds, steady Mbit/s: {', '.join(f'{x:.0f}' for x in steady)})", file=sys.stderr)
EOF
done

echo
echo "Benchmark 3: pacing accuracy (put, dummy storage, cap = option 0; steady rate from 4 s and 12 s puts)"
printf '| cap Mbit/s | achieved Mbit/s, steady | achieved/asked | whole 12 s put Mbit/s |\n'
printf '|---|---|---|---|\n'
OPTS=(-m 1500)  # the cap sets the starting rate too
for cap in 10 100 1000 2000; do  # option 0 is a 32-bit bit rate
  small=$((cap * 1000000 / 8 * 4))
  large=$((cap * 1000000 / 8 * 12))
  read -r t1 _ _ _ <<<"$(run_one put "$small" -r $((cap * 1000000)))"
  read -r t2 _ _ _ <<<"$(run_one put "$large" -r $((cap * 1000000)))"
  python3 -c "m = ($large - $small) * 8 / 1e6 / ($t2 - $t1); w = $large * 8 / 1e6 / $t2; print(f'| $cap | {m:.1f} | {m / $cap:.3f} | {w:.1f} |')"
done
