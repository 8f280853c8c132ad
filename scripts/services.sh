#!/usr/bin/env bash
# Starts, stops and describes the real servers that the tests and the local
# stack use, each on 127.0.0.1 with its data under one state folder.
#
#   scripts/services.sh start   start what is not running (safe to run twice)
#   scripts/services.sh start rabbitmq   start only the named servers
#   scripts/services.sh stop    stop exactly the processes this script started
#   scripts/services.sh env     print the servers' addresses as shell exports
#
# TARNI_STATE (default: <repo>/.state) holds the data; TARNI_PORT_BASE
# (default 23000) moves every port: MariaDB +306, Redis +379, RabbitMQ +672
# (its distribution +673, epmd +674, CLI distribution +682..+692).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE=${TARNI_STATE:-$ROOT/.state}
BASE=$STATE/services
PORT_BASE=${TARNI_PORT_BASE:-23000}
MYSQL_PORT=$((PORT_BASE + 306))
REDIS_PORT=$((PORT_BASE + 379))
RABBITMQ_PORT=$((PORT_BASE + 672))
DB_NAME=tarni_test
DB_USER=tarni_test
DB_PASS=tarni_test_pw

mkdir -p "$BASE"

log() { echo "services: $*" >&2; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# alive PIDFILE NAME: the recorded process exists and is the expected program.
alive() {
  local p
  p=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$p" ] && kill -0 "$p" 2>/dev/null || return 1
  grep -q "$2" "/proc/$p/cmdline" 2>/dev/null
}

stop_pid() { # PIDFILE NAME SECONDS
  local p
  alive "$1" "$2" || { rm -f "$1"; return 0; }
  p=$(cat "$1")
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq $(( ${3:-15} * 20 ))); do
    kill -0 "$p" 2>/dev/null || { rm -f "$1"; return 0; }
    sleep 0.05
  done
  kill -KILL "$p" 2>/dev/null || true
  rm -f "$1"
}

start_mariadb() {
  local D=$BASE/mariadb U RO=""
  U=$(id -un)
  mkdir -p "$D"
  if alive "$D/server.pid" mariadbd; then return 0; fi
  if port_open "$MYSQL_PORT"; then
    log "port $MYSQL_PORT is taken by another process; set TARNI_PORT_BASE"; return 1
  fi
  [ "$(id -u)" = 0 ] && RO="--user=root"
  if [ ! -d "$D/data/mysql" ]; then
    rm -rf "$D/data"
    mariadb-install-db --no-defaults $RO --datadir="$D/data" \
      --auth-root-authentication-method=socket --auth-root-socket-user="$U" --skip-test-db >"$D/install.log" 2>&1 \
      || { log "mariadb-install-db failed, see $D/install.log"; return 1; }
  fi
  rm -f "$D/mysqld.sock" "$D/mysqld.pid"
  setsid mariadbd --no-defaults $RO --datadir="$D/data" --socket="$D/mysqld.sock" --port="$MYSQL_PORT" \
    --bind-address=127.0.0.1 --pid-file="$D/mysqld.pid" --log-error="$D/error.log" --skip-name-resolve \
    --innodb-buffer-pool-size=128M --max-connections=500 --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_unicode_ci </dev/null >"$D/stdout.log" 2>&1 &
  echo $! >"$D/server.pid"
  for _ in $(seq 600); do
    mariadb-admin --no-defaults --socket="$D/mysqld.sock" -u"$U" ping >/dev/null 2>&1 && break
    alive "$D/server.pid" mariadbd || { log "mariadbd exited, see $D/error.log"; return 1; }
    sleep 0.1
  done
  mariadb --no-defaults --socket="$D/mysqld.sock" -u"$U" -e "
    CREATE DATABASE IF NOT EXISTS $DB_NAME CHARACTER SET utf8mb4;
    CREATE USER IF NOT EXISTS '$DB_USER'@'%' IDENTIFIED BY '$DB_PASS';
    CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$DB_PASS';
    GRANT ALL ON *.* TO '$DB_USER'@'%';
    GRANT ALL ON *.* TO '$DB_USER'@'localhost';" \
    || { log "could not create the test database"; return 1; }
  log "mariadb on 127.0.0.1:$MYSQL_PORT"
}

start_redis() {
  local D=$BASE/redis
  mkdir -p "$D"
  if alive "$D/server.pid" redis-server; then return 0; fi
  if port_open "$REDIS_PORT"; then
    log "port $REDIS_PORT is taken by another process; set TARNI_PORT_BASE"; return 1
  fi
  setsid redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --save '' --appendonly no --dir "$D" \
    --daemonize no --logfile "$D/redis.log" --maxclients 4000 </dev/null >/dev/null 2>&1 &
  echo $! >"$D/server.pid"
  for _ in $(seq 200); do
    redis-cli -p "$REDIS_PORT" ping 2>/dev/null | grep -q PONG && break
    alive "$D/server.pid" redis-server || { log "redis-server exited, see $D/redis.log"; return 1; }
    sleep 0.05
  done
  log "redis on 127.0.0.1:$REDIS_PORT"
}

# RabbitMQ: guest/guest on vhost "/", started only when asked for (it takes
# about 10 s). The Erlang node, its epmd and the CLI tools all use ports of
# this base and the loopback interface; HOME holds the node's cookie.
rabbitmq_env() {
  local D=$BASE/rabbitmq-$RABBITMQ_PORT
  mkdir -p "$D/mnesia" "$D/log" "$D/home"
  export HOME="$D/home"
  export RABBITMQ_CONF_ENV_FILE="$D/rabbitmq-env.conf"
  : >"$RABBITMQ_CONF_ENV_FILE"
  export RABBITMQ_CONFIG_FILE="$D/rabbitmq.conf" RABBITMQ_ENABLED_PLUGINS_FILE="$D/enabled_plugins"
  [ -f "$RABBITMQ_ENABLED_PLUGINS_FILE" ] || echo "[]." >"$RABBITMQ_ENABLED_PLUGINS_FILE"
  export RABBITMQ_MNESIA_BASE="$D/mnesia" RABBITMQ_LOG_BASE="$D/log" RABBITMQ_PID_FILE="$D/rabbit.pid"
  export RABBITMQ_NODENAME="tarni$RABBITMQ_PORT@localhost" RABBITMQ_DIST_PORT=$((RABBITMQ_PORT + 1))
  export ERL_EPMD_PORT=$((RABBITMQ_PORT + 2)) ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_CTL_DIST_PORT_MIN=$((RABBITMQ_PORT + 10)) RABBITMQ_CTL_DIST_PORT_MAX=$((RABBITMQ_PORT + 20))
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  printf 'listeners.tcp.default = 127.0.0.1:%s\nloopback_users = none\nlog.console = false\nlog.file.level = warning\n' \
    "$RABBITMQ_PORT" >"$RABBITMQ_CONFIG_FILE"
}

start_rabbitmq() {
  local D=$BASE/rabbitmq-$RABBITMQ_PORT
  mkdir -p "$D"
  if alive "$D/server.pid" rabbitmq-server && port_open "$RABBITMQ_PORT"; then return 0; fi
  if port_open "$RABBITMQ_PORT"; then
    log "port $RABBITMQ_PORT is taken by another process; set TARNI_PORT_BASE"; return 1
  fi
  ( rabbitmq_env
    setsid /usr/lib/rabbitmq/bin/rabbitmq-server </dev/null >"$D/stdout.log" 2>&1 &
    echo $! >"$D/server.pid" )
  for _ in $(seq 1200); do
    port_open "$RABBITMQ_PORT" && break
    alive "$D/server.pid" rabbitmq-server || { log "rabbitmq-server exited, see $D/stdout.log and $D/log"; return 1; }
    sleep 0.05
  done
  port_open "$RABBITMQ_PORT" || { log "rabbitmq did not open port $RABBITMQ_PORT within 60 s"; return 1; }
  log "rabbitmq on 127.0.0.1:$RABBITMQ_PORT"
}

stop_rabbitmq() {
  local D=$BASE/rabbitmq-$RABBITMQ_PORT
  [ -f "$D/server.pid" ] || return 0
  if alive "$D/server.pid" rabbitmq-server; then
    ( rabbitmq_env; /usr/lib/rabbitmq/bin/rabbitmqctl shutdown >/dev/null 2>&1 ) || true
    stop_pid "$D/server.pid" rabbitmq-server 15
  fi
  # The Erlang node itself (its pid file is written by the node).
  stop_pid "$D/rabbit.pid" beam 15
  for _ in $(seq 300); do port_open "$RABBITMQ_PORT" || break; sleep 0.05; done
  ( rabbitmq_env; epmd -kill >/dev/null 2>&1 ) || true
  rm -f "$D/server.pid"
}

# rabbitmqctl against this base's node (tests set policies and alarms).
rabbitmqctl_here() {
  ( rabbitmq_env; /usr/lib/rabbitmq/bin/rabbitmqctl "$@" )
}

print_env() {
  cat <<ENV
export TARNI_TEST_MYSQL_HOST=127.0.0.1
export TARNI_TEST_MYSQL_PORT=$MYSQL_PORT
export TARNI_TEST_MYSQL_USER=$DB_USER
export TARNI_TEST_MYSQL_PASSWORD=$DB_PASS
export TARNI_TEST_MYSQL_DATABASE=$DB_NAME
export TARNI_TEST_REDIS_URL=redis://127.0.0.1:$REDIS_PORT/0
export TARNI_TEST_RABBITMQ_HOST=127.0.0.1
export TARNI_TEST_RABBITMQ_PORT=$RABBITMQ_PORT
export TARNI_TEST_RABBITMQ_USER=guest
export TARNI_TEST_RABBITMQ_PASSWORD=guest
ENV
}

case "${1:-}" in
  start)
    if [ $# -gt 1 ]; then
      shift
      for name in "$@"; do "start_$name"; done
    else
      start_mariadb
      start_redis
    fi
    ;;
  stop)
    if [ "${2:-}" = rabbitmq ]; then
      stop_rabbitmq
    else
      stop_rabbitmq
      stop_pid "$BASE/redis/server.pid" redis-server 10
      stop_pid "$BASE/mariadb/server.pid" mariadbd 30
    fi
    ;;
  rabbitmqctl)
    shift
    rabbitmqctl_here "$@"
    ;;
  env)
    print_env
    ;;
  *)
    echo "usage: $0 start [NAME...]|stop [rabbitmq]|env|rabbitmqctl ARGS..." >&2
    exit 2
    ;;
esac
