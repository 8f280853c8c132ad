#!/usr/bin/env bash
# Starts, stops and describes the real servers that the tests and the local
# stack use, each on 127.0.0.1 with its data under one state folder.
#
#   scripts/services.sh start   start what is not running (safe to run twice)
#   scripts/services.sh start slapd [...]   start only the named servers
#   scripts/services.sh stop    stop exactly the processes this script started
#   scripts/services.sh rabbitmqctl ARGS...   rabbitmqctl against this base's broker
#   scripts/services.sh env     print the servers' addresses as shell exports
#
# TARNI_STATE (default: <repo>/.state) holds the data; TARNI_PORT_BASE
# (default 23000) moves every port: MariaDB +306, Redis +379, slapd +389 (its
# ldaps +390), s3rver +490 (npm s3rver, credentials S3RVER/S3RVER), SMTP
# sinks +25..+29 (scripts/smtp_sink.py), RabbitMQ +672 (its distribution
# +673, epmd +674, CLI distribution +682..+692), MongoDB-wire (congodb) +717.
# `start` with no name starts every server; `start NAME...` only those.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
STATE=${TARNI_STATE:-$ROOT/.state}
BASE=$STATE/services
PORT_BASE=${TARNI_PORT_BASE:-23000}
MYSQL_PORT=$((PORT_BASE + 306))
REDIS_PORT=$((PORT_BASE + 379))
DB_NAME=tarni_test
DB_USER=tarni_test
DB_PASS=tarni_test_pw
S3_PORT=$((PORT_BASE + 490))
SMTP_STARTTLS_PORT=$((PORT_BASE + 25))
SMTP_TLS_PORT=$((PORT_BASE + 26))
SMTP_BADCERT_PORT=$((PORT_BASE + 27))
SMTP_PLAIN_PORT=$((PORT_BASE + 28))
SMTP_REMOTE_PORT=$((PORT_BASE + 29))
SMTP_USER=sink@tarni.test
SMTP_PASS=sink_pw
RABBITMQ_PORT=$((PORT_BASE + 672))
LDAP_PORT=$((PORT_BASE + 389))
LDAPS_PORT=$((PORT_BASE + 390))
LDAP_SUFFIX="dc=tarni,dc=test"
LDAP_ADMIN_DN="cn=admin,$LDAP_SUFFIX"
LDAP_ADMIN_PW=tarni_ldap_admin_pw
MONGO_PORT=$((PORT_BASE + 717))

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

# While a server starts: its process is still there. The name is not
# checked, since until the forked shell has run exec its command line is
# the shell's own, and a loaded machine can take that long.
started() {
  local p
  p=$(cat "$1" 2>/dev/null) || return 1
  [ -n "$p" ] && kill -0 "$p" 2>/dev/null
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
    started "$D/server.pid" || { log "mariadbd exited, see $D/error.log"; return 1; }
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
    started "$D/server.pid" || { log "redis-server exited, see $D/redis.log"; return 1; }
    sleep 0.05
  done
  log "redis on 127.0.0.1:$REDIS_PORT"
}

# OpenLDAP slapd with the directory-user schema (objectClass user with
# userPrincipalName, mail, displayName) under $LDAP_SUFFIX. Anonymous clients
# may search (a sign-in name is looked up before the bind), passwords are
# only compared. Searches without paging return at most 5 entries; paged
# searches return everything, so tests see whether a client pages. ldaps
# uses a self-signed certificate for 127.0.0.1 (slapd/cert.pem).
start_slapd() {
  local D=$BASE/slapd
  mkdir -p "$D/db"
  if alive "$D/server.pid" slapd; then return 0; fi
  if port_open "$LDAP_PORT" || port_open "$LDAPS_PORT"; then
    log "port $LDAP_PORT or $LDAPS_PORT is taken by another process; set TARNI_PORT_BASE"; return 1
  fi
  if [ ! -f "$D/cert.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$D/key.pem" -out "$D/cert.pem" -days 3650 \
      -subj "/CN=127.0.0.1" -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" >/dev/null 2>&1 \
      || { log "could not make the slapd certificate"; return 1; }
  fi
  cat >"$D/slapd.conf" <<CONF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/nis.schema
include /etc/ldap/schema/inetorgperson.schema
include $ROOT/scripts/ldap/directory-user.schema
pidfile $D/slapd.pid
argsfile $D/slapd.args
TLSCertificateFile $D/cert.pem
TLSCertificateKeyFile $D/key.pem
modulepath /usr/lib/ldap
moduleload back_mdb
database mdb
maxsize 67108864
suffix "$LDAP_SUFFIX"
rootdn "$LDAP_ADMIN_DN"
rootpw $(slappasswd -s "$LDAP_ADMIN_PW")
directory $D/db
index objectClass,uid,userPrincipalName eq
limits anonymous size.soft=5 size.hard=5 size.pr=1000 size.prtotal=unlimited
limits users size.soft=5 size.hard=5 size.pr=1000 size.prtotal=unlimited
access to attrs=userPassword by self write by anonymous auth by * none
access to * by * read
CONF
  setsid slapd -f "$D/slapd.conf" -h "ldap://127.0.0.1:$LDAP_PORT/ ldaps://127.0.0.1:$LDAPS_PORT/" -d 0 </dev/null >"$D/slapd.log" 2>&1 &
  echo $! >"$D/server.pid"
  for _ in $(seq 200); do
    ldapsearch -x -H "ldap://127.0.0.1:$LDAP_PORT/" -s base -b "" namingContexts >/dev/null 2>&1 && break
    started "$D/server.pid" || { log "slapd exited, see $D/slapd.log"; return 1; }
    sleep 0.05
  done
  local rc=0
  ldapadd -c -x -H "ldap://127.0.0.1:$LDAP_PORT/" -D "$LDAP_ADMIN_DN" -w "$LDAP_ADMIN_PW" >"$D/seed.log" 2>&1 <<LDIF || rc=$?
dn: $LDAP_SUFFIX
objectClass: dcObject
objectClass: organization
o: Tarni test directory
dc: tarni
LDIF
  # 68: the suffix exists from an earlier start.
  [ "$rc" = 0 ] || [ "$rc" = 68 ] || { log "could not seed the directory, see $D/seed.log"; return 1; }
  log "slapd on 127.0.0.1:$LDAP_PORT"
}

# S3 test server: s3rver from npm, installed once under the state folder.
start_s3() {
  local D=$BASE/s3 N=$STATE/npm
  mkdir -p "$D/data" "$N"
  if alive "$D/server.pid" s3rver; then return 0; fi
  if port_open "$S3_PORT"; then
    log "port $S3_PORT is taken by another process; set TARNI_PORT_BASE"; return 1
  fi
  if [ ! -x "$N/node_modules/.bin/s3rver" ]; then
    [ -f "$N/package.json" ] || echo '{"private":true}' >"$N/package.json"
    (cd "$N" && npm install --no-audit --no-fund s3rver@3.7.1 >"$D/npm.log" 2>&1) \
      || { log "npm install s3rver failed, see $D/npm.log"; return 1; }
  fi
  # s3rver makes its continuation tokens with DES, which Node's OpenSSL 3
  # keeps in the legacy provider: without it every second listing page fails.
  NODE_OPTIONS=--openssl-legacy-provider setsid "$N/node_modules/.bin/s3rver" -d "$D/data" -a 127.0.0.1 -p "$S3_PORT" --no-vhost-buckets --silent \
    </dev/null >"$D/s3rver.log" 2>&1 &
  echo $! >"$D/server.pid"
  for _ in $(seq 400); do
    port_open "$S3_PORT" && break
    started "$D/server.pid" || { log "s3rver exited, see $D/s3rver.log"; return 1; }
    sleep 0.05
  done
  log "s3rver on 127.0.0.1:$S3_PORT"
}

# SMTP sinks (scripts/smtp_sink.py): a test CA, a certificate for
# localhost/127.0.0.1/127.0.0.2 and one for another name, both from that CA.
smtp_certs() {
  local D=$1
  [ -s "$D/ca.pem" ] && [ -s "$D/server.pem" ] && [ -s "$D/other.pem" ] && return 0
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$D/ca.key" -out "$D/ca.pem" -days 3650 \
    -subj "/CN=tarni test CA" -addext "basicConstraints=critical,CA:true" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  local n
  for n in server other; do
    local san="DNS:localhost,IP:127.0.0.1,IP:127.0.0.2" cn=localhost
    [ "$n" = other ] && san="DNS:other.example" cn=other.example
    openssl req -newkey rsa:2048 -nodes -keyout "$D/$n.key" -out "$D/$n.csr" -subj "/CN=$cn" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:false\nextendedKeyUsage=serverAuth\n' "$san" >"$D/$n.ext"
    openssl x509 -req -in "$D/$n.csr" -CA "$D/ca.pem" -CAkey "$D/ca.key" -CAcreateserial -days 3650 \
      -extfile "$D/$n.ext" -out "$D/$n.pem" 2>/dev/null
  done
}

start_smtp() {
  local D=$BASE/smtp p
  mkdir -p "$D/out"
  if alive "$D/server.pid" smtp_sink.py; then return 0; fi
  for p in $SMTP_STARTTLS_PORT $SMTP_TLS_PORT $SMTP_BADCERT_PORT $SMTP_PLAIN_PORT; do
    if port_open "$p"; then log "port $p is taken by another process; set TARNI_PORT_BASE"; return 1; fi
  done
  smtp_certs "$D" || { log "could not make the SMTP test certificates"; return 1; }
  setsid /usr/bin/python3 "$ROOT/scripts/smtp_sink.py" "$D/out" "$D/server.pem" "$D/server.key" \
    "$D/other.pem" "$D/other.key" "$SMTP_USER" "$SMTP_PASS" "$SMTP_STARTTLS_PORT" "$SMTP_TLS_PORT" \
    "$SMTP_BADCERT_PORT" "$SMTP_PLAIN_PORT" "$SMTP_REMOTE_PORT" </dev/null >"$D/smtp.log" 2>&1 &
  echo $! >"$D/server.pid"
  for _ in $(seq 200); do
    grep -q "listening" "$D/smtp.log" 2>/dev/null && break
    alive "$D/server.pid" smtp_sink.py || { log "smtp sinks exited, see $D/smtp.log"; return 1; }
    sleep 0.05
  done
  log "smtp sinks on 127.0.0.1:$SMTP_STARTTLS_PORT..$SMTP_PLAIN_PORT and 127.0.0.2:$SMTP_REMOTE_PORT"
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
    started "$D/server.pid" || { log "rabbitmq-server exited, see $D/stdout.log and $D/log"; return 1; }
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
export TARNI_TEST_MONGO_URI="mongodb://127.0.0.1:$MONGO_PORT/?serverSelectionTimeoutMS=3000"
export TARNI_TEST_RABBITMQ_HOST=127.0.0.1
export TARNI_TEST_RABBITMQ_PORT=$RABBITMQ_PORT
export TARNI_TEST_RABBITMQ_USER=guest
export TARNI_TEST_RABBITMQ_PASSWORD=guest
export TARNI_TEST_S3_ENDPOINT=http://127.0.0.1:$S3_PORT
export TARNI_TEST_S3_ACCESS_KEY=S3RVER
export TARNI_TEST_S3_SECRET_KEY=S3RVER
export TARNI_TEST_S3_REGION=us-east-1
export TARNI_TEST_S3RVER_BIN=$STATE/npm/node_modules/.bin/s3rver
ENV
  if [ -f "$BASE/smtp/ca.pem" ]; then
    cat <<ENV
export TARNI_TEST_SMTP_CA=$BASE/smtp/ca.pem
export TARNI_TEST_SMTP_OUT=$BASE/smtp/out
export TARNI_TEST_SMTP_USER=$SMTP_USER
export TARNI_TEST_SMTP_PASSWORD=$SMTP_PASS
export TARNI_TEST_SMTP_STARTTLS_PORT=$SMTP_STARTTLS_PORT
export TARNI_TEST_SMTP_TLS_PORT=$SMTP_TLS_PORT
export TARNI_TEST_SMTP_BADCERT_PORT=$SMTP_BADCERT_PORT
export TARNI_TEST_SMTP_PLAIN_PORT=$SMTP_PLAIN_PORT
export TARNI_TEST_SMTP_REMOTE_PORT=$SMTP_REMOTE_PORT
ENV
  fi
  if alive "$BASE/slapd/server.pid" slapd; then
    cat <<ENV
export TARNI_TEST_LDAP_URL=ldap://127.0.0.1:$LDAP_PORT/
export TARNI_TEST_LDAPS_URL=ldaps://127.0.0.1:$LDAPS_PORT/
export TARNI_TEST_LDAP_CACERT=$BASE/slapd/cert.pem
export TARNI_TEST_LDAP_BASE_DN=$LDAP_SUFFIX
export TARNI_TEST_LDAP_ADMIN_DN=$LDAP_ADMIN_DN
export TARNI_TEST_LDAP_ADMIN_PASSWORD=$LDAP_ADMIN_PW
ENV
  fi
}

# MongoDB-wire test server: congodb (npm @push.rocks/smartmongo 2.2.0, pure
# JavaScript, in memory), installed once under the state folder. It does not
# enforce unique indexes and accepts transactions on a single node.
install_congodb() {
  local N=$1
  mkdir -p "$N/congo"
  [ -f "$N/congo/node_modules/@push.rocks/smartmongo/dist_ts/congodb/index.js" ] && [ -f "$N/congo/congo.mjs" ] && return 0
  (
    cd "$N/congo" || exit 1
    echo '{"private":true,"type":"module"}' >package.json
    npm install --no-audit --no-fund --ignore-scripts bson@6 mingo@7 @push.rocks/smartfs@1.5.0 \
      @push.rocks/smartpath @push.rocks/smartpromise @push.rocks/smartrx >npm.log 2>&1 || exit 1
    npm pack --silent @push.rocks/smartmongo@2.2.0 >/dev/null 2>&1 || exit 1
    mkdir -p node_modules/@push.rocks/smartmongo
    tar xzf push.rocks-smartmongo-2.2.0.tgz -C node_modules/@push.rocks/smartmongo --strip-components=1 || exit 1
    cat >congo.mjs <<'JS'
import { CongoServer } from '@push.rocks/smartmongo/dist_ts/congodb/index.js';
const port = Number(process.argv[2] || 27117);
const server = new CongoServer({ port, host: '127.0.0.1' });
await server.start();
console.log(`congodb listening on 127.0.0.1:${port}`);
const stop = async () => { await server.stop(); process.exit(0); };
process.on('SIGTERM', stop); process.on('SIGINT', stop);
JS
  )
}

start_mongo() {
  local D=$BASE/mongo N=$STATE/npm
  mkdir -p "$D" "$N"
  if alive "$D/server.pid" congo.mjs; then return 0; fi
  if port_open "$MONGO_PORT"; then
    log "port $MONGO_PORT is taken by another process; set TARNI_PORT_BASE"; return 1
  fi
  install_congodb "$N" || { log "congodb install failed, see $N/congo/npm.log"; return 1; }
  (cd "$N/congo" && exec setsid node congo.mjs "$MONGO_PORT") </dev/null >"$D/congo.log" 2>&1 &
  echo $! >"$D/server.pid"
  for _ in $(seq 400); do
    port_open "$MONGO_PORT" && break
    alive "$D/server.pid" congo.mjs || { log "congodb exited, see $D/congo.log"; return 1; }
    sleep 0.05
  done
  log "congodb on 127.0.0.1:$MONGO_PORT"
}

case "${1:-}" in
  start)
    shift
    if [ $# -eq 0 ]; then
      set -- mariadb redis slapd s3 smtp rabbitmq mongo
    fi
    for s in "$@"; do
      case "$s" in
        mariadb) start_mariadb ;;
        redis) start_redis ;;
        slapd) start_slapd ;;
        s3) start_s3 ;;
        smtp) start_smtp ;;
        rabbitmq) start_rabbitmq ;;
        mongo) start_mongo ;;
        *) echo "services: unknown server $s" >&2; exit 2 ;;
      esac
    done
    ;;
  stop)
    if [ "${2:-}" = rabbitmq ]; then
      stop_rabbitmq
      exit 0
    fi
    stop_rabbitmq
    stop_pid "$BASE/mongo/server.pid" congo.mjs 10
    stop_pid "$BASE/slapd/server.pid" slapd 10
    stop_pid "$BASE/s3/server.pid" s3rver 10
    stop_pid "$BASE/smtp/server.pid" smtp_sink.py 10
    stop_pid "$BASE/redis/server.pid" redis-server 10
    stop_pid "$BASE/mariadb/server.pid" mariadbd 30
    ;;
  env)
    print_env
    ;;
  rabbitmqctl)
    shift
    rabbitmqctl_here "$@"
    ;;
  *)
    echo "usage: $0 start [NAME...]|stop [rabbitmq]|env|rabbitmqctl ARGS..." >&2
    exit 2
    ;;
esac
