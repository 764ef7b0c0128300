#!/usr/bin/env bash
# Builds the monitor and runs it against a local demo feed of synthetic alerts on loopback.
# Quit the monitor with q (or Esc, Control-C); the feed stops with it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --demo
echo "demo: building the monitor and alert-feed into build/"
# The options are those of scripts/test.sh (which switches the tests on), so that the test
# command reuses every object built here.
AM_TARGETS="alert_monitor_tui alert_feed" \
  bash scripts/build.sh -DAM_BUILD_TESTS=OFF -DAM_BUILD_BENCHMARKS=OFF

# The feed listens on a port the system picks and says which on its first line; the rest of its
# event lines are not needed here.
scratch=$(mktemp -d)
build/bin/alert-feed --port 0 --rate "${DEMO_RATE:-2}" \
  > >(head -n 1 >"$scratch/listening"; cat >/dev/null) 2>"$scratch/feed.err" &
feed=$!
trap 'kill "$feed" 2>/dev/null || true; wait "$feed" 2>/dev/null || true; rm -rf "$scratch"' EXIT
url=""
for _ in $(seq 100); do
  if [[ -s $scratch/listening ]]; then
    url=$(sed -n 's|^listening \(ws://[^ ]*\)$|\1/api/ws/alerts|p' "$scratch/listening")
    break
  fi
  kill -0 "$feed" 2>/dev/null || break
  sleep 0.1
done
if [[ -z $url ]]; then
  echo "demo: the alert feed did not start:" >&2
  cat "$scratch/feed.err" >&2
  exit 1
fi
build/bin/alert-monitor -c tools/alert-feed/demo.toml --websocket-url "$url" "$@"
