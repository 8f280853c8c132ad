# Sourced by scripts/run.sh before transfer.sh: writes the zone program's
# local profile under $TARNI_ROOT, provisions its database (identity, the
# local transfer service as its manage centre) and starts it in the background.
zone_bin="$ROOT/build/zone/app/zone"
zone_provision_bin="$ROOT/build/zone/tools/zone_provision"
if [ -x "$zone_bin" ] && [ -x "$zone_provision_bin" ]; then
  zone_port=${TARNI_ZONE_PORT:-18095}
  zone_dir="$TARNI_ROOT/tarni3/zone"
  mkdir -p "$zone_dir"
  # The identity is made once and kept: id (24 hex digits) and secret key.
  [ -s "$TARNI_ROOT/zone_id" ] || od -An -N12 -tx1 /dev/urandom | tr -d ' \n' >"$TARNI_ROOT/zone_id"
  [ -s "$TARNI_ROOT/zone_key" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$TARNI_ROOT/zone_key"
  chmod 600 "$TARNI_ROOT/zone_key"
  zone_service_key_file="$TARNI_ROOT/service_key"
  [ -s "$zone_service_key_file" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$zone_service_key_file"
  chmod 600 "$zone_service_key_file"
  # The operator's key a node registers with (the local node's profile has it too).
  zone_register_key_file="$TARNI_ROOT/node_register_key"
  [ -s "$zone_register_key_file" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$zone_register_key_file"
  chmod 600 "$zone_register_key_file"
  cat >"$zone_dir/profile.ini" <<INI
[log]
level = 6
[log.syslog]
enable = false
[redis]
url = $TARNI_TEST_REDIS_URL
[db]
driver = sqlite3
source = $zone_dir/zone.db
utc = true
[global]
mode = express
mngcenter_auth = true
node_auth = true
node_keepalive_timeout_seconds = 30
; below the transfer's 15 s zone time-out, so a slow node is answered before the transfer gives up
node_request_timeout_seconds = 10
[archive]
save_format = workspace_id
[api]
addr = 127.0.0.1:$zone_port
node_register_key = $(cat "$zone_register_key_file")
[rpc]
service_key = $(cat "$zone_service_key_file")
INI
  chmod 600 "$zone_dir/profile.ini"
  zone_center_code=tarni-local
  if command -v mariadb >/dev/null 2>&1; then
    zone_code=$(MYSQL_PWD="$TARNI_TEST_MYSQL_PASSWORD" mariadb -h "$TARNI_TEST_MYSQL_HOST" -P "$TARNI_TEST_MYSQL_PORT" \
      -u "$TARNI_TEST_MYSQL_USER" "$TARNI_TEST_MYSQL_DATABASE" -N -e "SELECT tarni_manager_code FROM server_config LIMIT 1" 2>/dev/null || true)
    [ -n "$zone_code" ] && zone_center_code=$zone_code
  fi
  if (cd "$zone_dir" && "$zone_provision_bin" --id "$(cat "$TARNI_ROOT/zone_id")" --key-file "$TARNI_ROOT/zone_key" \
      --center "$zone_center_code=http://127.0.0.1:${transfer_port:-18090}") >>"$TARNI_ROOT/zone.log" 2>&1; then
    (cd "$zone_dir" && exec "$zone_bin") >>"$TARNI_ROOT/zone.log" 2>&1 &
    pids+=($!)
    echo "run: zone       http://127.0.0.1:$zone_port/zone/api/v1 (id $(cat "$TARNI_ROOT/zone_id"), log $TARNI_ROOT/zone.log)"
  else
    echo "run: zone provisioning failed, see $TARNI_ROOT/zone.log"
  fi
fi
