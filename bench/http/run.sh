#!/usr/bin/env bash
# HTTP frame benchmark: wrk against the frame serving a small JSON record
# and, in the same run with the same wrk threads and connections, nginx
# serving the same bytes as a static file; then client calls per second.
#   bash bench/http/run.sh   (THREADS, CONNS, DURATION, BUILD_DIR may be set)
# With BASE_BUILD_DIR (a build of another commit) the two frames are then
# measured against each other, alternating, ROUNDS times (default 3): on a
# shared machine this ratio is steadier than either frame's ratio to nginx.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
THREADS=${THREADS:-4}
CONNS=${CONNS:-64}
DURATION=${DURATION:-10s}
NPROC=$(nproc)
IO=${IO_THREADS:-$NPROC}
[ -n "${SKIP_BUILD:-}" ] || BUILD_DIR=$BUILD_DIR bash "$ROOT/scripts/build.sh" tarni_http_bench_server tarni_http_client_bench >/dev/null
SRV=$(find "$BUILD_DIR" -name tarni_http_bench_server -type f -perm -u+x | head -1)
CLI=$(find "$BUILD_DIR" -name tarni_http_client_bench -type f -perm -u+x | head -1)

TMP=$(mktemp -d)
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$TMP"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.05; done; echo "port $1 did not open" >&2; exit 1; }

mkdir -p "$TMP/www" "$TMP/logs"
"$SRV" 0 0 0 "$TMP/www/task"
NGX_PORT=$(free_port)
cat > "$TMP/nginx.conf" <<NGX
worker_processes $IO;
pid $TMP/nginx.pid;
error_log $TMP/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGX_PORT;
    root $TMP/www;
    location = /task { default_type application/json; }
  }
}
NGX
nginx -p "$TMP" -c "$TMP/nginx.conf" -g 'daemon off; user root root;' &
PIDS+=($!)
wait_port "$NGX_PORT"

measure() {  # name url -> "rps p99"
  local out rps p99
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "$2")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-34s %12s req/s   p99 %s\n' "$1" "$rps" "$p99" >&2
  echo "$rps"
}

echo "wrk -t$THREADS -c$CONNS -d$DURATION, $NPROC cores, $IO server threads / nginx workers" >&2
NGX_RPS=$(measure "nginx static file" "http://127.0.0.1:$NGX_PORT/task")

for mode in "inline:0" "pool:64"; do
  name=${mode%%:*}; workers=${mode##*:}
  P=$(free_port)
  "$SRV" "$P" "$IO" "$workers" &
  SPID=$!
  PIDS+=($SPID)
  wait_port "$P"
  curl -sf "http://127.0.0.1:$P/task" | cmp -s - "$TMP/www/task" || { echo "answers differ" >&2; exit 1; }
  RPS=$(measure "frame, handlers $name ($workers workers)" "http://127.0.0.1:$P/task")
  awk -v a="$RPS" -v b="$NGX_RPS" -v n="$name" 'BEGIN { printf "ratio frame(%s)/nginx: %.2f\n", n, a/b }' >&2
  kill "$SPID"; wait "$SPID" 2>/dev/null || true
done

if [ -n "${BASE_BUILD_DIR:-}" ]; then
  BASE_SRV=$(find "$BASE_BUILD_DIR" -name tarni_http_bench_server -type f -perm -u+x | head -1)
  cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  frame_cost() {  # binary workers label -> "req/s cpu-us-per-request"
    local p pid out reqs t0 t1 rps
    p=$(free_port)
    "$1" "$p" "$IO" "$2" &
    pid=$!
    PIDS+=($pid)
    wait_port "$p"
    t0=$(cpu_ticks "$pid")
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" "http://127.0.0.1:$p/task")
    t1=$(cpu_ticks "$pid")
    kill "$pid"; wait "$pid" 2>/dev/null || true
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    awk -v r="$reqs" -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" -v rps="$rps" \
      'BEGIN { printf "%s %.3f\n", rps, (b - a) / hz * 1e6 / r }'
  }
  # Server CPU time per request is the steadier figure on a shared machine;
  # req/s moves with whatever else runs.
  for workers in 0 64; do
    nr=0; br=0; nc=0; bc=0
    for _ in $(seq 1 "${ROUNDS:-3}"); do
      read -r r c < <(frame_cost "$BASE_SRV" "$workers")
      printf '%-34s %12s req/s   %s us CPU/request\n' "base frame ($workers workers)" "$r" "$c" >&2
      br=$(awk -v s="$br" -v x="$r" 'BEGIN { print s + x }'); bc=$(awk -v s="$bc" -v x="$c" 'BEGIN { print s + x }')
      read -r r c < <(frame_cost "$SRV" "$workers")
      printf '%-34s %12s req/s   %s us CPU/request\n' "this frame ($workers workers)" "$r" "$c" >&2
      nr=$(awk -v s="$nr" -v x="$r" 'BEGIN { print s + x }'); nc=$(awk -v s="$nc" -v x="$c" 'BEGIN { print s + x }')
    done
    awk -v a="$nr" -v b="$br" -v c="$nc" -v d="$bc" -v w="$workers" \
      'BEGIN { printf "this/base frame (%s workers): req/s ratio %.3f, CPU per request ratio %.3f\n", w, a/b, c/d }' >&2
  done
fi

"$CLI" 20000 1
"$CLI" 40000 8
