#!/usr/bin/env bash
# Builds the monitor and runs it against a local demo feed of synthetic alerts on loopback.
# Quit the monitor with q (or Esc, Control-C); the feed stops with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --demo
echo "demo: building the monitor and alert-feed into build/"
bash scripts/build.sh -DAM_BUILD_TESTS=OFF -DAM_BUILD_BENCHMARKS=OFF >/dev/null

build/bin/alert-feed --port 18765 --rate "${DEMO_RATE:-2}" >/dev/null 2>&1 &
feed=$!
trap 'kill "$feed" 2>/dev/null || true; wait "$feed" 2>/dev/null || true' EXIT
sleep 0.3
build/bin/alert-monitor -c tools/alert-feed/demo.toml "$@"
