#!/usr/bin/env bash
# Installs what is missing, builds, starts the test peers and runs every test, two at once per
# core, at most 8 (AM_TEST_JOBS to choose another number). Extra arguments are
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

# The broker starts while the tests build: its start is mostly waiting.
broker=""
if [[ -f scripts/test-broker.sh ]]; then
  mkdir -p build
  echo "test: starting the test broker beside the build"
  bash scripts/test-broker.sh start >build/test-broker-start.log 2>&1 &
  broker=$!
  trap '[[ -z $broker ]] || wait "$broker" || true; bash "$root/scripts/test-broker.sh" stop || true' EXIT
fi
bash scripts/build.sh -DAM_BUILD_TESTS=ON -DAM_BUILD_BENCHMARKS=OFF "$@"
if [[ -n $broker ]]; then
  status=0
  wait "$broker" || status=$?
  broker=""
  if ((status != 0)); then
    cat build/test-broker-start.log >&2
    echo "test: the test broker did not start" >&2
    exit 1
  fi
  echo "test: the test broker is running"
  eval "$(bash scripts/test-broker.sh env)"
fi
# Most tests wait on their peers far more than they compute: two at a time per core, so that a
# 2-core machine does not spend minutes waiting. On a 15-core machine, 15 at once made the two
# tests that stall a feed with SIGSTOP miss their screens (every time, in two runs); 8 at once
# passed every time.
cores=$(nproc)
jobs=${AM_TEST_JOBS:-$((2 * cores < 8 ? 2 * cores : 8))}
echo "test: running the tests, $jobs at a time"
set +e
ctest --test-dir build --output-on-failure --no-tests=error --timeout 600 -j"$jobs"
status=$?
set -e
t=$((SECONDS - start))
echo "test: $( ((status == 0)) && echo passed || echo FAILED ) after $((t / 60))m$((t % 60))s"
exit "$status"
