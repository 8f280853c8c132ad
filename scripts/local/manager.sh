# Sourced by scripts/run.sh (before the other programs' starters, by name):
# provisions the platform database with deploy/sql/platform.sql, which no
# program creates, brings a database made by an earlier version to its keys
# with deploy/sql/upgrade.sql, and seeds the one server configuration row
# with the code name of this local installation. Applying the scripts again
# changes nothing; upgrade.sql stops the run when existing rows break a key.
manager_sql() {
  MYSQL_PWD="$TARNI_TEST_MYSQL_PASSWORD" mariadb -h "$TARNI_TEST_MYSQL_HOST" -P "$TARNI_TEST_MYSQL_PORT" \
    -u "$TARNI_TEST_MYSQL_USER" "$TARNI_TEST_MYSQL_DATABASE" "$@"
}
manager_sql <"$ROOT/deploy/sql/platform.sql"
manager_sql <"$ROOT/deploy/sql/upgrade.sql"
if [ "$(manager_sql -N -e "SELECT COUNT(*) FROM server_config")" = "0" ]; then
  manager_sql -e "INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code,
      project_max_segs_num, project_min_seg_size, project_max_seg_size, calcu_traffic_interval,
      package_expire, package_delete_expire, system_start_dt, overdraw_n, size_n, server_name, server_type,
      hostname, update_at)
    VALUES ('1.0.0', 1, 100, 'tarni-local', 10000, 1048576, 1073741824, 3600, 7, 30, UTC_TIMESTAMP(), 1, 1,
      'tarni-local', 'private', 'http://127.0.0.1', UTC_TIMESTAMP())"
fi
echo "run: platform schema applied (deploy/sql/platform.sql, deploy/sql/upgrade.sql), server_config seeded"

# The manager program itself, when built: its profile and logger
# configuration under $TARNI_ROOT/tarni3/manager, the installation's service
# key, the local MariaDB (platform and operators' database alike) and Redis.
# TARNI_MANAGER_URL tells the starters that follow (transfer.sh) where it is.
manager_bin="$ROOT/build/manager/app/manager"
if [ -x "$manager_bin" ]; then
  manager_port=${TARNI_MANAGER_PORT:-18086}
  manager_dir="$TARNI_ROOT/tarni3/manager"
  mkdir -p "$manager_dir"
  manager_key_file="$TARNI_ROOT/service_key"
  [ -s "$manager_key_file" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$manager_key_file"
  chmod 600 "$manager_key_file"
  manager_dsn="$TARNI_TEST_MYSQL_USER:$TARNI_TEST_MYSQL_PASSWORD@tcp($TARNI_TEST_MYSQL_HOST:$TARNI_TEST_MYSQL_PORT)/$TARNI_TEST_MYSQL_DATABASE"
  manager_redis=${TARNI_TEST_REDIS_URL%/*}
  cat >"$manager_dir/log.xml" <<XML
<?xml version="1.0" encoding="UTF-8" ?>
<log4j:configuration xmlns:log4j="http://jakarta.apache.org/log4j/">
  <appender name="out" class="org.apache.log4j.ConsoleAppender">
    <layout class="org.apache.log4j.PatternLayout"><param name="ConversionPattern" value="%d %p %m%n"/></layout>
  </appender>
  <root><priority value="info"/><appender-ref ref="out"/></root>
</log4j:configuration>
XML
  cat >"$manager_dir/profile.ini" <<INI
[log]
xml = $manager_dir/log.xml
[http]
addr = 127.0.0.1:$manager_port
[redis]
url = $manager_redis
[db_tarni]
url = $manager_dsn
[db_admin]
url = $manager_dsn
[rpc]
transfer_url = http://127.0.0.1:${TARNI_TRANSFER_PORT:-18090}
service_key = $(cat "$manager_key_file")
notification_url = http://127.0.0.1:${TARNI_NOTIFICATION_PORT:-18097}
[cron.check_company_storage_near_full]
enabled = false
threshold_percent = 90
INI
  chmod 600 "$manager_dir/profile.ini"
  (cd "$manager_dir" && exec "$manager_bin") >>"$TARNI_ROOT/manager.log" 2>&1 &
  pids+=($!)
  export TARNI_MANAGER_URL="http://127.0.0.1:$manager_port"
  echo "run: manager $TARNI_MANAGER_URL/tarni/api/v1 (log $TARNI_ROOT/manager.log)"
fi
