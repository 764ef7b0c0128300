#!/usr/bin/env bash
# Installs what is missing, builds, starts the test peers and runs every test, as many at once
# as there are cores, at most 8 (AM_TEST_JOBS to choose another number). Extra arguments are
# CMake options for the build (CI adds -DAM_WARNINGS_AS_ERRORS=ON).
#
# The tests are switched on whatever an earlier command (the demo, say) left in build/: the
# build options are the demo's, so only the tests themselves are compiled on top of it. A run
# in which no test was found fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
start=$SECONDS
bash scripts/install-deps.sh
bash scripts/build.sh -DAM_BUILD_TESTS=ON -DAM_BUILD_BENCHMARKS=OFF "$@"

if [[ -f scripts/test-broker.sh ]]; then
  trap 'bash "$root/scripts/test-broker.sh" stop || true' EXIT
  echo "test: starting the test broker"
  bash scripts/test-broker.sh start >/dev/null
  eval "$(bash scripts/test-broker.sh env)"
fi
# On a 15-core machine, 15 at once made the two tests that stall a feed with SIGSTOP miss their
# screens (every time, in two runs); 8 at once passed every time.
cores=$(nproc)
jobs=${AM_TEST_JOBS:-$((cores < 8 ? cores : 8))}
echo "test: running the tests, $jobs at a time"
set +e
ctest --test-dir build --output-on-failure --no-tests=error --timeout 600 -j"$jobs"
status=$?
set -e
t=$((SECONDS - start))
echo "test: $( ((status == 0)) && echo passed || echo FAILED ) after $((t / 60))m$((t % 60))s"
exit "$status"
