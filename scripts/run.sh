#!/usr/bin/env bash
# Runs the platform locally: installs what is missing, builds, starts the
# servers, writes a local configuration under TARNI_ROOT (default
# .state/root) and starts every program that is built, printing where each
# listens. Ctrl-C stops the programs and the servers.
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

# Each program that is built gets its local configuration and is started.
declare -A names=()  # pid -> the starter that started it
for starter in scripts/local/*.sh; do
  [ -e "$starter" ] || continue
  # shellcheck source=/dev/null
  . "$starter"
  for p in "${pids[@]}"; do
    [ -n "${names[$p]:-}" ] || names[$p]=$(basename "$starter" .sh)
  done
done

# The rows of one road and the client commands that run it.
ROOT="$ROOT" TARNI_MANAGER_PORT=${manager_port:-18086} TARNI_TRANSFER_PORT=${transfer_port:-18090} \
  TARNI_ZONE_PORT=${zone_port:-18095} bash "$ROOT/scripts/road_seed.sh" || echo "run: seeding the road users failed" >&2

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
