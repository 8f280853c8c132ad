#!/usr/bin/env bash
# Console list and export benchmark through the system console binary on
# 100,000 packages, package jobs and file jobs (seed.sql):
#   1. wrk on GET /tarni/packages, /tarni/package_jobs and /tarni/file_jobs
#      (first page of 20 with its total), p50/p99 and requests per second;
#   2. the 100,000-row package-job export (POST, then polling its state to
#      state 2), rows per second, beside python3-openpyxl in write-only mode
#      writing the same rows in the same run (time ratio), and the console
#      process's peak memory (VmHWM) and resident memory (VmRSS) before and
#      after the exports.
# Each measurement runs ROUNDS times (default 3); the medians are printed.
# EXPORTS=0 measures the lists only.
#
#   export TARNI_PORT_BASE=<yours>; bash scripts/services.sh start mariadb redis
#   bash bench/console_views/run.sh
#
# It clears the console configuration cache key ("serverconfig", Redis
# database 7), so run it while no console test runs on the same Redis.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build}
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-10}
CONNS=${CONNS:-8}
PY=/usr/bin/python3
eval "$(bash "$ROOT/scripts/services.sh" env)"
export MYSQL_PWD="$TARNI_TEST_MYSQL_PASSWORD"
M=(mariadb -h "$TARNI_TEST_MYSQL_HOST" -P "$TARNI_TEST_MYSQL_PORT" -u "$TARNI_TEST_MYSQL_USER")
DB=bench_console_$$
WORK=$(mktemp -d)
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  "${M[@]}" -e "DROP DATABASE IF EXISTS $DB" || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
"${M[@]}" -e "CREATE DATABASE $DB CHARACTER SET utf8mb4"
"${M[@]}" "$DB" <"$ROOT/deploy/sql/platform.sql"
t0=$(date +%s.%N)
"${M[@]}" "$DB" <"$(dirname "$0")/seed.sql"
echo "seeded in $(echo "$(date +%s.%N) - $t0" | bc) s"
# Every set-up step is checked: a seed that left tables short stops here.
for t in package package_job file file_job; do
  n=$("${M[@]}" -N -B "$DB" -e "SELECT COUNT(*) FROM $t")
  [ "$n" = 100000 ] || { echo "seed: $t has $n rows, not 100000"; exit 1; }
done

REDIS_HOST=${TARNI_TEST_REDIS_URL#redis://}; REDIS_HOST=${REDIS_HOST%%/*}
redis-cli -h "${REDIS_HOST%:*}" -p "${REDIS_HOST#*:}" -n 7 DEL serverconfig >/dev/null

PORT=$($PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
SUFFIX=benchsuffix01
DIR="$WORK/tarni3/admin"
mkdir -p "$DIR/pics" "$DIR/reports"
DSN="$TARNI_TEST_MYSQL_USER:$TARNI_TEST_MYSQL_PASSWORD@tcp($TARNI_TEST_MYSQL_HOST:$TARNI_TEST_MYSQL_PORT)/$DB"
{
  printf '[log]\nlevel = 3\n[log.syslog]\nenable = false\n[http]\naddr = 127.0.0.1:%s\n' "$PORT"
  printf '[rpc]\nmanager_url = http://127.0.0.1:1\ntransfer_url = http://127.0.0.1:1\nnotification_url = http://127.0.0.1:1\n'
  printf 'service_key = bench-service-key\ntoken_key_suffix = %s\n' "$SUFFIX"
  for s in db_log db_tarni db_report db_admin; do printf '[%s]\ndriver = mysql\nurl = %s\nshow_sql = false\n' "$s" "$DSN"; done
  printf '[redis]\nurl = %s\nmax_idles = 16\nidle_timeout = 240\n' "${TARNI_TEST_REDIS_URL%/*}"
  printf '[tarni_manager]\npic_path = %s/pics\n[static_path]\nreportpath = %s/reports\n' "$DIR" "$DIR"
} >"$DIR/profile.ini"
(cd "$DIR" && TARNI_ROOT="$WORK" exec "$BUILD/admin/admin") >"$WORK/admin.log" 2>&1 &
PID=$!
for _ in $(seq 300); do
  grep -q "http run " "$WORK/admin.log" 2>/dev/null && (echo >/dev/tcp/127.0.0.1/$PORT) 2>/dev/null && break
  sleep 0.1
done
(echo >/dev/tcp/127.0.0.1/$PORT) 2>/dev/null || { echo "the console did not start:"; cat "$WORK/admin.log"; exit 1; }
BASE="http://127.0.0.1:$PORT/admin/api/v1"
TOKEN=$($PY - "bench-system-id$SUFFIX" <<'PYEOF'
import base64, hashlib, hmac, json, sys, time
b = lambda d: base64.urlsafe_b64encode(d).rstrip(b"=").decode()
now = int(time.time())
h = b(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
p = b(json.dumps({"iss": "1-root", "iat": now, "exp": now + 7200}).encode())
s = b(hmac.new(sys.argv[1].encode(), f"{h}.{p}".encode(), hashlib.sha256).digest())
print(f"{h}.{p}.{s}")
PYEOF
)
AUTH="Authorization: Bearer $TOKEN"
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
hwm() { awk '/VmHWM/ {print $2}' "/proc/$PID/status"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$PID/status"; }
ms() {  # a wrk latency text ("1.23ms", "850.00us", "1.20s") in milliseconds
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n += 0; else if (v ~ /s$/) n *= 1000; print n }'
}

# ROUTES (space-separated, below BASE) replaces the three first pages, e.g. to
# measure a list with an order key ("tarni/package_jobs?page_no=1&page_size=20&order_by=-start_at").
ROUTES=${ROUTES:-"tarni/packages?page_no=1&page_size=20 tarni/package_jobs?page_no=1&page_size=20 tarni/file_jobs?page_no=1&page_size=20"}
for route in $ROUTES; do
  first=$(curl -s -H "$AUTH" "$BASE/$route")
  echo "GET /$route -> ${first:0:160}..."
  case "$first" in '{"total":100000,'*) ;; *) echo "  the first page does not give the seeded total"; exit 1 ;; esac
  : >"$WORK/p50"; : >"$WORK/p99"; : >"$WORK/rps"
  for r in $(seq "$ROUNDS"); do
    out=$(wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "$AUTH" "$BASE/$route")
    ms "$(echo "$out" | awk '$1 == "50%" {print $2}')" >>"$WORK/p50"
    ms "$(echo "$out" | awk '$1 == "99%" {print $2}')" >>"$WORK/p99"
    echo "$out" | awk '/Requests\/sec/ {print $2}' >>"$WORK/rps"
    non2xx=$(echo "$out" | awk '/Non-2xx/ {print $NF}')
    [ -n "$non2xx" ] && { echo "  round $r: $non2xx answers were not 2xx"; exit 1; }
  done
  echo "  rounds p50 ms: $(tr '\n' ' ' <"$WORK/p50") p99 ms: $(tr '\n' ' ' <"$WORK/p99") req/s: $(tr '\n' ' ' <"$WORK/rps")"
  echo "  median p50 $(median <"$WORK/p50") ms, p99 $(median <"$WORK/p99") ms, $(median <"$WORK/rps") req/s (load $(cut -d' ' -f1 /proc/loadavg))"
done

if [ "${EXPORTS:-1}" != 0 ]; then
  rss_before=$(rss)
  echo "console VmHWM before the exports: $(hwm) kB, VmRSS $rss_before kB"
  : >"$WORK/ratio"; : >"$WORK/cons"; : >"$WORK/opx"
  for r in $(seq "$ROUNDS"); do
    t0=$(date +%s.%N)
    id=$(curl -s -H "$AUTH" -H 'Content-Type: application/json' -X POST -d '{"beg":0,"timeoffset":0}' \
      "$BASE/tarni/package_jobs/export" | $PY -c 'import json,sys; print(json.load(sys.stdin)["export_task_id"])')
    while :; do
      st=$(curl -s -H "$AUTH" "$BASE/tarni/export_tasks/$id")
      case "$st" in *'"state":2'*) break ;; *'"errno":0'*) sleep 0.2 ;; *) echo "export failed: $st"; exit 1 ;; esac
    done
    secs=$(echo "$(date +%s.%N) - $t0" | bc)
    opx=$($PY "$(dirname "$0")/openpyxl_write.py" "$DIR/reports/$id.xlsx" "$WORK/openpyxl.xlsx")
    osecs=$(echo "$opx" | $PY -c 'import json,sys; print(json.load(sys.stdin)["seconds"])')
    rows=$(echo "$opx" | $PY -c 'import json,sys; j=json.load(sys.stdin); print(j["rows"], j["columns"])')
    case "$rows" in "100000 "*) ;; *) echo "export $id: the workbook has $rows rows x columns, not 100000 rows"; exit 1 ;; esac
    echo "$secs" >>"$WORK/cons"; echo "$osecs" >>"$WORK/opx"
    echo "$secs / $osecs" | bc -l >>"$WORK/ratio"
    printf '  round %s: %s rows x columns; console %.1f s (%.0f rows/s), openpyxl write-only %.1f s (%.0f rows/s); VmHWM %s kB, VmRSS %s kB; load %s\n' \
      "$r" "$rows" "$secs" "$(echo "100000 / $secs" | bc -l)" "$osecs" "$(echo "100000 / $osecs" | bc -l)" "$(hwm)" \
      "$(rss)" "$(cut -d' ' -f1 /proc/loadavg)"
    rm -f "$DIR/reports/$id.xlsx"
  done
  c=$(median <"$WORK/cons"); o=$(median <"$WORK/opx")
  rss_after=$(rss)
  printf 'export medians: console %.1f s (%.0f rows/s), openpyxl %.1f s (%.0f rows/s), time ratio console/openpyxl %.2f (speed ratio %.2f); VmHWM after %s kB\n' \
    "$c" "$(echo "100000 / $c" | bc -l)" "$o" "$(echo "100000 / $o" | bc -l)" "$(median <"$WORK/ratio")" \
    "$(echo "1 / $(median <"$WORK/ratio")" | bc -l)" "$(hwm)"
  printf 'console VmRSS before the exports %s kB, after them %s kB (%+d MB)\n' "$rss_before" "$rss_after" \
    "$(( (rss_after - rss_before) / 1024 ))"
fi
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
