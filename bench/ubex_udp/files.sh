#!/usr/bin/env bash
# Whole Ubex transfers between real files on tmpfs, beside iperf3 TCP in
# the same run (handshake to end, the ramp included).
#   bench/ubex_udp/files.sh [BUILD_DIR] [SIZE_BYTES] [ROUNDS] [BACKENDS] [START_BITS]
# Each round measures iperf3 TCP single stream over SIZE bytes (default
# 4 GiB), memory to memory and from the source file into a copy on the same
# tmpfs (one stream into one file, as the receivers write), then for each
# back end in BACKENDS (default "0 1": UDP and
# websocket) a put of a SIZE-byte file from one tmpfs folder to another and
# a get back, with ubexd and ubexcp: seconds from ubexcp's start to its
# result line, goodput against TCP, bytes on the wire over the file (the
# sender's count of payload bytes, repeats included: ubexcp's traffic=,
# which a get reads from the sender's packet numbering), and the CPU of
# each process (user + system) as cores per 10 Gbit/s of goodput. Every
# copy is compared with the source (outside the timing) and removed after
# the round. The UDP client starts at START_BITS (default 2147483647, the
# largest 32-bit option; a larger value goes as the 64-bit option); the
# receiver's estimator sets the pace from there. Medians of ROUNDS (default
# 3); the load average is printed with every round and in the header, and
# with each transfer the UDP datagrams dropped meanwhile at full socket
# receive queues (machine-wide RcvbufErrors, so other programs' count too).
# tmpfs holds at most the source and one copy at a time (2 x SIZE).
set -euo pipefail
BUILD=${1:-build}
SIZE=${2:-4294967296}
ROUNDS=${3:-3}
BACKENDS=${4:-0 1}
START=${5:-2147483647}
TOOLS=$BUILD/ubex
for t in ubexd ubexcp; do
  [ -x "$TOOLS/$t" ] || { echo "missing $TOOLS/$t: build the targets ubexd and ubexcp first" >&2; exit 1; }
done
command -v iperf3 >/dev/null || { echo "iperf3 is not installed (scripts/deps.sh)" >&2; exit 1; }
SHM=${SHM:-/dev/shm}
free=$(df -B1 --output=avail "$SHM" | tail -1)
[ "$free" -gt $((SIZE * 2 + (256 << 20))) ] || { echo "$SHM has $free bytes free, 2 x $SIZE needed" >&2; exit 1; }
WORK=$(mktemp -d "$SHM/ubex-files.XXXXXX")
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/a" "$WORK/b"
NAME=seg-files
head -c "$SIZE" /dev/urandom >"$WORK/a/$NAME"

port() {
  local kind=$1
  python3 -c "import socket; s=socket.socket(socket.AF_INET, socket.$kind); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"
}
load() { cut -d' ' -f1-3 /proc/loadavg; }
# Datagrams the kernel dropped at a full socket receive queue, machine-wide
# (UDP RcvbufErrors; with receive offload one count may stand for a run).
rcvbuf_errors() { awk '/^Udp:/ { if (h) { for (i = 1; i <= NF; i++) if (k[i] == "RcvbufErrors") print $i } else { h = 1; for (i = 1; i <= NF; i++) k[i] = $i } }' /proc/net/snmp; }

# run_one BACKEND OP: prints "seconds traffic srv_cpu cli_cpu"
run_one() {
  local be=$1 op=$2 p srvdir clidir
  p=$(port "$([ "$be" = 0 ] && echo SOCK_DGRAM || echo SOCK_STREAM)")
  # put: from a/ to b/ (server in b); get: the server serves a/, into b/.
  if [ "$op" = put ]; then srvdir=$WORK/b clidir=$WORK/a; else srvdir=$WORK/a clidir=$WORK/b; fi
  /usr/bin/time -f "%U %S" -o "$WORK/srv.time" timeout 900 "$TOOLS/ubexd" "$p" -d "$srvdir" -b "$be" -n 1 \
    >"$WORK/srv.out" 2>/dev/null &
  local spid=$!
  PIDS+=("$spid")
  for _ in $(seq 50); do grep -q listening "$WORK/srv.out" 2>/dev/null && break; sleep 0.1; done
  local opts=(-b "$be" -d "$clidir")
  [ "$be" = 0 ] && opts+=(-m 1500 -s "$START")
  local line
  line=$(/usr/bin/time -f "%U %S" -o "$WORK/cli.time" timeout 900 "$TOOLS/ubexcp" "$op" 127.0.0.1 "$p" "$NAME" \
    "${opts[@]}" 2>/dev/null) || { echo "ubexcp $op failed: $line" >&2; kill "$spid"; return 1; }
  wait "$spid" || true
  cmp -s "$WORK/a/$NAME" "$WORK/b/$NAME" || { echo "the copy of $op differs" >&2; return 1; }
  rm -f "$WORK/b/$NAME" "$WORK/b/.$NAME.rbm"
  local secs traffic
  secs=$(sed -n 's/.* seconds=\([0-9.]*\).*/\1/p' <<<"$line")
  traffic=$(sed -n 's/.* traffic=\([0-9]*\).*/\1/p' <<<"$line")
  echo "$secs $traffic $(awk '{print $1+$2}' "$WORK/srv.time") $(awk '{print $1+$2}' "$WORK/cli.time")"
}

# tcp_mbit [file]: memory to memory, or with file the source file sent
# into a copy on the same tmpfs (the receiver writing as ubexd does; the
# copy is removed).
tcp_mbit() {
  local p srv=() cli=(); p=$(port SOCK_STREAM)
  if [ "${1:-}" = file ]; then srv=(-F "$WORK/b/tcp-copy"); cli=(-F "$WORK/a/$NAME"); fi
  iperf3 -s -1 -p "$p" "${srv[@]}" >/dev/null 2>&1 &
  local spid=$!
  PIDS+=("$spid")
  sleep 0.5
  iperf3 -c 127.0.0.1 -p "$p" -n "$SIZE" "${cli[@]}" -J | python3 -c 'import json,sys; print("%.1f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'
  wait "$spid" 2>/dev/null || true
  rm -f "$WORK/b/tcp-copy"
}

echo "Ubex whole transfers between files on tmpfs, loopback, $SIZE bytes; UDP start $START bit/s;" \
  "medians of $ROUNDS rounds; $(nproc) cores; $(uname -r); load $(load)"
: >"$WORK/rows"
for r in $(seq "$ROUNDS"); do
  tcp=$(tcp_mbit)
  tcpf=$(tcp_mbit file)
  for be in $BACKENDS; do
    for op in put get; do
      # A failed transfer is reported and left out of the medians.
      drops0=$(rcvbuf_errors)
      res=$(run_one "$be" "$op") || { echo "round $r backend $be $op failed, load $(load)" >&2; continue; }
      drops=$(($(rcvbuf_errors) - drops0))
      echo "$be $op $res $tcp $tcpf" >>"$WORK/rows"
      echo "round $r backend $be $op: seconds traffic srv_cpu cli_cpu = $res, tcp_mbit = $tcp, tcp_files_mbit = $tcpf," \
        "receive queue drops $drops, load $(load)" >&2
    done
  done
done
printf '| back end, case | Mbit/s | TCP Mbit/s | ratio | TCP files Mbit/s | ratio files | wire/file | cores per 10 Gbit/s server | cores per 10 Gbit/s client |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
python3 - "$SIZE" "$WORK/rows" <<'EOF'
import statistics, sys
size = float(sys.argv[1])
rows = {}
for l in open(sys.argv[2]):
    be, op, secs, traffic, scpu, ccpu, tcp, tcpf = l.split()
    rows.setdefault((be, op), []).append((float(secs), float(traffic), float(scpu), float(ccpu), float(tcp), float(tcpf)))
m = statistics.median
for (be, op), rs in rows.items():
    mbit = [size * 8 / 1e6 / r[0] for r in rs]
    ratio = [size * 8 / 1e6 / r[0] / r[4] for r in rs]
    ratiof = [size * 8 / 1e6 / r[0] / r[5] for r in rs]
    wire = [r[1] / size for r in rs]
    g = [size * 8 / 1e9 / r[0] for r in rs]
    sc = [r[2] / r[0] / (gb / 10) for r, gb in zip(rs, g)]
    cc = [r[3] / r[0] / (gb / 10) for r, gb in zip(rs, g)]
    name = ("UDP" if be == "0" else "websocket") + " " + op
    print(f"| {name} | {m(mbit):.0f} | {m(r[4] for r in rs):.0f} | {m(ratio):.2f} | {m(r[5] for r in rs):.0f} | {m(ratiof):.2f} | {m(wire):.3f} | {m(sc):.2f} | {m(cc):.2f} |")
EOF
