#!/usr/bin/env bash
# A throw-away RabbitMQ node for the integration tests: loopback only, ports of its own,
# data under a scratch directory, no systemd.
#
#   scripts/test-broker.sh start   start the node (if not running) and print the AMQP URL
#   scripts/test-broker.sh env     print export lines for the tests (AM_TEST_AMQP_URL, ...)
#   scripts/test-broker.sh stop    stop the node and its epmd, by PID
#   scripts/test-broker.sh ctl ... run rabbitmqctl against the node
set -euo pipefail

RUN=${AM_TEST_BROKER_DIR:-/tmp/alert-monitor-test-broker}
AMQP_PORT=${AM_TEST_AMQP_PORT:-5699}
DIST_PORT=${AM_TEST_DIST_PORT:-25699}
EPMD_PORT=${AM_TEST_EPMD_PORT:-6699}
NODE=${AM_TEST_NODENAME:-amtest@localhost}
# How long a start may take before it is given up, in seconds.
START_LIMIT=${AM_TEST_BROKER_START_LIMIT:-60}
URL="amqp://guest:guest@127.0.0.1:${AMQP_PORT}/%2f"

export RABBITMQ_NODENAME=$NODE RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT=$AMQP_PORT \
  RABBITMQ_DIST_PORT=$DIST_PORT ERL_EPMD_PORT=$EPMD_PORT ERL_EPMD_ADDRESS=127.0.0.1 \
  RABBITMQ_MNESIA_BASE=$RUN/mnesia RABBITMQ_LOG_BASE=$RUN/log RABBITMQ_PID_FILE=$RUN/rabbit.pid \
  RABBITMQ_ENABLED_PLUGINS_FILE=$RUN/enabled_plugins \
  RABBITMQ_CONFIG_FILE=$RUN/rabbitmq \
  RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}" \
  RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"

ctl() { rabbitmqctl -q -n "$NODE" "$@"; }

# One look at the node, never longer than a few seconds: rabbitmqctl itself waits far longer for a
# node it cannot reach.
ready() { timeout 8 rabbitmqctl -q -n "$NODE" await_startup --timeout 5 >/dev/null 2>&1; }

# Why the node did not come up, as far as can be told from here.
explain_failure() {
  local host=${NODE#*@}
  echo "test broker: the node $NODE did not become ready within ${START_LIMIT}s" >&2
  if ! getent hosts "$host" >/dev/null 2>&1; then
    echo "test broker: the node's host name '$host' does not resolve (is it in /etc/hosts?)" >&2
  fi
  local f
  for f in "$RUN/start.out" "$RUN"/log/*.log; do
    [[ -s $f ]] || continue
    echo "test broker: last lines of $f:" >&2
    tail -n 15 "$f" | sed 's/^/  /' >&2
  done
}

epmd_pid() {
  # the epmd that listens on our port
  local pid
  for pid in $(pgrep -x epmd 2>/dev/null || true); do
    if tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q -- "$EPMD_PORT" ||
       tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "ERL_EPMD_PORT=$EPMD_PORT"; then
      echo "$pid"
    fi
  done
}

start() {
  if [[ -s $RUN/rabbit.pid ]] && kill -0 "$(cat "$RUN/rabbit.pid")" 2>/dev/null && ready; then
    echo "$URL"
    return 0
  fi
  mkdir -p "$RUN/mnesia" "$RUN/log"
  echo '[].' >"$RUN/enabled_plugins"
  # No disk-space alarm on small scratch disks; nothing else differs from the defaults.
  echo 'disk_free_limit.absolute = 1MB' >"$RUN/rabbitmq.conf"
  if [[ $(id -u) -eq 0 ]] && id rabbitmq >/dev/null 2>&1; then
    chown -R rabbitmq:rabbitmq "$RUN"
  fi
  rabbitmq-server -detached >"$RUN/start.out" 2>&1 || true
  local deadline=$((SECONDS + START_LIMIT))
  while ((SECONDS < deadline)); do
    if ready; then
      echo "$URL"
      return 0
    fi
    sleep 0.5
  done
  explain_failure
  # A node that never came up is not left behind.
  pkill -f -- "-epmd_port $EPMD_PORT " 2>/dev/null || true
  stop
  return 1
}

stop() {
  local pid=""
  [[ -s $RUN/rabbit.pid ]] && pid=$(cat "$RUN/rabbit.pid")
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    timeout 60 rabbitmqctl -q -n "$NODE" stop "$RUN/rabbit.pid" >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    local i
    for i in $(seq 40); do kill -0 "$pid" 2>/dev/null || break; sleep 0.25; done
    kill -0 "$pid" 2>/dev/null && kill -9 "$pid" 2>/dev/null || true
  fi
  local e
  for e in $(epmd_pid); do kill "$e" 2>/dev/null || true; done
  rm -f "$RUN/rabbit.pid"
}

case ${1:-} in
  start) start ;;
  stop) stop ;;
  env)
    echo "export AM_TEST_AMQP_URL='$URL'"
    echo "export AM_TEST_RABBITMQCTL='$(realpath "$0") ctl'"
    ;;
  ctl) shift; ctl "$@" ;;
  *) echo "usage: $0 start|stop|env|ctl ARGS..." >&2; exit 2 ;;
esac
