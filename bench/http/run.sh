#!/usr/bin/env bash
# HTTP frame benchmark: wrk against the frame serving a small JSON record
# and, in the same run with the same wrk threads and connections, nginx
# serving the same bytes as a static file; then client calls per second.
#   bash bench/http/run.sh   (THREADS, CONNS, DURATION, BUILD_DIR may be set)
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

"$CLI" 20000 1
"$CLI" 40000 8
