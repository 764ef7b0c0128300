#!/usr/bin/env bash
# Deliveries per second from the broker to the screen over AMQP, beside a bare consumer.
#
#   bench/amqp_throughput.sh [BUILD_DIR] [COUNT]      (MONITOR=..., FEED=... override the programs)
#
# Both consumers read a queue of their own bound to the fanout exchange of evaluated alerts, with
# the monitor's queue arguments, prefetch 10 and one acknowledgement per message:
#   1. bare:         python3-pika (Debian's /usr/bin/python3), counting and acknowledging only;
#   2. monitor-pty:  alert-monitor in a pseudo-terminal whose output is read as fast as it comes;
#   3. monitor-null: alert-monitor with its table written to /dev/null (keys still from a pty).
# For each, alert-feed publishes COUNT synthetic evaluated alerts as fast as it can; the figure is
# the number of deliveries consumed divided by the time from the first to the last one. The
# monitor's figure is read from its status line ("N alerts"), with max_alerts above COUNT so
# that N counts every delivery drawn.
#
# The broker is the test broker (AM_TEST_AMQP_URL, else scripts/test-broker.sh start); the run
# works in a virtual host of its own, deleted at the end. Messages live 5 s in these queues, as in
# the monitor's, so a consumer slower than the publisher may see fewer than COUNT; the line says
# how many arrived.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
COUNT=${2:-20000}
# Either program may come from elsewhere (for example a Release monitor beside a Debug feed).
MONITOR=${MONITOR:-$BUILD/bin/alert-monitor}
FEED=${FEED:-$BUILD/bin/alert-feed}
for bin in "$MONITOR" "$FEED"; do
  [[ -x $bin ]] || { echo "missing $bin (build alert_monitor_tui and alert_feed)" >&2; exit 2; }
done

URL=${AM_TEST_AMQP_URL:-$("$ROOT/scripts/test-broker.sh" start)}
CTL=${AM_TEST_RABBITMQCTL:-"$ROOT/scripts/test-broker.sh ctl"}
VHOST=am-bench-$$
$CTL add_vhost "$VHOST" >/dev/null
$CTL set_permissions -p "$VHOST" guest '.*' '.*' '.*' >/dev/null
WORK=$(mktemp -d)
cleanup() {
  $CTL delete_vhost "$VHOST" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
VURL=${URL%/*}/$VHOST

/usr/bin/python3 - "$MONITOR" "$FEED" "$VURL" "$COUNT" "$WORK" <<'PY'
import os, pty, re, select, signal, subprocess, sys, threading, time
import pika

monitor, feed, url, count, work = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
EXCHANGE = "halvenor.alerts.evaluated"
IDLE = 10.0  # seconds without a delivery that end a phase


def publish():
    """alert-feed publishing COUNT alerts as fast as it can; returns (process, start time)."""
    start = time.monotonic()
    # Its event lines go to a file: a pipe nobody reads while consuming would stop it when full.
    log = open(os.path.join(work, "feed.out"), "w+")
    p = subprocess.Popen([feed, "--amqp-url", url, "--count", str(count), "--rate", "10000000",
                          "--seed", "1"], stdout=log, stderr=subprocess.STDOUT, text=True)
    p.log = log
    return p, start


def finish_publish(p, start):
    p.wait(timeout=300)
    done = time.monotonic()
    p.log.seek(0)
    out = p.log.read()
    p.log.close()
    if p.returncode != 0 or f"done {count}" not in out:
        sys.exit(f"alert-feed failed ({p.returncode}): {out[-500:]}")
    return done - start


def connection():
    return pika.BlockingConnection(pika.URLParameters(url))


def bare():
    conn = connection()
    ch = conn.channel()
    ch.exchange_declare(EXCHANGE, "fanout", durable=True)
    q = "bench.bare"
    ch.queue_declare(q, arguments={"x-dead-letter-exchange": "", "x-dead-letter-routing-key": q + ".dlq",
                                   "x-message-ttl": 5000})
    ch.queue_declare(q + ".dlq", arguments={"x-message-ttl": 60000})
    ch.queue_bind(q, EXCHANGE)
    ch.basic_qos(prefetch_count=10)
    cpu_before = sum(os.times()[:2])
    p, start = publish()
    n, first, last = 0, None, None
    for method, _props, _body in ch.consume(q, inactivity_timeout=IDLE):
        if method is None:
            break
        ch.basic_ack(method.delivery_tag)
        last = time.monotonic()
        if first is None:
            first = last
        n += 1
        if n == count:
            break
    ch.cancel()
    cpu = sum(os.times()[:2]) - cpu_before
    publish_s = finish_publish(p, start)
    ch.queue_delete(q)
    ch.queue_delete(q + ".dlq")
    conn.close()
    return n, first, last, publish_s, cpu


def queue_consumers(name):
    conn = connection()
    try:
        return conn.channel().queue_declare(name, passive=True).method.consumer_count
    except pika.exceptions.ChannelClosedByBroker:
        return 0
    finally:
        if conn.is_open:
            conn.close()


def run_monitor(to_null):
    config = os.path.join(work, "monitor.toml")
    with open(config, "w") as f:
        f.write(f'[agent]\n\n[rabbitmq]\nurl = "{url}"\nprefetch_count = 10\n\n'
                f'[display]\nmax_alerts = {count + 1000}\naudio_alerts = false\n'
                'update_interval_ms = 1000\ndisplay_lines = 3\ndisplay_mode = "compact"\n')
    master, slave = pty.openpty()
    env = {k: v for k, v in os.environ.items()
           if k not in ("HALVENOR_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "PROTOCOL", "API_KEY", "QUIC_URL")}
    env.update(TERM="xterm", NO_COLOR="1")
    out = open(os.devnull, "wb") if to_null else slave
    proc = subprocess.Popen([monitor, "--config", config], stdin=slave, stdout=out, stderr=slave,
                            env=env, start_new_session=True)
    state = {"n": 0, "first": None, "last": None, "bytes": 0}
    stop = threading.Event()
    pattern = re.compile(rb"(\d+) alerts \(compact\)")
    tail = b""

    def drain():
        nonlocal tail
        while not stop.is_set():
            r, _, _ = select.select([master], [], [], 0.05)
            if not r:
                continue
            try:
                chunk = os.read(master, 1 << 16)
            except OSError:
                return
            state["bytes"] += len(chunk)
            found = pattern.findall(tail + chunk)
            tail = chunk[-64:]
            if found:
                n = int(found[-1])
                if n != state["n"]:
                    now = time.monotonic()
                    if state["first"] is None and n > 0:
                        state["first"] = now
                    state["n"], state["last"] = n, now

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    queue = EXCHANGE + ".alert-monitor-terminal"
    deadline = time.monotonic() + 30
    while queue_consumers(queue) < 1:
        if time.monotonic() > deadline or proc.poll() is not None:
            sys.exit("the monitor did not start consuming")
        time.sleep(0.2)
    dlq_before = queue_state(queue + ".dlq")
    p, start = publish()
    publish_s = finish_publish(p, start)
    if to_null:
        # The table goes to /dev/null: count acknowledged deliveries at the broker instead.
        n, first, last = count_from_broker(queue, start, dlq_before)
    else:
        while True:
            seen = state["last"] or start
            if state["n"] >= count or time.monotonic() - seen > IDLE:
                break
            time.sleep(0.05)
        n, first, last = state["n"], state["first"], state["last"]
    cpu = cpu_seconds(proc.pid)
    os.write(master, b"q")
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
    stop.set()
    reader.join()
    os.close(master)
    os.close(slave)
    return n, first, last, publish_s, cpu


def cpu_seconds(pid):
    """User and system CPU time of a running process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def queue_state(name):
    conn = connection()
    try:
        return conn.channel().queue_declare(name, passive=True).method.message_count
    except pika.exceptions.ChannelClosedByBroker:
        return 0
    finally:
        if conn.is_open:
            conn.close()


def count_from_broker(queue, start, dlq_before):
    """Deliveries drawn, from the queues' totals: published minus still queued minus expired
    (dead-lettered) during this run. Timed from the publisher's start to the last change of the
    queue's length."""
    conn = connection()
    ch = conn.channel()
    first = None
    last_ready, last_change = None, time.monotonic()
    while True:
        ok = ch.queue_declare(queue, passive=True).method
        dlq = ch.queue_declare(queue + ".dlq", passive=True).method
        now = time.monotonic()
        ready = ok.message_count
        if first is None and ready < count:
            first = start
        if ready != last_ready:
            last_ready, last_change = ready, now
        # Unacknowledged deliveries (at most the prefetch) are not counted as ready.
        if ready == 0 or now - last_change > IDLE:
            break
        time.sleep(0.02)
    conn.close()
    return count - (dlq.message_count - dlq_before) - ready, first, last_change


def line(name, n, first, last, publish_s, cpu):
    if n < 2 or first is None or last is None or last <= first:
        print(f"{name:<14} {n} of {count} deliveries, too few to time")
        return
    rate = (n - 1) / (last - first)
    print(f"{name:<14} {rate:8.0f} deliveries/s  {cpu * 1e6 / n:6.0f} us CPU each  "
          f"({n} of {count} in {last - first:.2f} s; publisher {count / publish_s:.0f} msg/s)")


print(f"AMQP deliveries per second, prefetch 10, one ack per message, {count} synthetic evaluated alerts")
line("bare-pika", *bare())
line("monitor-pty", *run_monitor(False))
line("monitor-null", *run_monitor(True))
PY
