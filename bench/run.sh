#!/usr/bin/env bash
# Builds the monitor, alert-feed and the benchmarks in Release (build-bench/ unless
# AM_BENCH_BUILD names another directory) and prints every figure of docs/PERFORMANCE.md,
# each beside its reference measured in the same run.
#
#   bash bench/run.sh
#
# AM_BENCH_REPS, AM_BENCH_IDLE, AM_BENCH_RECONNECTS and AM_BENCH_ONLY tune the run (see
# bench/run.py).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${AM_BENCH_BUILD:-$root/build-bench}"

mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DAM_BUILD_TESTS=OFF -DAM_BUILD_BENCHMARKS=ON > "$build/bench-configure.log" 2>&1 \
  || { cat "$build/bench-configure.log"; exit 1; }
cmake --build "$build" -j2 --target alert_monitor_tui alert_feed messages_bench frame_bench \
  pipeline_bench ws_sink ws_burst consumer_sink frame_writer > "$build/bench-build.log" 2>&1 \
  || { tail -50 "$build/bench-build.log"; exit 1; }
exec /usr/bin/python3 "$root/bench/run.py" "$build"
