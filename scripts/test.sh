#!/usr/bin/env bash
# Installs what is missing, builds, starts the test peers and runs every test.
# The tests are switched on whatever an earlier command (the demo, say) left in build/, and a
# run in which no test was found fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh
bash scripts/build.sh -DAM_WARNINGS_AS_ERRORS=ON -DAM_BUILD_TESTS=ON -DAM_BUILD_BENCHMARKS=OFF

if [[ -f scripts/test-broker.sh ]]; then
  trap 'bash "$root/scripts/test-broker.sh" stop || true' EXIT
  bash scripts/test-broker.sh start >/dev/null
  eval "$(bash scripts/test-broker.sh env)"
fi
cd build
ctest --output-on-failure --no-tests=error --timeout 600
