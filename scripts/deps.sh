#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: quiet when everything is present; runs apt-get update only when
# something is missing.
set -euo pipefail

PKGS=(
  # toolchain
  g++ cmake ninja-build pkg-config git ca-certificates openssl
  clang libclang-rt-14-dev
  # libraries
  libboost1.74-dev libcurl4-openssl-dev nlohmann-json3-dev
  libmariadb-dev libsqlite3-dev sqlite3 libhiredis-dev
  libmongoc-dev libbson-dev librabbitmq-dev libldap-dev libwebsockets-dev
  libssl-dev liblog4cxx-dev libxlsxwriter-dev libgd-dev libexif-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev wrk nginx-light iperf3
  python3-openpyxl python3-websockets
  python3-pil
  vde2 vde-wirefilter
  # test servers
  mariadb-server mariadb-client redis-server redis-tools
  rabbitmq-server slapd ldap-utils python3-aiosmtpd
  # S3 test server (s3rver itself comes from npm, installed by services.sh) and the client that cross-checks it
  nodejs
  awscli

  # the node's firewall rules (tests run them in a private network namespace)
  iptables
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# Debian's nodejs comes without npm; a Node.js build that brings its own npm
# (and conflicts with Debian's npm package) needs nothing more.
command -v npm >/dev/null 2>&1 || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
echo "deps: installing ${missing[*]}" >&2
# slapd must not create a system database of its own; tests run their own.
echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
