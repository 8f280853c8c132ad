#!/usr/bin/env bash
# The user list of a 1,000-user page through the system console, with the
# online state from the real manager and without it, wrk on loopback.
#   bash bench/console_users/run.sh   (ROUNDS, DURATION (seconds), CONNS, THREADS, BUILD_DIR may be set)
# Needs MariaDB and Redis of scripts/services.sh (TARNI_PORT_BASE as for the tests).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
ninja -C "$BUILD_DIR" -j4 tarni_console_users_bench >/dev/null
bash "$ROOT/scripts/services.sh" start mariadb redis >/dev/null
eval "$(bash "$ROOT/scripts/services.sh" env)"
exec "$BUILD_DIR/bench/console_users/tarni_console_users_bench"
