#!/usr/bin/env bash
# Runs the platform locally: installs what is missing, builds, starts the
# servers, writes a local configuration under TARNI_ROOT (default
# .state/root) and starts every program that is built, in dependency order,
# each once the one before answers its health route, printing where each
# listens; then says that the platform is ready (the node online at its
# zone) with the commands of the road. Ctrl-C stops the programs and the
# servers.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
export TARNI_ROOT=${TARNI_ROOT:-$ROOT/.state/root}
mkdir -p "$TARNI_ROOT"

bash scripts/deps.sh
bash scripts/build.sh
# The servers the programs use (the directory and S3 servers serve tests only).
bash scripts/services.sh start mariadb redis smtp rabbitmq
eval "$(bash scripts/services.sh env)"

pids=()
cleaned=0
sleeper=
cleanup() {
  [ "$cleaned" = 1 ] && return
  cleaned=1
  [ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  bash "$ROOT/scripts/services.sh" stop
}
trap cleanup EXIT
trap 'cleanup; exit 0' INT TERM

echo "run: MariaDB  127.0.0.1:$TARNI_TEST_MYSQL_PORT (database $TARNI_TEST_MYSQL_DATABASE)"
echo "run: Redis    ${TARNI_TEST_REDIS_URL}"
echo "run: configuration under $TARNI_ROOT"

started_at=$SECONDS
# Each program that is built gets its local configuration and is started,
# in the order they depend on each other (the schema and the manager first,
# the node after its zone, the consoles last); each is waited for on its
# health route before the next one starts.
declare -A names=()  # pid -> the starter that started it
ready=()             # the programs that answered, in order
# wait_ready NAME URL STATUS [METHOD]: polls URL until it answers STATUS
# (the program serves and its stores answer); stops the stack when the
# program ends or does not answer within 60 s.
wait_ready() {
  local name=$1 url=$2 want=$3 method=${4:-GET} code p
  for _ in $(seq 1 300); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 -X "$method" "$url" || true)
    if [ "$code" = "$want" ]; then
      ready+=("$name")
      return 0
    fi
    for p in "${pids[@]}"; do
      if [ "${names[$p]:-}" = "$name" ] && ! kill -0 "$p" 2>/dev/null; then
        echo "run: $name ended before it answered $url; stopping the stack (see its log under $TARNI_ROOT)" >&2
        exit 1
      fi
    done
    sleep 0.2
  done
  echo "run: $name did not answer $url within 60 s; stopping the stack (see its log under $TARNI_ROOT)" >&2
  exit 1
}
start_program() {  # starter name; true when the starter started a program
  local started_before=${#pids[@]} started_pid
  # shellcheck source=/dev/null
  . "scripts/local/$1.sh"
  for started_pid in "${pids[@]}"; do
    [ -n "${names[$started_pid]:-}" ] || names[$started_pid]=$1
  done
  [ ${#pids[@]} -gt "$started_before" ]
}
# The starters in dependency order, each with its health route: the
# variable that holds its port (set by the starter) and the port without
# it, the path, the status it answers and the method.
health=(
  "manager manager_port 18086 /tarni/api/v1/zones 401 GET"
  "notification notification_port 18097 /notification_private/api/v1/mail_server_config 401 POST"
  "zone zone_port 18095 /zone/api/v1/is_alive 200 GET"
  "transfer transfer_port 18090 /transfer_private/api/v1/events 401 GET"
  "node node_port 9008 /node/api/v1/tasks/stop 401 POST"
  "archive archive_port 18098 /enqueue/archive 401 POST"
  "admin TARNI_ADMIN_PORT 18093 /admin/api/v1/information 200 GET"
  "company TARNI_COMPANY_PORT 18094 /tarni_admin/api/v1/tarni/company 401 GET"
)
for entry in "${health[@]}"; do
  read -r starter port_var port_default path want method <<<"$entry"
  start_program "$starter" || continue
  wait_ready "$starter" "http://127.0.0.1:${!port_var:-$port_default}$path" "$want" "$method"
  if [ "$starter" = node ]; then
    # The node is of use once it is online at its zone.
    zone_wait_bin="$ROOT/build/tests/e2e/road_client/road_zone_wait"
    if [ -x "$zone_wait_bin" ] && [ -s "$TARNI_ROOT/zone_id" ]; then
      if ! node_id=$("$zone_wait_bin" --zone "http://127.0.0.1:${zone_port:-18095}" \
          --zone-id "$(cat "$TARNI_ROOT/zone_id")" --zone-key-file "$TARNI_ROOT/zone_key" --timeout 60); then
        echo "run: the node did not come online at its zone within 60 s; stopping the stack (see $TARNI_ROOT/node.log)" >&2
        exit 1
      fi
      ready[-1]="node (online at its zone as $node_id)"
    fi
  fi
done

# The rows of one road and the client commands that run it.
seed_out=$(ROOT="$ROOT" TARNI_MANAGER_PORT=${manager_port:-18086} TARNI_TRANSFER_PORT=${transfer_port:-18090} \
  TARNI_ZONE_PORT=${zone_port:-18095} bash "$ROOT/scripts/road_seed.sh" 2>>"$TARNI_ROOT/road_seed.log") ||
  seed_out+=$'\n'"run: seeding the road users failed (see $TARNI_ROOT/road_seed.log)"
if [ ${#ready[@]} -gt 0 ]; then
  joined=$(printf ', %s' "${ready[@]}")
  echo "run: the platform is ready after $((SECONDS - started_at)) s: ${joined:2}"
fi
[ -z "$seed_out" ] || printf '%s\n' "$seed_out"

if [ ${#pids[@]} -eq 0 ]; then
  echo "run: no server program is built yet; the servers above stay up until Ctrl-C"
  # Waiting on a background sleep lets the trap run as soon as a signal comes.
  while true; do sleep 3600 & sleeper=$!; wait $sleeper; done
fi
# The first program that ends stops the stack: a platform with a program
# missing is not running. A signal ends the wait at once (the trap runs).
ended=
set +e
wait -n -p ended "${pids[@]}"
rc=$?
set -e
if [ -n "$ended" ]; then
  echo "run: ${names[$ended]:-program} (pid $ended) exited with status $rc; stopping the stack" >&2
  exit 1
fi
