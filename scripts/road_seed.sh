#!/usr/bin/env bash
# Called by scripts/run.sh after the programs' starters: seeds the rows one
# road needs (a company, a workspace in the local zone, the users "sender"
# and "recipient", the zone's row with its URL and key) once, and prints the
# road_client commands that upload a file and download it again.
# Needs TARNI_ROOT, ROOT, the TARNI_TEST_MYSQL_* variables and the zone's
# identity that scripts/local/zone.sh keeps under TARNI_ROOT.
set -euo pipefail
road_seed_bin="$ROOT/build/tests/e2e/road_client/road_seed"
road_client_bin="$ROOT/build/tests/e2e/road_client/road_client"
if [ ! -x "$road_seed_bin" ] || [ ! -x "$road_client_bin" ]; then
  echo "run: road_client is not built; no road users seeded"
  exit 0
fi
if [ ! -s "$TARNI_ROOT/zone_id" ] || [ ! -s "$TARNI_ROOT/zone_key" ]; then
  echo "run: the zone has no identity yet; no road users seeded"
  exit 0
fi
road_sql() {
  MYSQL_PWD="$TARNI_TEST_MYSQL_PASSWORD" mariadb -h "$TARNI_TEST_MYSQL_HOST" -P "$TARNI_TEST_MYSQL_PORT" \
    -u "$TARNI_TEST_MYSQL_USER" "$TARNI_TEST_MYSQL_DATABASE" -N "$@"
}
road_ids="$TARNI_ROOT/road_seed.json"
# The passwords are made once and kept beside the configuration (never printed).
for who in sender recipient; do
  f="$TARNI_ROOT/road_$who.password"
  [ -s "$f" ] || head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$f"
  chmod 600 "$f"
done
if [ ! -s "$road_ids" ] || [ "$(road_sql -e "SELECT COUNT(*) FROM user WHERE account = 'sender'")" = 0 ]; then
  code=$(road_sql -e "SELECT tarni_manager_code FROM server_config LIMIT 1")
  ROAD_SENDER_PASSWORD=$(cat "$TARNI_ROOT/road_sender.password") \
  ROAD_RECIPIENT_PASSWORD=$(cat "$TARNI_ROOT/road_recipient.password") \
    "$road_seed_bin" --dsn "$TARNI_TEST_MYSQL_USER:$TARNI_TEST_MYSQL_PASSWORD@tcp($TARNI_TEST_MYSQL_HOST:$TARNI_TEST_MYSQL_PORT)/$TARNI_TEST_MYSQL_DATABASE" \
      --code "${code:-tarni-local}" --zone-id "$(cat "$TARNI_ROOT/zone_id")" --zone-key-file "$TARNI_ROOT/zone_key" \
      --zone-url "http://127.0.0.1:${TARNI_ZONE_PORT:-18095}" >"$road_ids.new"
  mv "$road_ids.new" "$road_ids"
  echo "run: road users seeded ($road_ids)"
fi
field() { sed -n "s/.*\"$1\":\"\\([0-9a-f]*\\)\".*/\\1/p" "$road_ids"; }
manager="http://127.0.0.1:${TARNI_MANAGER_PORT:-18086}"
transfer="http://127.0.0.1:${TARNI_TRANSFER_PORT:-18090}"
echo "run: the road of one file (upload as sender, download as recipient):"
echo "  ROAD_PASSWORD=\$(cat $TARNI_ROOT/road_sender.password) $road_client_bin upload --manager $manager --transfer $transfer --account sender --project $(field project_id) --to $(field recipient_id) --file FILE"
echo "  ROAD_PASSWORD=\$(cat $TARNI_ROOT/road_recipient.password) $road_client_bin download --manager $manager --transfer $transfer --account recipient --file-id FILE_ID --out OUT"
