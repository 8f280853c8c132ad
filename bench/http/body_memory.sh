#!/usr/bin/env bash
# The transfer program under 1,000 clients sending 1 MiB bodies at once:
# what it holds and what it keeps after they ended, for bodies of callers it
# cannot name (POST /tarni/api/v1/packages without a session) and for bodies
# it reads and serves (POST /tarni/api/v1/tasks/state with the zone token
# check off). Needs the test servers (scripts/services.sh start).
#   bash bench/http/body_memory.sh   (BUILD_DIR, CLIENTS, BYTES may be set;
#   BASE_BUILD_DIR: the same runs against the transfer program of that build)
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
CLIENTS=${CLIENTS:-1000}
BYTES=${BYTES:-1048576}
eval "$(bash "$ROOT/scripts/services.sh" env)"
[ -n "${SKIP_BUILD:-}" ] || BUILD_DIR=$BUILD_DIR bash "$ROOT/scripts/build.sh" transfer tarni_http_body_bench >/dev/null
BENCH=${BODY_BENCH:-$(find "$BUILD_DIR" -name tarni_http_body_bench -type f -perm -u+x | head -1)}

TMP=$(mktemp -d)
PID=
sql() { MYSQL_PWD="$TARNI_TEST_MYSQL_PASSWORD" mariadb -h "$TARNI_TEST_MYSQL_HOST" -P "$TARNI_TEST_MYSQL_PORT" -u "$TARNI_TEST_MYSQL_USER" "$@"; }
DB=tbodymem_$$
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  sql -e "DROP DATABASE IF EXISTS $DB" || true
  rm -rf "$TMP"
}
trap cleanup EXIT
sql -e "CREATE DATABASE $DB CHARACTER SET utf8mb4"
sql "$DB" <"$ROOT/deploy/sql/platform.sql"
sql "$DB" -e "INSERT INTO server_config (tarni_manager_code) VALUES ('bench')"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

run() {  # build-dir label
  local bin port dir
  bin="$1/transfer/app/transfer"
  port=$(free_port)
  dir="$TMP/$2/tarni3/transfer"
  mkdir -p "$dir"
  cat >"$dir/profile.ini" <<INI
[log]
level = 4
[log.syslog]
enable = false
[global]
mode = express
zone_auth = false
pkg_expires_check_interval = 300
pkg_delete_expires_check_interval = 1800
task_expires_check_interval = 60
[redis]
url = $TARNI_TEST_REDIS_URL
[db]
driver = mysql
source = $TARNI_TEST_MYSQL_USER:$TARNI_TEST_MYSQL_PASSWORD@tcp($TARNI_TEST_MYSQL_HOST:$TARNI_TEST_MYSQL_PORT)/$DB?parseTime=true
utc = true
[rpc]
use_manage_rpc = false
service_key = bench-key
[api]
addr = 127.0.0.1:$port
[cron.reindex_archived_files]
enabled = false
INI
  (cd "$dir" && TARNI_ROOT="$TMP/$2" exec "$bin") >"$TMP/$2.log" 2>&1 &
  PID=$!
  for _ in $(seq 1 200); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done
  echo "$2 ($(cut -d' ' -f1-3 /proc/loadavg) load):"
  echo -n "  caller not known: "; "$BENCH" --port "$port" --pid "$PID" --path /tarni/api/v1/packages \
    --header "x-us-authtype: 1" --header "x-us-token: 5f0000000000000000000001_nosuchsession" \
    --clients "$CLIENTS" --bytes "$BYTES"
  echo -n "  read and served:  "; "$BENCH" --port "$port" --pid "$PID" --path /tarni/api/v1/tasks/state \
    --clients "$CLIENTS" --bytes "$BYTES"
  kill "$PID"; wait "$PID" 2>/dev/null || true
  PID=
}
[ -z "${BASE_BUILD_DIR:-}" ] || run "$BASE_BUILD_DIR" base
run "$BUILD_DIR" this
