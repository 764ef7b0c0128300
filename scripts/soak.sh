#!/usr/bin/env bash
# Soak run of the monitor (not part of CI): alert-monitor in a pseudo-terminal against a local
# alert-feed sending 1,000 alerts a second, with a reconnect every SOAK_CLOSE_AFTER messages
# (the feed closes the connection, the monitor pauses 5 s and connects again). Every
# SOAK_INTERVAL seconds it prints the monitor's resident memory, open descriptors, CPU time
# and the number of connections the feed has accepted.
#
#   scripts/soak.sh [minutes]            (default 10)
#
# Environment: BUILD_DIR (default build), SOAK_TRANSPORT ws|quic (default ws), SOAK_RATE
# (default 1000), SOAK_CLOSE_AFTER (default 30000, one reconnect every ~35 s at 1000/s),
# SOAK_INTERVAL (default 10).
set -euo pipefail

minutes=${1:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
transport=${SOAK_TRANSPORT:-ws}
rate=${SOAK_RATE:-1000}
close_after=${SOAK_CLOSE_AFTER:-30000}
interval=${SOAK_INTERVAL:-10}
monitor=$build/bin/alert-monitor
feed=$build/bin/alert-feed
certs=$root/tools/alert-monitor-core/testdata/quic

for bin in "$monitor" "$feed"; do
  [[ -x $bin ]] || { echo "soak: $bin is missing (build it first)" >&2; exit 2; }
done
command -v script >/dev/null || { echo "soak: the script command (util-linux) is needed" >&2; exit 2; }

work=$(mktemp -d /tmp/am-soak-XXXXXX)
feed_pid=""
term_pid=""
cleanup() {
  [[ -n $term_pid ]] && kill "$term_pid" 2>/dev/null || true
  [[ -n $feed_pid ]] && kill "$feed_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

feed_args=(--port 0 --rate "$rate" --close-after "$close_after")
[[ $transport == quic ]] && feed_args+=(--quic --tls-cert "$certs/server.pem" --tls-key "$certs/server.key")
"$feed" "${feed_args[@]}" >"$work/feed.out" 2>"$work/feed.err" &
feed_pid=$!
for _ in $(seq 100); do
  grep -q '^listening ' "$work/feed.out" && break
  sleep 0.1
done
base=$(sed -n 's/^listening //p' "$work/feed.out" | head -1)
[[ -n $base ]] || { echo "soak: alert-feed did not start" >&2; cat "$work/feed.err" >&2; exit 1; }

cat >"$work/monitor.toml" <<EOF
[agent]
[display]
audio_alerts = false
update_interval_ms = 250
display_mode = "compact"
display_lines = 12
EOF
if [[ $transport == quic ]]; then
  connection=(--protocol quic --quic-url "$base")
  export SSL_CERT_FILE=$certs/ca.pem
else
  connection=(--websocket-url "$base/api/ws/alerts")
fi

# The terminal: script(1) runs the monitor on a pseudo-terminal, throws the screen away and
# passes on what is written to the fifo (q at the end).
mkfifo "$work/keys"
TERM=xterm SHELL=/bin/sh script -qfec "exec $monitor -c $work/monitor.toml ${connection[*]}" /dev/null \
  <"$work/keys" >/dev/null 2>&1 &
term_pid=$!
exec 3>"$work/keys"
pid=""
for _ in $(seq 100); do
  pid=$(cat "/proc/$term_pid/task/$term_pid/children" 2>/dev/null | awk '{print $1}')
  [[ -n $pid ]] && [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == *alert-monitor ]] && break
  sleep 0.1
done
[[ -n $pid ]] || { echo "soak: the monitor did not start" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
echo "soak: $transport at $rate alerts/s, reconnect every $close_after messages, $minutes min, monitor pid $pid"
printf '%8s %10s %5s %9s %11s %12s\n' seconds rss_kib fds cpu_s connections sent
rss_first=""; rss_max=0; rss_last=0; fds_first=""; fds_last=0
start=$(date +%s)
end=$((start + minutes * 60))
while :; do
  now=$(date +%s)
  if [[ ! -d /proc/$pid ]]; then
    echo "soak: the monitor has ended unexpectedly" >&2
    exit 1
  fi
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  fds=$(find "/proc/$pid/fd" -mindepth 1 -maxdepth 1 | wc -l)
  cpu=$(awk -v t="$ticks" '{sub(/.*\) /, ""); printf "%.1f", ($12 + $13) / t}' "/proc/$pid/stat")
  conns=$(grep -c -E '^(accepted|authenticated)$' "$work/feed.out" || true)
  sent=$(grep -c '^sent ' "$work/feed.out" || true)
  printf '%8d %10d %5d %9s %11d %12d\n' $((now - start)) "$rss" "$fds" "$cpu" "$conns" "$sent"
  rss_first=${rss_first:-$rss}; fds_first=${fds_first:-$fds}
  ((rss > rss_max)) && rss_max=$rss
  rss_last=$rss; fds_last=$fds
  ((now >= end)) && break
  sleep "$interval"
done

printf q >&3
exec 3>&-
status=0
wait "$term_pid" || status=$?
term_pid=""
echo "soak: monitor exit status $status"
echo "soak: VmRSS KiB first $rss_first, last $rss_last, max $rss_max; fds first $fds_first, last $fds_last"
