# Sourced by scripts/run.sh (before the other programs' starters, by name):
# provisions the platform database with deploy/sql/platform.sql, which no
# program creates, and seeds the one server configuration row with the code
# name of this local installation. Applying the script again changes nothing.
manager_sql() {
  MYSQL_PWD="$TARNI_TEST_MYSQL_PASSWORD" mariadb -h "$TARNI_TEST_MYSQL_HOST" -P "$TARNI_TEST_MYSQL_PORT" \
    -u "$TARNI_TEST_MYSQL_USER" "$TARNI_TEST_MYSQL_DATABASE" "$@"
}
manager_sql <"$ROOT/deploy/sql/platform.sql"
if [ "$(manager_sql -N -e "SELECT COUNT(*) FROM server_config")" = "0" ]; then
  manager_sql -e "INSERT INTO server_config (version, compatibility_s, compatibility_e, tarni_manager_code,
      project_max_segs_num, project_min_seg_size, project_max_seg_size, calcu_traffic_interval,
      package_expire, package_delete_expire, system_start_dt, overdraw_n, size_n, server_name, server_type,
      hostname, update_at)
    VALUES ('1.0.0', 1, 100, 'tarni-local', 10000, 1048576, 1073741824, 3600, 7, 30, UTC_TIMESTAMP(), 1, 1,
      'tarni-local', 'private', 'http://127.0.0.1', UTC_TIMESTAMP())"
fi
echo "run: platform schema applied (deploy/sql/platform.sql), server_config seeded"
