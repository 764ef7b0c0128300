#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the demo need (run as root).
#
#   scripts/install-deps.sh [--fuzz]     --fuzz adds clang and its sanitizer runtimes (fuzz/run.sh)
set -euo pipefail
packages=(
  build-essential cmake git pkg-config ca-certificates openssl
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  librabbitmq-dev libtermkey-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libhowardhinnant-date-dev libexpected-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  rabbitmq-server amqp-tools python3 python3-pika python3-pyte python3-websockets tmux
)
case ${1:-} in
  "") ;;
  --fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;
  *)
    echo "usage: scripts/install-deps.sh [--fuzz]" >&2
    exit 2
    ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
