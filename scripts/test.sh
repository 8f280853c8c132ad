#!/usr/bin/env bash
# The test command: installs what is missing, builds, starts the test
# servers, runs every test, and stops the servers it started.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
start=$(date +%s)

bash scripts/deps.sh
bash scripts/build.sh

bash scripts/services.sh start
bash scripts/services.sh start rabbitmq
trap 'bash "$ROOT/scripts/services.sh" stop' EXIT
eval "$(bash scripts/services.sh env)"

JOBS=${JOBS:-$(nproc)}
rc=0
ctest --test-dir build -j "$JOBS" --output-on-failure --no-tests=error || rc=$?

# The libraries whose bugs are memory or race bugs also run under the sanitizers.
if [ "$rc" = 0 ] && [ "${TARNI_SKIP_SANITIZERS:-0}" != 1 ]; then
  for san in address thread; do
    BUILD_DIR="$ROOT/build-$san" TARNI_SANITIZE=$san bash scripts/build.sh tarni_sanitize_tests
    ctest --test-dir "build-$san" -j "$JOBS" --output-on-failure --no-tests=error -L sanitize || { rc=$?; break; }
  done
fi

echo "test.sh: finished in $(( $(date +%s) - start )) s"
exit $rc
