# Sourced by scripts/run.sh: installs the notification program's templates
# and settings under $TARNI_ROOT, creates its two tables in the local
# MariaDB, points the mail-server settings at the local plain SMTP sink when
# none are set yet, and starts the program in the background.
notification_bin="$ROOT/build/notification/notification"
if [ -x "$notification_bin" ]; then
  notification_port=${TARNI_NOTIFICATION_PORT:-18097}
  notification_dir="$TARNI_ROOT/tarni3/notification"
  mkdir -p "$notification_dir/conf"
  rm -rf "$notification_dir/static"
  cp -r "$ROOT/deploy/notification/static" "$notification_dir/static"
  notification_key_file="$TARNI_ROOT/service_key"
  [ -s "$notification_key_file" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$notification_key_file"
  chmod 600 "$notification_key_file"
  cat >"$notification_dir/conf/app.conf" <<INI
service = tarni
http_addr = 127.0.0.1:$notification_port
log_filename = notification.log
log_level = 7
[db]
driver = mysql
source = $TARNI_TEST_MYSQL_USER:$TARNI_TEST_MYSQL_PASSWORD@tcp($TARNI_TEST_MYSQL_HOST:$TARNI_TEST_MYSQL_PORT)/$TARNI_TEST_MYSQL_DATABASE
utc = true
[rpc]
service_key = $(cat "$notification_key_file")
INI
  chmod 600 "$notification_dir/conf/app.conf"
  notification_sql() {
    MYSQL_PWD="$TARNI_TEST_MYSQL_PASSWORD" mariadb -h "$TARNI_TEST_MYSQL_HOST" -P "$TARNI_TEST_MYSQL_PORT" \
      -u "$TARNI_TEST_MYSQL_USER" "$TARNI_TEST_MYSQL_DATABASE" "$@"
  }
  # The notification block of the schema script, up to the next program's block.
  sed -n '/^-- notification/,/^-- [a-z]/p' "$ROOT/deploy/sql/platform.sql" | sed '1!{/^-- [a-z]/d}' | notification_sql \
    || echo "run: notification tables could not be created"
  if [ -n "${TARNI_TEST_SMTP_PLAIN_PORT:-}" ] && [ "$(notification_sql -N -e 'SELECT COUNT(*) FROM mail_server_config' 2>/dev/null)" = 0 ]; then
    notification_sql -e "INSERT INTO mail_server_config (is_enable,contact_name,description,host,port,account,password,tls)
      VALUES (1,'Tarni','local SMTP sink','127.0.0.1',$TARNI_TEST_SMTP_PLAIN_PORT,'noreply@tarni.local','',0)"
  fi
  (cd "$notification_dir" && exec "$notification_bin") >>"$TARNI_ROOT/notification.log" 2>&1 &
  pids+=($!)
  echo "run: notification http://127.0.0.1:$notification_port/notification_private/api/v1 (mails to ${TARNI_TEST_SMTP_OUT:-no sink}/plain, log $TARNI_ROOT/notification.log)"
fi
