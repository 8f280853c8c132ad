# Sourced by scripts/run.sh: starts RabbitMQ, writes the archive producer's
# and consumer's config.ini under $TARNI_ROOT and starts both programs in
# the background.
archive_producer_bin="$ROOT/build/archive/archive_producer"
archive_consumer_bin="$ROOT/build/archive/archive_consumer"
if [ -x "$archive_producer_bin" ] && [ -x "$archive_consumer_bin" ]; then
  if bash "$ROOT/scripts/services.sh" start rabbitmq; then
    eval "$(bash "$ROOT/scripts/services.sh" env)"
    archive_port=${TARNI_ARCHIVE_PRODUCER_PORT:-18098}
    archive_key_file="$TARNI_ROOT/service_key"
    [ -s "$archive_key_file" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$archive_key_file"
    chmod 600 "$archive_key_file"
    # The key nodes post jobs to the producer with (not the service key).
    archive_enqueue_key_file="$TARNI_ROOT/archive_enqueue_key"
    [ -s "$archive_enqueue_key_file" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$archive_enqueue_key_file"
    chmod 600 "$archive_enqueue_key_file"
    for archive_kind in producer consumer; do
      archive_dir="$TARNI_ROOT/tarni3/archive_$archive_kind"
      mkdir -p "$archive_dir"
      cat >"$archive_dir/config.ini" <<INI
[application]
host = 127.0.0.1
port = $archive_port
[consumer]
worker_number = 2
recover_interval_sec = 30
requeue_delays = 5s, 30s
; the node folders job records may name: the local node's storage
node_roots = $TARNI_ROOT/node_storage
[database]
dbpath = $TARNI_ROOT/archive/tasks
[rabbitmq]
host = $TARNI_TEST_RABBITMQ_HOST
port = $TARNI_TEST_RABBITMQ_PORT
username = $TARNI_TEST_RABBITMQ_USER
password = $TARNI_TEST_RABBITMQ_PASSWORD
ReconnectInterval = 5s
[zone]
zone_url = http://127.0.0.1:${zone_port:-18095}
[archive]
archive_path = $TARNI_ROOT/archive/store
archive_removal_mode = INSTANT
[rpc]
service_key = $(cat "$archive_key_file")
enqueue_key = $(cat "$archive_enqueue_key_file")
INI
      chmod 600 "$archive_dir/config.ini"
    done
    (cd "$TARNI_ROOT/tarni3/archive_producer" && exec "$archive_producer_bin") >>"$TARNI_ROOT/archive_producer.log" 2>&1 &
    pids+=($!)
    echo "run: archive producer http://127.0.0.1:$archive_port/enqueue (log $TARNI_ROOT/archive_producer.log)"
    (cd "$TARNI_ROOT/tarni3/archive_consumer" && exec "$archive_consumer_bin") >>"$TARNI_ROOT/archive_consumer.log" 2>&1 &
    pids+=($!)
    echo "run: archive consumer (log $TARNI_ROOT/archive_consumer.log; RabbitMQ 127.0.0.1:$TARNI_TEST_RABBITMQ_PORT)"
  else
    echo "run: RabbitMQ did not start; the archive programs are not started"
  fi
fi
