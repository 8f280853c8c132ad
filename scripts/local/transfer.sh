# Sourced by scripts/run.sh: writes the transfer program's local profile
# under $TARNI_ROOT and starts it in the background.
transfer_bin="$ROOT/build/transfer/app/transfer"
if [ -x "$transfer_bin" ]; then
  transfer_port=${TARNI_TRANSFER_PORT:-18090}
  transfer_dir="$TARNI_ROOT/tarni3/transfer"
  mkdir -p "$transfer_dir"
  transfer_dsn="$TARNI_TEST_MYSQL_USER:$TARNI_TEST_MYSQL_PASSWORD@tcp($TARNI_TEST_MYSQL_HOST:$TARNI_TEST_MYSQL_PORT)/$TARNI_TEST_MYSQL_DATABASE?parseTime=true"
  # One installation key shared by the system's programs (kept across runs).
  transfer_key_file="$TARNI_ROOT/service_key"
  [ -s "$transfer_key_file" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$transfer_key_file"
  chmod 600 "$transfer_key_file"
  cat >"$transfer_dir/profile.ini" <<INI
[log]
level = 6
[log.syslog]
enable = false
[global]
mode = express
zone_auth = true
pkg_expires_check_interval = 300
pkg_delete_expires_check_interval = 1800
pkg_delete_use_archive = true
task_expires_check_interval = 60
quota_check = true
; database 7 of the local Redis: the consoles read the transfer service's keys there
[redis]
url = ${TARNI_TEST_REDIS_URL%/*}/7
[db]
driver = mysql
source = $transfer_dsn
utc = true
[rpc]
use_manage_rpc = ${TARNI_MANAGER_URL:+true}
manage_url = ${TARNI_MANAGER_URL:-}
service_key = $(cat "$transfer_key_file")
[api]
addr = 127.0.0.1:$transfer_port
[cron.reindex_archived_files]
enabled = false
INI
  chmod 600 "$transfer_dir/profile.ini"
  # The platform schema and the server_config row come from manager.sh.
  (cd "$transfer_dir" && exec "$transfer_bin") >>"$TARNI_ROOT/transfer.log" 2>&1 &
  pids+=($!)
  echo "run: transfer   http://127.0.0.1:$transfer_port (log $TARNI_ROOT/transfer.log)"
fi
