#!/usr/bin/env bash
# Builds the project under sanitizers and runs its tests there.
#
#   scripts/sanitize.sh [asan|tsan|all]      (default all)
#
#   asan: the whole project with AddressSanitizer + UndefinedBehaviorSanitizer (and leak checks)
#         in build-asan, then every unit and integration test through ctest.
#   tsan: ThreadSanitizer in build-tsan, only for the tests of the code that runs on several
#         threads: the alert event channel, the shutdown signal and the recorder
#         (alert_monitor_core_tests),
#         the broker pool's lock (halvenor_common_tests) and, when a test broker is given, the
#         broker pool against it (halvenor_common_itests).
#
# The broker integration tests need AM_TEST_AMQP_URL (and AM_TEST_RABBITMQCTL for the tests that
# drop connections), as printed by `scripts/test-broker.sh env`; without them they skip.
# Environment: AM_FAULT_RESTARTS (feed restarts in the fault tests, default 8 here),
# AM_SANITIZE_JOBS (build jobs, default: the number of cores), AM_TEST_JOBS (tests at once,
# default: the number of cores, at most 8: a sanitized test computes more than it waits),
# AM_SANITIZE_BUILD_TYPE (default Debug), AM_ASAN_BUILD and AM_TSAN_BUILD (build directories,
# default build-asan and build-tsan).
set -euo pipefail
cd "$(dirname "$0")/.."

what=${1:-all}
case $what in
  asan | tsan | all) ;;
  *)
    echo "usage: scripts/sanitize.sh [asan|tsan|all]" >&2
    exit 2
    ;;
esac

jobs=${AM_SANITIZE_JOBS:-$(nproc)}
cores=$(nproc)
test_jobs=${AM_TEST_JOBS:-$((cores < 8 ? cores : 8))}
build_type=${AM_SANITIZE_BUILD_TYPE:-Debug}
asan_dir=${AM_ASAN_BUILD:-build-asan}
tsan_dir=${AM_TSAN_BUILD:-build-tsan}
common=(-DCMAKE_BUILD_TYPE="$build_type" -DAM_BUILD_TESTS=ON -DAM_BUILD_BENCHMARKS=OFF)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

if [[ -z ${AM_TEST_AMQP_URL:-} ]]; then
  echo "note: AM_TEST_AMQP_URL is not set; the broker integration tests will skip"
fi

timings=()
failed=()
phase_start=0
begin() {
  echo "== $1"
  phase_start=$SECONDS
}
end() { timings+=("$(printf '%-12s %5ds' "$1" $((SECONDS - phase_start)))"); }
# Runs one test command; a failure is noted and the remaining phases still run.
check() {
  local name=$1
  shift
  if ! "$@"; then
    failed+=("$name")
  fi
}

run_asan() {
  begin "ASan+UBSan: configure and build everything ($asan_dir)"
  cmake -S . -B "$asan_dir" "${common[@]}" -DAM_SANITIZE=ON >/dev/null
  cmake --build "$asan_dir" -j"$jobs"
  end "asan build"

  begin "ASan+UBSan: unit and integration tests"
  # The feed-restart fault tests take 5 s a restart; the plain run does twenty, eight here
  # still pass the reconnect paths under the sanitizers several times after the warm-up.
  check "asan ctest" env AM_FAULT_RESTARTS="${AM_FAULT_RESTARTS:-8}" ctest --test-dir "$asan_dir" --output-on-failure --no-tests=error --timeout 600 \
    -j"$test_jobs"
  end "asan tests"
}

run_tsan() {
  begin "TSan: configure and build the concurrency tests ($tsan_dir)"
  cmake -S . -B "$tsan_dir" "${common[@]}" -DAM_TSAN=ON >/dev/null
  local targets=(alert_monitor_core_tests halvenor_common_tests)
  [[ -n ${AM_TEST_AMQP_URL:-} ]] && targets+=(halvenor_common_itests)
  cmake --build "$tsan_dir" -j"$jobs" --target "${targets[@]}"
  end "tsan build"

  begin "TSan: event channel, shutdown signal, broker pool"
  check "tsan alert_monitor_core_tests" "$tsan_dir"/tools/alert-monitor-core/alert_monitor_core_tests \
    --gtest_filter='AlertChannel.*:ShutdownSignal.*:RunReconnecting.*:Recorder.*'
  check "tsan halvenor_common_tests" "$tsan_dir"/agents/common/halvenor_common_tests
  if [[ -n ${AM_TEST_AMQP_URL:-} ]]; then
    check "tsan halvenor_common_itests" "$tsan_dir"/agents/common/halvenor_common_itests
  fi
  end "tsan tests"
}

[[ $what == asan || $what == all ]] && run_asan
[[ $what == tsan || $what == all ]] && run_tsan

echo "== sanitizer timings"
printf '%s\n' "${timings[@]}"
if (( ${#failed[@]} > 0 )); then
  echo "sanitizer runs failed: ${failed[*]}"
  exit 1
fi
echo "sanitizer runs passed"
