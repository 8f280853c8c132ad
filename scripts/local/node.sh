# Sourced by scripts/run.sh: writes a common node's local profile under
# $TARNI_ROOT and starts it in the background. The node does not wait for
# the zone: it registers (and logs in) every 5 s until the zone answers, and
# keeps the account it gets in config.ini beside the profile.
node_bin="$ROOT/build/node/node"
if [ -x "$node_bin" ]; then
  node_zone_port=${TARNI_ZONE_PORT:-18095}
  node_dir="$TARNI_ROOT/tarni3/node"
  node_store="$TARNI_ROOT/node_storage"
  mkdir -p "$node_dir" "$node_store"
  # The zone's registration key (zone.sh makes it; kept across runs). A node
  # holds no installation service key: the zone calls it with a credential
  # signed for this node alone.
  node_register_key_file="$TARNI_ROOT/node_register_key"
  [ -s "$node_register_key_file" ] || head -c 24 /dev/urandom | base64 | tr -d '/+=' >"$node_register_key_file"
  chmod 600 "$node_register_key_file"
  cat >"$node_dir/profile.ini" <<INI
[log]
level = 6
[log.syslog]
enable = false
[db]
driver = sqlite3
source = $node_dir/node.db
[api]
addr = 127.0.0.1:9008
[global]
type = common
zone_url = http://127.0.0.1:$node_zone_port
auto_iptables = false
register_key = $(cat "$node_register_key_file")
; the account comes from the zone and is kept in config.ini
[account]
[ubex]
port_range = 40000,40999
tcp_port_range = 41000,41999
log_level = 1
[storage]
entries = local
[local]
type = fs
mnt_path = $node_store
INI
  chmod 600 "$node_dir/profile.ini"
  (cd "$node_dir" && exec "$node_bin") >>"$TARNI_ROOT/node.log" 2>&1 &
  pids+=($!)
  echo "run: node       http://127.0.0.1:9008/node/api/v1 (storage $node_store, log $TARNI_ROOT/node.log)"
fi
