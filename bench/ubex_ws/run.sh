#!/usr/bin/env bash
# Ubex over websockets on loopback, measured beside iperf3 in the same run.
#   bench/ubex_ws/run.sh [BUILD_DIR] [SIZE_BYTES] [ROUNDS]
# Puts and gets of SIZE bytes (default 4 GiB), ROUNDS of each (default 3,
# medians reported; each run's figures go to standard error), no cipher, no cap, a
# storage that keeps nothing at both ends: goodput, ratio to iperf3 TCP
# single stream over the same bytes, CPU seconds per GB at each end (user +
# system of each process) and the peak resident memory of each process,
# which holds one session.
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-4294967296}
ROUNDS=${3:-3}
BIN=$BUILD/bench/ubex_ws/bench_ubex_ws
[ -x "$BIN" ] || { echo "missing $BIN: build the target bench_ubex_ws first" >&2; exit 1; }
command -v iperf3 >/dev/null || { echo "iperf3 is not installed (scripts/deps.sh)" >&2; exit 1; }
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# run_one OP: prints "mbit srv_cpu cli_cpu srv_rss_kib cli_rss_kib"
run_one() {
  local op=$1 p
  p=$(port)
  /usr/bin/time -f "%U %S %M" -o "$WORK/srv.time" "$BIN" server "$p" "$SIZE" >"$WORK/srv.out" 2>"$WORK/srv.err" &
  local spid=$!
  PIDS+=("$spid")
  for _ in $(seq 50); do grep -q listening "$WORK/srv.out" 2>/dev/null && break; sleep 0.1; done
  local line
  line=$(/usr/bin/time -f "%U %S %M" -o "$WORK/cli.time" "$BIN" "$op" "$p" "$SIZE" 2>"$WORK/cli.err") ||
    { echo "$op failed: $(cat "$WORK/cli.err")" >&2; kill "$spid"; return 1; }
  wait "$spid" || true
  local mbit
  mbit=$(sed -n 's/.* mbit=\([0-9.]*\).*/\1/p' <<<"$line")
  read -r su ss sm <"$WORK/srv.time"
  read -r cu cs cm <"$WORK/cli.time"
  echo "$mbit $(python3 -c "print($su+$ss)") $(python3 -c "print($cu+$cs)") $sm $cm"
}

tcp_mbit() {
  local p; p=$(port)
  iperf3 -s -1 -p "$p" >/dev/null 2>&1 &
  PIDS+=("$!")
  sleep 0.5
  iperf3 -c 127.0.0.1 -p "$p" -n "$SIZE" -J | python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'
}

GB=$(python3 -c "print($SIZE/1e9)")
echo "Ubex over websockets, loopback, $SIZE bytes per transfer, medians of $ROUNDS runs; $(nproc) cores; $(uname -r)"
echo
# Each run measures iperf3 right before the transfer it is compared with.
declare -A RUNS
for r in $(seq "$ROUNDS"); do
  for op in put get; do
    tcp=$(tcp_mbit)
    res=$(run_one "$op")
    echo "run $r $op: ubex_mbit srv_cpu cli_cpu srv_rss cli_rss = $res, tcp_mbit = $tcp" >&2
    RUNS[$op]+="$res $tcp;"
  done
done
printf '| case | Ubex Mbit/s | iperf3 TCP Mbit/s | ratio | CPU s/GB server | CPU s/GB client | peak RSS server MiB | peak RSS client MiB |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for op in put get; do
  python3 - "$op" "$GB" "${RUNS[$op]}" <<'PY'
import statistics, sys
name, gb, runs = sys.argv[1], float(sys.argv[2]), sys.argv[3]
rows = [list(map(float, r.split())) for r in runs.split(';') if r.strip()]
med = lambda i: statistics.median(r[i] for r in rows)
ratio = statistics.median(r[0] / r[5] for r in rows)
print(f"| {name} | {med(0):.0f} | {med(5):.0f} | {ratio:.2f} | {med(1)/gb:.2f} | {med(2)/gb:.2f} | {med(3)/1024:.0f} | {med(4)/1024:.0f} |")
PY
done
