#!/usr/bin/env bash
# The system console's company list (a page of 20 of 1,000 companies, 100,000
# packages) with its figures and zones ("with_stat=1&with_zone=1") next to the
# same page without them, through the admin program, driven by wrk in
# alternating rounds; then the whole list of 1,000 once per round with curl.
# Prints the medians of the rounds: p50, p99 and requests per second, and the
# ratios figures / plain.
#
#   bash scripts/services.sh start; eval "$(bash scripts/services.sh env)"
#   ninja -C build -j4 admin tarni_company_list_seed
#   bash bench/company_list/run.sh [build dir] [seconds per run] [rounds]
set -euo pipefail
BUILD=${1:-build}
SECS=${2:-10}
ROUNDS=${3:-3}
: "${TARNI_TEST_MYSQL_HOST:?eval \"\$(bash scripts/services.sh env)\" first}"
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }

ROOT=$(mktemp -d)
ZONE_PID="" ADMIN_PID="" DBNAME=""
cleanup() {
  [ -n "$ADMIN_PID" ] && kill "$ADMIN_PID" 2>/dev/null && wait "$ADMIN_PID" 2>/dev/null || true
  [ -n "$ZONE_PID" ] && kill "$ZONE_PID" 2>/dev/null && wait "$ZONE_PID" 2>/dev/null || true
  [ -n "$DBNAME" ] && "$BUILD/bench/company_list/tarni_company_list_seed" --drop "$DBNAME" || true
  rm -rf "$ROOT"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ZONE_PORT=$(free_port)
PORT=$(free_port)

# The zones: every archive-size question answers 4096 bytes.
python3 - "$ZONE_PORT" <<'PY' &
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n: self.rfile.read(n)
        # One write: a head and a body sent apart would wait for the delayed ACK.
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\n4096")
    def log_message(self, *a): pass
ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
ZONE_PID=$!

read -r DBNAME TOKEN < <("$BUILD/bench/company_list/tarni_company_list_seed" "$ROOT" "$PORT" "http://127.0.0.1:$ZONE_PORT")
TARNI_ROOT=$ROOT "$BUILD/admin/admin" >"$ROOT/admin.log" 2>&1 &
ADMIN_PID=$!
BASE="http://127.0.0.1:$PORT/admin/api/v1/tarni/companies"
AUTH="Authorization: Bearer $TOKEN"
for _ in $(seq 100); do curl -sf -o /dev/null -H "$AUTH" "$BASE?page_no=1&page_size=1" && break; sleep 0.1; done
curl -sf -o /dev/null -H "$AUTH" "$BASE?page_no=1&page_size=20&with_stat=1&with_zone=1" || { cat "$ROOT/admin.log"; exit 1; }

# wrk's p50 and p99 (ms) and requests per second for one URL.
run() {
  local out
  out=$(wrk -t2 -c8 -d"${SECS}s" --latency -H "$AUTH" "$1")
  if grep -q "Non-2xx" <<<"$out"; then echo "$out" >&2; exit 1; fi
  local p50 p99 rps
  p50=$(awk '$1=="50%"{print $2}' <<<"$out")
  p99=$(awk '$1=="99%"{print $2}' <<<"$out")
  rps=$(awk '/Requests\/sec/{print $2}' <<<"$out")
  echo "$(to_ms "$p50") $(to_ms "$p99") $rps"
}
to_ms() { python3 -c 'import sys; v=sys.argv[1]; u=v.lstrip("0123456789."); n=float(v[:len(v)-len(u)]); print(round(n*{"us":0.001,"ms":1,"s":1000,"m":60000}[u],3))' "$1"; }
median() { sort -g | awk '{a[NR]=$1} END{print (NR%2)? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$ROOT/fig" ; : >"$ROOT/plain" ; : >"$ROOT/whole"
for r in $(seq "$ROUNDS"); do
  run "$BASE?page_no=1&page_size=20&with_stat=1&with_zone=1" >>"$ROOT/fig"
  run "$BASE?page_no=1&page_size=20" >>"$ROOT/plain"
  curl -sf -o /dev/null -w '%{time_total}\n' -H "$AUTH" "$BASE?with_stat=1&with_zone=1" >>"$ROOT/whole"
  echo "round $r: figures $(tail -1 "$ROOT/fig") | plain $(tail -1 "$ROOT/plain") | whole list $(tail -1 "$ROOT/whole") s"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for f in fig plain; do
  for k in 1 2 3; do cut -d' ' -f$k "$ROOT/$f" | median; done | paste -sd' ' >"$ROOT/$f.med"
done
read -r F50 F99 FRPS <"$ROOT/fig.med"
read -r P50 P99 PRPS <"$ROOT/plain.med"
WHOLE=$(median <"$ROOT/whole")
printf 'page of 20, with figures and zones: p50 %s ms, p99 %s ms, %s req/s\n' "$F50" "$F99" "$FRPS"
printf 'page of 20, without:                p50 %s ms, p99 %s ms, %s req/s\n' "$P50" "$P99" "$PRPS"
python3 -c "import sys; f50,f99,fr,p50,p99,pr=map(float,sys.argv[1:]); print(f'ratio figures/plain: p50 {f50/p50:.2f}, p99 {f99/p99:.2f}, req/s {fr/pr:.2f}')" \
  "$F50" "$F99" "$FRPS" "$P50" "$P99" "$PRPS"
printf 'whole list of 1,000 with figures and zones (curl, median): %s s\n' "$WHOLE"
