#!/usr/bin/env bash
# Configures and builds the project with CMake and Ninja.
#   BUILD_DIR (default build), BUILD_TYPE (default RelWithDebInfo),
#   TARNI_SANITIZE (empty, address or thread).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DTARNI_SANITIZE="${TARNI_SANITIZE:-}" >/dev/null
ninja -C "$BUILD_DIR" "$@"
