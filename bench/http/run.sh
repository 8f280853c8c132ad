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
  echo "$rps $p99"
}

echo "wrk -t$THREADS -c$CONNS -d$DURATION, $NPROC cores, $IO server threads / nginx workers, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
# ROUNDS rounds (default 3) of nginx, the frame inline and the frame through
# the worker pool, back to back; each round's ratios are of that round's
# nginx figure, and the medians are printed at the end. SRV_BIN names
# another server binary (one built from another commit).
[ -n "${SRV_BIN:-}" ] && SRV=$SRV_BIN
med() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk '{ v = $1; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0; else if (v ~ /s$/) v = v * 1000; print v }'; }
: >"$TMP/rounds.txt"
for round in $(seq 1 "${ROUNDS:-3}"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  NGX_OUT=$(measure "nginx static file" "http://127.0.0.1:$NGX_PORT/task")
  line="$round $load $NGX_OUT"
  for mode in "inline:0" "pool:64"; do
    name=${mode%%:*}; workers=${mode##*:}
    P=$(free_port)
    "$SRV" "$P" "$IO" "$workers" &
    SPID=$!
    PIDS+=($SPID)
    wait_port "$P"
    curl -sf "http://127.0.0.1:$P/task" | cmp -s - "$TMP/www/task" || { echo "answers differ" >&2; exit 1; }
    OUT=$(measure "frame, handlers $name ($workers workers)" "http://127.0.0.1:$P/task")
    line="$line $OUT"
    kill "$SPID"; wait "$SPID" 2>/dev/null || true
  done
  # round load nginx-rps nginx-p99 inline-rps inline-p99 pool-rps pool-p99
  echo "$line" >>"$TMP/rounds.txt"
  awk -v n="$round" -v l="$load" '{ printf "round %s (load %s): inline/nginx %.2f, pool/nginx %.2f\n", n, l, $5/$3, $7/$3 }' \
    <<<"$(tail -1 "$TMP/rounds.txt")" >&2
done
for col in 3 5 7; do cut -d' ' -f$col "$TMP/rounds.txt" | med; done >"$TMP/rps.txt"
for col in 4 6 8; do cut -d' ' -f$col "$TMP/rounds.txt" | ms | med; done >"$TMP/p99.txt"
awk '{ r[NR] = $1 } END { print r[1], r[2], r[3] }' "$TMP/rps.txt" >"$TMP/rps1.txt"
paste -d' ' "$TMP/rps1.txt" <(awk '{ r[NR] = $1 } END { print r[1], r[2], r[3] }' "$TMP/p99.txt") | awk '{
  printf "medians of the rounds: nginx %.0f req/s p99 %.2f ms; inline %.0f req/s p99 %.2f ms; pool %.0f req/s p99 %.2f ms\n", $1, $4, $2, $5, $3, $6
  printf "ratio frame(inline)/nginx: %.2f, p99 %.2f x nginx\n", $2/$1, $5/$4
  printf "ratio frame(pool)/nginx: %.2f, p99 %.2f x nginx\n", $3/$1, $6/$4 }' >&2
awk '{ printf "per-round ratios: inline %.2f pool %.2f (load %s)\n", $5/$3, $7/$3, $2 }' "$TMP/rounds.txt" >&2
echo "median of the rounds' ratios: inline $(awk '{ print $5/$3 }' "$TMP/rounds.txt" | med)," \
  "pool $(awk '{ print $7/$3 }' "$TMP/rounds.txt" | med)" >&2

if [ -n "${BASE_BUILD_DIR:-}" ]; then
  BASE_SRV=$(find "$BASE_BUILD_DIR" -name tarni_http_bench_server -type f -perm -u+x | head -1)
  cat >"$TMP/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["x-tarni-service-key"] = "bench"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.rep("x", 200)
LUA
  cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  frame_cost() {  # binary workers route -> "req/s p99 cpu-us-per-request"
    local p pid out reqs t0 t1 rps p99 url args=()
    p=$(free_port)
    "$1" "$p" "$IO" "$2" &
    pid=$!
    PIDS+=($pid)
    wait_port "$p"
    case $3 in
      task) url="http://127.0.0.1:$p/task" ;;
      guarded) url="http://127.0.0.1:$p/guarded/task"; args=(-H "x-tarni-service-key: bench") ;;
      post) url="http://127.0.0.1:$p/guarded/echo"; args=(-s "$TMP/post.lua") ;;
    esac
    t0=$(cpu_ticks "$pid")
    out=$(wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "${args[@]}" "$url")
    t1=$(cpu_ticks "$pid")
    kill "$pid"; wait "$pid" 2>/dev/null || true
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
    p99=$(awk '$1=="99%" {print $2}' <<<"$out")
    awk -v r="$reqs" -v a="$t0" -v b="$t1" -v hz="$(getconf CLK_TCK)" -v rps="$rps" -v p99="$p99" \
      'BEGIN { printf "%s %s %.3f\n", rps, p99, (b - a) / hz * 1e6 / r }'
  }
  median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
  # Server CPU time per request is the steadier figure on a shared machine;
  # req/s moves with whatever else runs. The base binary of the guarded
  # routes must be built from this bench_server.cpp (the routes use only
  # what both frames have).
  for route in task guarded post; do
    for workers in 0 64; do
      : >"$TMP/base.txt"; : >"$TMP/this.txt"
      for _ in $(seq 1 "${ROUNDS:-3}"); do
        frame_cost "$BASE_SRV" "$workers" "$route" >>"$TMP/base.txt"
        frame_cost "$SRV" "$workers" "$route" >>"$TMP/this.txt"
      done
      for who in base this; do
        printf '%-6s %-8s %2s workers: req/s %s  p99 %s  us CPU/request %s  (load %s)\n' "$who" "$route" "$workers" \
          "$(cut -d' ' -f1 "$TMP/$who.txt" | median)" "$(cut -d' ' -f2 "$TMP/$who.txt" | tr '\n' ' ')" \
          "$(cut -d' ' -f3 "$TMP/$who.txt" | median)" "$(cut -d' ' -f1-3 /proc/loadavg)" >&2
      done
      awk -v a="$(cut -d' ' -f1 "$TMP/this.txt" | median)" -v b="$(cut -d' ' -f1 "$TMP/base.txt" | median)" \
          -v c="$(cut -d' ' -f3 "$TMP/this.txt" | median)" -v d="$(cut -d' ' -f3 "$TMP/base.txt" | median)" \
          -v r="$route" -v w="$workers" \
        'BEGIN { printf "this/base %s (%s workers): median req/s ratio %.3f, median CPU per request ratio %.3f\n", r, w, a/b, c/d }' >&2
    done
  done
fi

"$CLI" 20000 1
"$CLI" 40000 8
