#!/usr/bin/env bash
# Installs the Debian 12 packages that are missing for one job, and says which.
#
#   scripts/install-deps.sh [--demo | --fuzz]
#
#   (no option)  building everything and running every test: the libraries, GoogleTest, Google
#                Benchmark, a RabbitMQ server and the Python peers the tests drive
#   --demo       only what building the monitor and alert-feed needs (scripts/demo.sh)
#   --fuzz       everything, plus clang and its sanitizer runtimes (fuzz/run.sh)
#
# Runs apt-get as root, through sudo when started as another user.
set -euo pipefail

build=(
  build-essential cmake ninja-build git pkg-config ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  librabbitmq-dev libtermkey-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libhowardhinnant-date-dev libexpected-dev
)
tests=(
  openssl libgtest-dev libgmock-dev libbenchmark-dev
  rabbitmq-server amqp-tools python3 python3-pika python3-pyte python3-websockets tmux
)
fuzz=(clang-14 libclang-rt-14-dev)

case ${1:-} in
  "") packages=("${build[@]}" "${tests[@]}") ;;
  --demo) packages=("${build[@]}") ;;
  --fuzz) packages=("${build[@]}" "${tests[@]}" "${fuzz[@]}") ;;
  *)
    echo "usage: scripts/install-deps.sh [--demo | --fuzz]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "install-deps: installing ${#missing[@]} Debian packages with apt-get: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"
