# Sourced by scripts/run.sh: the system console (admin program). It shares
# the local MariaDB for its four pools (the operators' table auth_user is in
# deploy/sql/platform.sql) and Redis database 7. manager.sh, which applies the
# schema and seeds the configuration row, is sourced first; the console
# starts once that row exists.
#
# console_start <program> <binary> <profile folder> <port> <extra [rpc] lines>
console_start() {
  local name=$1 bin=$2 dir=$3 port=$4 extra_rpc=$5
  [ -x "$bin" ] || return 0
  mkdir -p "$dir" "$TARNI_ROOT/tarni3/$name/pics" "$TARNI_ROOT/tarni3/$name/reports"
  local key_file="$TARNI_ROOT/service_key"
  [ -s "$key_file" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$key_file"
  chmod 600 "$key_file"
  # The token key suffix is a secret of this installation, kept across runs.
  local suffix_file="$TARNI_ROOT/$name.token_suffix"
  [ -s "$suffix_file" ] || head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$suffix_file"
  chmod 600 "$suffix_file"
  local dsn="$TARNI_TEST_MYSQL_USER:$TARNI_TEST_MYSQL_PASSWORD@tcp($TARNI_TEST_MYSQL_HOST:$TARNI_TEST_MYSQL_PORT)/$TARNI_TEST_MYSQL_DATABASE"
  local db_lines=""
  for s in db_log db_tarni db_report db_admin; do
    db_lines+="[$s]"$'\n'"driver = mysql"$'\n'"url = $dsn"$'\n'"show_sql = false"$'\n'
  done
  cat >"$dir/profile.ini" <<INI
[log]
level = 6
[log.syslog]
enable = false
[http]
addr = 127.0.0.1:$port
[rpc]
manager_url = ${TARNI_MANAGER_URL:-http://127.0.0.1:${TARNI_MANAGER_PORT:-18086}}
transfer_url = http://127.0.0.1:${TARNI_TRANSFER_PORT:-18090}
$extra_rpc
service_key = $(cat "$key_file")
token_key_suffix = $(cat "$suffix_file")
${db_lines}[redis]
url = ${TARNI_TEST_REDIS_URL%/*}
max_idles = 10
idle_timeout = 240
[tarni_manager]
pic_path = $TARNI_ROOT/tarni3/$name/pics
[static_path]
reportpath = $TARNI_ROOT/tarni3/$name/reports
INI
  chmod 600 "$dir/profile.ini"
  (
    until MYSQL_PWD="$TARNI_TEST_MYSQL_PASSWORD" mariadb -h "$TARNI_TEST_MYSQL_HOST" -P "$TARNI_TEST_MYSQL_PORT" \
      -u "$TARNI_TEST_MYSQL_USER" -N -e "SELECT 1 FROM server_config LIMIT 1" "$TARNI_TEST_MYSQL_DATABASE" 2>/dev/null |
      grep -q 1; do sleep 1; done
    cd "$dir" && exec "$bin"
  ) >>"$TARNI_ROOT/$name.log" 2>&1 &
  pids+=($!)
}

console_start admin "$ROOT/build/admin/admin" "$TARNI_ROOT/tarni3/admin" "${TARNI_ADMIN_PORT:-18093}" \
  "notification_url = http://127.0.0.1:${TARNI_NOTIFICATION_PORT:-18097}"
if [ -x "$ROOT/build/admin/admin" ]; then
  echo "run: admin console http://127.0.0.1:${TARNI_ADMIN_PORT:-18093}/admin/api/v1 (log $TARNI_ROOT/admin.log)"
fi
