#!/usr/bin/env bash
# Ubex over UDP on loopback, measured beside iperf3 in the same run.
#   bench/ubex_udp/run.sh [BUILD_DIR] [SIZE_BYTES]
# 1. One put and one get of SIZE bytes (default 4 GiB), no cipher, no cap,
#    with dummy storage at both ends and with real files on /dev/shm:
#    goodput, ratio to iperf3 TCP single stream, CPU seconds per GB at each
#    end (user + system, from the processes' own accounting).
# 3. Pacing accuracy: puts capped at 10, 100 and 1000 Mbit/s, achieved/asked.
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-4294967296}
TOOLS=$BUILD/ubex
for t in ubexd ubexcp; do
  [ -x "$TOOLS/$t" ] || { echo "missing $TOOLS/$t: build the targets ubexd and ubexcp first" >&2; exit 1; }
done
command -v iperf3 >/dev/null || { echo "iperf3 is not installed (scripts/deps.sh)" >&2; exit 1; }
WORK=$(mktemp -d /dev/shm/ubex-bench.XXXXXX)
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

# run_one OP SERVER_ARGS... -- CLIENT_ARGS...: prints "mbit srv_cpu cli_cpu traffic"
run_one() {
  local op=$1; shift
  local sargs=() cargs=()
  while [ "$1" != "--" ]; do sargs+=("$1"); shift; done
  shift
  cargs=("$@")
  local p; p=$(port)
  /usr/bin/time -f "%U %S" -o "$WORK/srv.time" "$TOOLS/ubexd" "$p" -n 1 "${sargs[@]}" >"$WORK/srv.out" 2>/dev/null &
  local spid=$!
  PIDS+=("$spid")
  for _ in $(seq 50); do grep -q listening "$WORK/srv.out" 2>/dev/null && break; sleep 0.1; done
  local line
  line=$(/usr/bin/time -f "%U %S" -o "$WORK/cli.time" "$TOOLS/ubexcp" "$op" 127.0.0.1 "$p" seg-bench \
    "${OPTS[@]}" "${cargs[@]}" 2>/dev/null) || { echo "ubexcp $op failed: $line" >&2; kill "$spid"; return 1; }
  wait "$spid" || true
  local mbit traffic
  mbit=$(sed -n 's/.* mbit=\([0-9.]*\).*/\1/p' <<<"$line")
  traffic=$(sed -n 's/.* traffic=\([0-9]*\).*/\1/p' <<<"$line")
  local scpu ccpu
  scpu=$(awk '{print $1+$2}' "$WORK/srv.time")
  ccpu=$(awk '{print $1+$2}' "$WORK/cli.time")
  echo "$mbit $scpu $ccpu $traffic"
}

tcp_mbit() {
  local p; p=$(port)
  iperf3 -s -1 -p "$p" >/dev/null 2>&1 &
  PIDS+=("$!")
  sleep 0.5
  iperf3 -c 127.0.0.1 -p "$p" -n "$SIZE" -J | python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'
}

GB=$(python3 -c "print($SIZE/1e9)")
echo "Ubex over UDP, loopback, $SIZE bytes per transfer; $(nproc) cores; $(uname -r)"
echo
echo "Benchmark 1: goodput against iperf3 TCP single stream (same run)"
printf '| case | Ubex Mbit/s | iperf3 TCP Mbit/s | ratio | traffic/file | CPU s/GB server | CPU s/GB client |\n'
printf '|---|---|---|---|---|---|---|\n'
row() {
  local name=$1 res=$2 tcp=$3
  read -r mbit scpu ccpu traffic <<<"$res"
  python3 - "$name" "$mbit" "$tcp" "$traffic" "$scpu" "$ccpu" "$SIZE" "$GB" <<'EOF'
import sys
name, mbit, tcp, traffic, scpu, ccpu, size, gb = sys.argv[1:]
mbit, tcp, traffic, scpu, ccpu, size, gb = map(float, (mbit, tcp, traffic, scpu, ccpu, size, gb))
print(f"| {name} | {mbit:.0f} | {tcp:.0f} | {mbit/tcp:.2f} | {traffic/size:.3f} | {scpu/gb:.2f} | {ccpu/gb:.2f} |")
EOF
}
mkdir -p "$WORK/srv" "$WORK/cli" "$WORK/get"
TCP=$(tcp_mbit)
row "put, dummy storage" "$(run_one put -z "$SIZE" -- -z "$SIZE")" "$TCP"
row "get, dummy storage" "$(run_one get -z "$SIZE" -- -z "$SIZE")" "$TCP"
# The server preallocates an uploaded file while it answers the handshake,
# and the client waits four seconds for that answer: on a busy machine 4 GiB
# of tmpfs take longer, so the upload of a real file is 2 GiB at most.
PUT_SIZE=$(( SIZE < 2147483648 ? SIZE : 2147483648 ))
head -c "$PUT_SIZE" /dev/urandom >"$WORK/cli/seg-bench"
TCP=$(tcp_mbit)
SIZE_ALL=$SIZE
SIZE=$PUT_SIZE GB=$(python3 -c "print($PUT_SIZE/1e9)")
row "put, files on /dev/shm ($PUT_SIZE bytes)" "$(run_one put -d "$WORK/srv" -- -d "$WORK/cli")" "$TCP"
SIZE=$SIZE_ALL GB=$(python3 -c "print($SIZE_ALL/1e9)")
rm -f "$WORK/cli/seg-bench" "$WORK/srv/seg-bench"
head -c "$SIZE" /dev/urandom >"$WORK/srv/seg-bench"
row "get, files on /dev/shm" "$(run_one get -d "$WORK/srv" -- -d "$WORK/get")" "$TCP"
cmp -s "$WORK/srv/seg-bench" "$WORK/get/seg-bench" || echo "(the file got back differs!)"
rm -rf "$WORK/srv" "$WORK/get"

echo
echo "Benchmark 3: pacing accuracy (put, dummy storage, cap = option 0)"
printf '| cap Mbit/s | bytes | achieved Mbit/s | achieved/asked |\n'
printf '|---|---|---|---|\n'
OPTS=(-m 1500)  # the cap sets the starting rate too
for cap in 10 100 1000; do
  bytes=$((cap * 1000000 * 8 / 8))   # about 8 s at the cap
  res=$(run_one put -z "$bytes" -- -z "$bytes" -r $((cap * 1000000)))
  read -r mbit _ _ _ <<<"$res"
  python3 -c "print(f'| $cap | $bytes | {float($mbit):.1f} | {float($mbit)/$cap:.3f} |')"
done
