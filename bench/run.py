"""Runs every measurement of docs/PERFORMANCE.md and prints the figures beside their references.

Started by bench/run.sh after the Release build:  python3 bench/run.py BUILD_DIR

Each figure is the median of several runs with its spread (lowest to highest), measured in
turn with its reference in the same run, and given as a ratio to it. Environment:
  AM_BENCH_REPS   runs per end-to-end figure (default 5)
  AM_BENCH_IDLE   seconds of idle CPU measurement (default 60)
  AM_BENCH_RECONNECTS  reconnects before counting descriptors (default 100; one per 5 s)
  AM_BENCH_ONLY   comma list of sections to run: frame,decode,ws,burst,quic,amqp,latency,resources,
                  interactive
"""
import json
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
BENCH = os.path.join(BUILD, "bench")
MONITOR = os.path.join(BUILD, "bin", "alert-monitor")
FEED = os.path.join(BUILD, "bin", "alert-feed")
PY = "/usr/bin/python3"
REPS = int(os.environ.get("AM_BENCH_REPS", "5"))
IDLE = float(os.environ.get("AM_BENCH_IDLE", "60"))
RECONNECTS = int(os.environ.get("AM_BENCH_RECONNECTS", "100"))
ONLY = set(filter(None, os.environ.get("AM_BENCH_ONLY", "").split(",")))
CERTS = os.path.join(ROOT, "tools", "alert-monitor-core", "testdata", "quic")
ALERTS = os.path.join(BUILD, "bench-alerts.jsonl")
RESULTS = os.path.join(BUILD, "bench-results.json")
WS_PATH = "/api/ws/alerts"

recorded = {}


def section(name):
    return not ONLY or name in ONLY


def say(text=""):
    print(text, flush=True)


def spread(values):
    """'median [low-high]' parts."""
    return statistics.median(values), min(values), max(values)


def fmt_num(v, unit=""):
    if v is None:
        return "-"
    a = abs(v)
    if a >= 1e6:
        s = f"{v / 1e6:.2f}M"
    elif a >= 1e4:
        s = f"{v / 1e3:.1f}k"
    elif a >= 100:
        s = f"{v:.0f}"
    elif a >= 10:
        s = f"{v:.1f}"
    else:
        s = f"{v:.2f}"
    return s + unit


def fmt_spread(values, unit=""):
    if not values:
        return "-"
    m, lo, hi = spread(values)
    return f"{fmt_num(m, unit)} [{fmt_num(lo)}-{fmt_num(hi)}]"


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    line = "  ".join(str(h).ljust(w) for h, w in zip(header, widths))
    say("  " + line)
    say("  " + "  ".join("-" * w for w in widths))
    for r in rows:
        say("  " + "  ".join(str(c).ljust(w) for c, w in zip(r, widths)))
    say()


# ---- Google Benchmark programs ---------------------------------------------------------------

def gbench(program, min_time="0.2"):
    out = subprocess.run(
        [os.path.join(BENCH, program), f"--benchmark_repetitions={REPS}",
         f"--benchmark_min_time={min_time}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    data = json.loads(out)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        runs.setdefault(b["run_name"], []).append(b)
    return data.get("context", {}), runs


def ns(b):
    """CPU time of one iteration: on a shared machine the wall-clock time also counts the time
    the benchmark waited for a core."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return b["cpu_time"] * scale


def frame_section():
    say("== Frame cost (Google Benchmark, frames built into a discarding writer) ==")
    _, runs = gbench("frame_bench")
    rows = []
    for shape in ("compact3", "standard3", "standard50_headlines"):
        build = [ns(b) for b in runs[f"BM_BuildFrame/{shape}"]]
        copy = [ns(b) for b in runs[f"BM_Memcpy/{shape}"]]
        add = [ns(b) for b in runs[f"BM_AddAlert/{shape}"]]
        dev = [ns(b) for b in runs[f"BM_RenderToDevNull/{shape}"]]
        wr = [ns(b) for b in runs[f"BM_WriteDevNull/{shape}"]]
        size = int(runs[f"BM_BuildFrame/{shape}"][0]["bytes_per_frame"])
        writes = runs[f"BM_RenderToDevNull/{shape}"][0]["writes_per_frame"]
        rows.append([shape, size, fmt_spread(build, " ns"), fmt_spread(copy, " ns"),
                     f"{statistics.median(build) / statistics.median(copy):.1f}x",
                     fmt_spread(add, " ns"), fmt_spread(dev, " ns"), fmt_spread(wr, " ns"),
                     f"{writes:g}"])
        recorded[f"frame/{shape}"] = {"bytes": size, "build_ns": build, "memcpy_ns": copy,
                                      "add_alert_ns": add, "render_devnull_ns": dev,
                                      "write_devnull_ns": wr, "writes_per_frame": writes}
    table(["frame", "bytes", "build", "memcpy (ref)", "build/memcpy", "add_alert",
           "build+write /dev/null", "write only (ref)", "writes/frame"], rows)


def decode_section():
    say("== Decode cost (Google Benchmark; reference: Boost.JSON bare event parse, no handler work) ==")
    _, runs = gbench("messages_bench")
    pairs = [
        ("BM_FromJsonBytes_Full", "BM_BareEventParse_Full"),
        ("BM_FromJsonBytes_Minimal", "BM_BareEventParse_Minimal"),
        ("BM_ServerAlertRow", "BM_BareEventParse_ServerAlert"),
        ("BM_ServerAlertRow_ReusedTree", "BM_BareEventParse_ServerAlert"),
        ("BM_TreeParse_Full", "BM_BareEventParse_Full"),
        ("BM_EventPass_Full", "BM_BareEventParse_Full"),
        ("BM_EventPass_ServerAlert", "BM_BareEventParse_ServerAlert"),
        ("BM_FromEvaluated", None),
        ("BM_Nlohmann_Full", "BM_BareEventParse_Full"),
        ("BM_Nlohmann_Minimal", "BM_BareEventParse_Minimal"),
        ("BM_Nlohmann_ServerAlert", "BM_BareEventParse_ServerAlert"),
    ]
    rows = []
    for case, ref in pairs:
        if case not in runs:
            continue
        t = [ns(b) for b in runs[case]]
        r = [ns(b) for b in runs[ref]] if ref else []
        mbps = statistics.median([b.get("bytes_per_second", 0) for b in runs[case]]) / 1e6
        rows.append([case[3:], fmt_spread(t, " ns"), fmt_num(mbps, " MB/s") if mbps else "-",
                     ref[3:] if ref else "-", fmt_spread(r, " ns") if r else "-",
                     f"{statistics.median(t) / statistics.median(r):.1f}x" if r else "-"])
        recorded[f"decode/{case}"] = {"ns": t, "ref": ref, "ref_ns": r}
    table(["case", "time", "throughput", "reference", "reference time", "ratio"], rows)


# ---- end to end ------------------------------------------------------------------------------

def drive(args, client, timeout=120):
    cmd = [os.path.join(BENCH, "pipeline_bench"), "--timeout", str(timeout)] + args + ["--"] + client
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 60)
    line = p.stdout.strip().splitlines()[-1] if p.stdout.strip() else "{}"
    try:
        r = json.loads(line)
    except json.JSONDecodeError:
        r = {"ok": False, "error": p.stdout + p.stderr}
    if not r.get("ok"):
        say(f"    (a run failed: {r.get('error', p.stderr.strip()[:200])})")
    return r


def feed_args(count, quic=False, rate=None, burst=False, tls=False):
    a = ["--feed", os.path.join(BENCH, "ws_burst") if burst else FEED, "--count", str(count),
         "--feed-arg", "--file", "--feed-arg", ALERTS, "--feed-arg", "--loop"]
    if rate:
        a += ["--rate", str(rate)]
    if quic or tls:
        for x in (["--quic"] if quic else []) + ["--tls-cert", os.path.join(CERTS, "server.pem"),
                                                 "--tls-key", os.path.join(CERTS, "server.key")]:
            a += ["--feed-arg", x]
        a += ["--env", "SSL_CERT_FILE=" + os.path.join(CERTS, "ca.pem")]
    return a


def monitor_cmd(config="monitor.toml", quic=False, tls=False):
    c = [MONITOR, "-c", os.path.join(ROOT, "bench", config)]
    if quic:
        return c + ["--protocol", "quic", "--quic-url", "quic://localhost:{PORT}"]
    if tls:
        return c + ["--websocket-url", "wss://localhost:{PORT}" + WS_PATH]
    return c + ["--websocket-url", "ws://127.0.0.1:{PORT}" + WS_PATH]


def py_cmd(count):
    return [PY, os.path.join(ROOT, "bench", "py_client.py"), "ws://127.0.0.1:{PORT}" + WS_PATH, str(count)]


def ok_values(results, key):
    return [r[key] for r in results if r.get("ok") and key in r]


MON_NULL = "monitor, stdout /dev/null"
MON_PTY = "monitor, stdout pty"
CONSUMER = "consumer only (monitor minus display)"
TRANSPORT = "transport ceiling (bare socket client)"
OUT_NULL = "output ceiling, /dev/null"
OUT_PTY = "output ceiling, pty"
PY_NULL = "python3-websockets client, /dev/null"
PY_PTY = "python3-websockets client, pty"
FRAMES_ONLY = "frames only, paced (frame_writer)"
# The monitor on a pty is done when its status line counts every alert: the final screen is
# drawn (frames the terminal could not take in time give way to newer ones).
FINAL_SCREEN = ["--sink", "pty", "--done", "status", "--shown", "status"]
BURST = 100000
BURST_FINAL = "monitor, final screen on a pty"
MON_NULL_VIEW = "monitor -i (live view), stdout /dev/null"
MON_PTY_VIEW = "monitor -i (live view), final screen on a pty"


def throughput_section(title, key, plan):
    say(f"== {title} ==")
    cases = {}
    for _ in range(REPS):
        for label, args, client in plan:  # interleaved, so that every case sees the same noise
            cases.setdefault(label, []).append(drive(args, client))
    rates = {k: ok_values(v, "rate") for k, v in cases.items()}
    cpus = {k: ok_values(v, "cpu_us_per_alert") for k, v in cases.items()}
    med = {k: statistics.median(v) if v else None for k, v in rates.items()}
    cpu = {k: statistics.median(v) if v else None for k, v in cpus.items()}
    rows = [[label, fmt_spread(rates[label], "/s"), fmt_spread(cpus[label], " us"),
             f"{len(rates[label])}/{REPS}"] for label, _, _ in plan]
    table(["case", "alerts/s median [low-high]", "client CPU per alert", "runs ok"], rows)
    recorded[key] = cases

    def ratio(a, b, d=med):
        return f"{d[a] / d[b]:.2f}" if d.get(a) and d.get(b) else "-"

    for sink, mon, out, py in (("/dev/null", MON_NULL, OUT_NULL, PY_NULL), ("pty", MON_PTY, OUT_PTY, PY_PTY)):
        if mon not in med:
            continue
        parts = []
        ceilings = [c for c in (TRANSPORT, out) if med.get(c)]
        if ceilings:
            lower = min(ceilings, key=lambda c: med[c])
            parts.append(f"monitor / lower ceiling ({lower}) = {ratio(mon, lower)}")
        if med.get(CONSUMER):
            parts.append(f"monitor / consumer only = {ratio(mon, CONSUMER)}")
        if med.get(py):
            parts.append(f"monitor / python = {ratio(mon, py)} (CPU per alert python / monitor = "
                         f"{ratio(py, mon, cpu)})")
        say(f"  stdout {sink}: " + "; ".join(parts))
    say()
    return med


def websocket_sections(frame_bytes):
    n = 20000
    throughput_section(
        f"End-to-end over WebSocket from alert-feed ({n} alerts, --rate unlimited: paced by alert-feed itself)",
        "e2e/ws/alert-feed", [
            (MON_NULL, feed_args(n) + ["--sink", "null", "--done", "quiet"], monitor_cmd()),
            (MON_PTY, feed_args(n) + FINAL_SCREEN, monitor_cmd("monitor-burst.toml")),
            (TRANSPORT, feed_args(n) + ["--sink", "null", "--done", "exit"],
             [os.path.join(BENCH, "ws_sink"), "127.0.0.1", "{PORT}", str(n), WS_PATH]),
            (PY_NULL, feed_args(n) + ["--sink", "null", "--done", "exit"], py_cmd(n)),
            (PY_PTY, feed_args(n) + ["--sink", "pty", "--done", "exit"], py_cmd(n)),
        ])
    throughput_section(
        f"End-to-end over WebSocket with TLS (wss://) from alert-feed ({n} alerts, --rate unlimited)",
        "e2e/wss/alert-feed", [
            (MON_NULL, feed_args(n, tls=True) + ["--sink", "null", "--done", "quiet"],
             monitor_cmd(tls=True)),
            (MON_PTY, feed_args(n, tls=True) + FINAL_SCREEN, monitor_cmd("monitor-burst.toml", tls=True)),
        ])
    n, npy = 50000, 10000
    throughput_section(
        f"End-to-end over WebSocket from an unpaced source, ws_burst ({n} alerts; python {npy})",
        "e2e/ws/burst", [
            (MON_NULL, feed_args(n, burst=True) + ["--sink", "null", "--done", "quiet"], monitor_cmd()),
            (MON_PTY, feed_args(n, burst=True) + FINAL_SCREEN, monitor_cmd("monitor-burst.toml")),
            (CONSUMER, feed_args(n, burst=True) + ["--sink", "null", "--done", "exit"],
             [os.path.join(BENCH, "consumer_sink"), "ws", "ws://127.0.0.1:{PORT}" + WS_PATH, str(n)]),
            (TRANSPORT, feed_args(n, burst=True) + ["--sink", "null", "--done", "exit"],
             [os.path.join(BENCH, "ws_sink"), "127.0.0.1", "{PORT}", str(n), WS_PATH]),
            (OUT_NULL, ["--count", str(n), "--sink", "null", "--done", "exit"],
             [os.path.join(BENCH, "frame_writer"), str(n), str(frame_bytes)]),
            (OUT_PTY, ["--count", str(n), "--sink", "pty", "--done", "exit"],
             [os.path.join(BENCH, "frame_writer"), str(n), str(frame_bytes)]),
            (PY_NULL, feed_args(npy, burst=True) + ["--sink", "null", "--done", "exit"], py_cmd(npy)),
            (PY_PTY, feed_args(npy, burst=True) + ["--sink", "pty", "--done", "exit"], py_cmd(npy)),
        ])


def burst_section(frame_bytes):
    """A burst's final screen on a pty against the same pty taking one frame per alert."""
    n = BURST
    throughput_section(
        f"Final screen of a {n}-alert burst over WebSocket from ws_burst on a pty, against one frame per "
        "alert on the same kind of pty (frame_writer)",
        "e2e/ws/final-screen", [
            (BURST_FINAL, feed_args(n, burst=True) + FINAL_SCREEN, monitor_cmd("monitor-burst.toml")),
            (OUT_PTY, ["--count", str(n), "--sink", "pty", "--done", "exit"],
             [os.path.join(BENCH, "frame_writer"), str(n), str(frame_bytes)]),
        ])
    cases = recorded["e2e/ws/final-screen"]
    mon = median_of(cases.get(BURST_FINAL, []), "seconds")
    ref = median_of(cases.get(OUT_PTY, []), "seconds")
    if mon and ref:
        say(f"  time to the final screen {mon:.3f} s; one frame per alert {ref:.3f} s; "
            f"{ref / mon:.2f}x faster")
        say()


def interactive_section():
    """The interactive view, live and unfiltered, beside the monitor without it."""
    n = 50000
    throughput_section(
        f"The interactive view (-i) live and unfiltered, against the monitor without it, over "
        f"WebSocket from ws_burst ({n} alerts)",
        "e2e/ws/interactive", [
            (MON_NULL, feed_args(n, burst=True) + ["--sink", "null", "--done", "quiet"], monitor_cmd()),
            (MON_NULL_VIEW, feed_args(n, burst=True) + ["--sink", "null", "--done", "quiet"],
             monitor_cmd() + ["-i"]),
            (MON_PTY, feed_args(n, burst=True) + FINAL_SCREEN, monitor_cmd("monitor-burst.toml")),
            (MON_PTY_VIEW, feed_args(n, burst=True) + FINAL_SCREEN,
             monitor_cmd("monitor-burst.toml") + ["-i"]),
        ])
    cases = recorded["e2e/ws/interactive"]
    for without, with_view in ((MON_NULL, MON_NULL_VIEW), (MON_PTY, MON_PTY_VIEW)):
        a = median_of(cases.get(without, []), "cpu_us_per_alert")
        b = median_of(cases.get(with_view, []), "cpu_us_per_alert")
        if a and b:
            say(f"  CPU per alert with the view / without: {b / a:.3f} ({fmt_num(b, ' us')} / "
                f"{fmt_num(a, ' us')}; {with_view})")
    say()


def quic_section(frame_bytes):
    # alert-feed --quic opens one stream per message. No bare QUIC receiver exists: the nearest
    # transport ceiling is the consumer without the display.
    n = 5000
    throughput_section(
        f"End-to-end over QUIC from alert-feed --quic ({n} alerts, one stream each)",
        "e2e/quic", [
            (MON_NULL, feed_args(n, quic=True) + ["--sink", "null", "--done", "quiet"], monitor_cmd(quic=True)),
            (MON_PTY, feed_args(n, quic=True) + FINAL_SCREEN,
             monitor_cmd("monitor-burst.toml", quic=True)),
            (CONSUMER, feed_args(n, quic=True) + ["--sink", "null", "--done", "exit"],
             [os.path.join(BENCH, "consumer_sink"), "quic", "quic://localhost:{PORT}", str(n)]),
            (OUT_NULL, ["--count", str(n), "--sink", "null", "--done", "exit"],
             [os.path.join(BENCH, "frame_writer"), str(n), str(frame_bytes)]),
            (OUT_PTY, ["--count", str(n), "--sink", "pty", "--done", "exit"],
             [os.path.join(BENCH, "frame_writer"), str(n), str(frame_bytes)]),
        ])


def stamped_feed(count, rate):
    return ["--feed", os.path.join(BENCH, "ws_burst"), "--count", str(count), "--rate", str(rate),
            "--feed-arg", "--pace", "--feed-arg", "--stamp", "--feed-arg", "--file", "--feed-arg", ALERTS]


def latency_section(frame_bytes):
    say("== Latency: send time stamped into each alert's VOLUME cell by ws_burst --pace --stamp, to that "
        "stamp's first appearance on the client's terminal (pty) ==")
    rows = []
    for rate, secs in ((1000, 5), (10000, 2)):
        count = rate * secs
        clients = (
            # Done at the final screen, as the other pty runs: a terminal slower than the feed
            # has older frames replaced by newer ones, so counting frames would never finish.
            # A stamp whose every frame was replaced is never seen: "alerts" counts those seen.
            ("monitor", stamped_feed(count, rate) + ["--sink", "pty", "--stamps"] + FINAL_SCREEN[2:],
             monitor_cmd("monitor-burst.toml")),
            ("python3-websockets client", stamped_feed(count, rate) +
             ["--sink", "pty", "--done", "status", "--stamps", "--shown", "lines"], py_cmd(count)))
        # The clients' runs alternate, so that each has the machine in the same states as the
        # other: the cost of waking a sleeping thread, which sets both figures, moves by a factor
        # of two within an hour on a shared machine.
        reps = REPS if rate == 1000 else max(3, REPS // 2)
        runs_of = {label: [] for label, _, _ in clients}
        for _ in range(reps):
            for label, args, client in clients:
                runs_of[label].append(drive(args, client))
        for label, _, _ in clients:
            runs = runs_of[label]
            ok = [r for r in runs if r.get("ok") and "lat_p50_us" in r]
            rows.append([f"{rate}/s", label, fmt_spread([r["lat_p50_us"] for r in ok], " us"),
                         fmt_spread([r["lat_p99_us"] for r in ok], " us"),
                         fmt_spread([r.get("lat_p999_us", 0) for r in ok], " us"),
                         fmt_spread([r["lat_max_us"] for r in ok], " us"),
                         fmt_spread([r["cpu_us_per_alert"] for r in ok], " us"),
                         f"{ok[0]['lat_n'] if ok else 0} x {len(ok)}"])
            recorded[f"latency/{rate}/{label}"] = runs
    table(["rate", "client", "p50", "p99", "p99.9", "max", "client CPU per alert", "alerts x runs"], rows)
    # What drawing costs at this rate with nothing else to do: the monitor's frames' size, one
    # write each, one per 1/rate s, to the same kind of terminal.
    count = 5000
    runs = [drive(["--count", str(count), "--sink", "pty", "--done", "exit"],
                  [os.path.join(BENCH, "frame_writer"), str(count), str(frame_bytes), "10", "1000"])
            for _ in range(REPS)]
    recorded[f"latency/1000/{FRAMES_ONLY}"] = runs
    cpu = ok_values(runs, "cpu_us_per_alert")
    py = ok_values(recorded.get("latency/1000/python3-websockets client", []), "cpu_us_per_alert")
    share = f" ({statistics.median(cpu) / statistics.median(py):.2f} of python's)" if cpu and py else ""
    say(f"  1000/s, {FRAMES_ONLY} ({frame_bytes}-byte frames): CPU per frame {fmt_spread(cpu, ' us')}{share}")
    for label in ("monitor", "python3-websockets client"):
        ok = [r for r in recorded.get(f"latency/1000/{label}", []) if r.get("ok") and "lat_p99_us" in r]
        say(f"  1000/s, {label}, each run: p99 " + ", ".join(fmt_num(r["lat_p99_us"], " us") for r in ok) +
            "; p99.9 " + ", ".join(fmt_num(r.get("lat_p999_us"), " us") for r in ok))
    say()


def resources_section():
    say("== Resources of the monitor (default display settings) ==")
    first = []
    first_ref = []
    for _ in range(REPS):
        r = drive(feed_args(1) + ["--sink", "pty", "--done", "first-frame"], monitor_cmd("monitor-default.toml"))
        if r.get("ok"):
            first.append(r["first_frame_ms"])
        r = drive(["--count", "1", "--sink", "pty", "--done", "exit"],
                  [os.path.join(BENCH, "frame_writer"), "1", "1500"])
        if r.get("ok"):
            first_ref.append(r["seconds"] * 1000)
    say(f"  start to first frame: {fmt_spread(first, ' ms')}; reference, a bare C++ program's start "
        f"to its first write on the pty: {fmt_spread(first_ref, ' ms')}")

    # The default redraw draws frames of its own: count the alerts on the status line (the
    # buffer holds exactly 1000 after 1000 alerts).
    mem = drive(feed_args(1000) + ["--sink", "pty", "--done", "status", "--shown", "status", "--settle", "2",
                                   "--idle", str(IDLE)],
                monitor_cmd("monitor-default.toml"), timeout=120 + IDLE)
    py = drive(feed_args(1000) + ["--sink", "pty", "--done", "status", "--shown", "lines", "--settle", "2",
                                  "--idle", str(IDLE)],
               py_cmd(1000000),
               timeout=120 + IDLE)
    say(f"  with 1000 rows held: RSS {mem.get('rss_kb', '-')} kB steady, {mem.get('hwm_kb', '-')} kB peak, "
        f"of which private (anonymous) {mem.get('rss_anon_kb', '-')} kB; the rest is shared library and "
        f"program code (python3-websockets client after 1000 alerts: RSS {py.get('rss_kb', '-')} kB, "
        f"peak {py.get('hwm_kb', '-')} kB, private {py.get('rss_anon_kb', '-')} kB)")
    say(f"  idle CPU over {IDLE:g} s (connected, no traffic, redraw every 500 ms): "
        f"{fmt_num(mem.get('idle_cpu_percent'), ' %')} (python client, connected and idle: "
        f"{fmt_num(py.get('idle_cpu_percent'), ' %')})")
    rec = drive(["--feed", FEED, "--count", "1", "--feed-arg", "--close-after", "--feed-arg", "1",
                 "--sink", "pty", "--done", "reconnects", "--reconnects", str(RECONNECTS), "--settle", "0.5"],
                monitor_cmd("monitor-default.toml"), timeout=10 * RECONNECTS + 60)
    say(f"  open descriptors: {rec.get('fds_first', '-')} after the first connection, {rec.get('fds', '-')} "
        f"after {RECONNECTS} reconnects (the consumer waits 5 s between attempts)")
    say()
    recorded["resources"] = {"first_frame_ms": first, "first_write_ref_ms": first_ref, "memory_idle": mem,
                             "python": py, "reconnects": rec}


def amqp_section():
    say("== AMQP (bench/amqp_throughput.sh: alert-feed publishing into the test broker; reference: a bare "
        "python3-pika consumer with the same prefetch and one acknowledgement per message) ==")
    script = os.path.join(ROOT, "bench", "amqp_throughput.sh")
    if not os.path.exists(script):
        say("  not measured: bench/amqp_throughput.sh is not in this tree.")
        say()
        return
    try:
        p = subprocess.run(["bash", script, BUILD, os.environ.get("AM_BENCH_AMQP_COUNT", "5000")],
                           capture_output=True, text=True, timeout=180)
        out = (p.stdout + p.stderr).strip()
        recorded["amqp"] = out
        for line in out.splitlines()[-12:]:
            say("  " + line)
        if p.returncode != 0:
            say(f"  (the script ended with status {p.returncode})")
    except subprocess.TimeoutExpired:
        say("  not measured: the AMQP run took longer than 180 s.")
    say()


def median_of(results, key):
    values = ok_values(results, key)
    return statistics.median(values) if values else None


def goals_section():
    """The goals of the current round, each figure beside its reference from this run."""
    say("== Goals: figure, reference from this run, ratio ==")
    rows = []

    def ratio(a, b):
        return f"{a / b:.2f}" if a and b else "-"

    burst = recorded.get("e2e/ws/burst", {})
    dec = recorded.get("decode/BM_ServerAlertRow_ReusedTree", {})
    frame = recorded.get("frame/standard3", {})
    cpu_null = median_of(burst.get(MON_NULL, []), "cpu_us_per_alert")
    if dec and frame:
        # What one alert cannot cost less than: its decode, its row taken into the full buffer
        # with its frame built (add_alert: a frame with one new row, whose other rows' lines
        # were built for earlier frames), and one write of the frame.
        floor_us = (statistics.median(dec["ns"]) + statistics.median(frame["add_alert_ns"])
                    + statistics.median(frame["write_devnull_ns"])) / 1000
        rows.append(["1. CPU per alert, full speed, /dev/null (ws_burst)", fmt_num(cpu_null, " us"),
                     f"floor: decode + add_alert + write {fmt_num(floor_us, ' us')}", ratio(cpu_null, floor_us),
                     "<= 2"])
    rate_pty = median_of(burst.get(MON_PTY, []), "rate")
    ceiling_pty = median_of(burst.get(OUT_PTY, []), "rate")
    rows.append(["2. rate on a pty (ws_burst)", fmt_num(rate_pty, "/s"),
                 f"output ceiling {fmt_num(ceiling_pty, '/s')}", ratio(rate_pty, ceiling_pty), ">= 0.9"])
    final = recorded.get("e2e/ws/final-screen", {})
    t_mon = median_of(final.get(BURST_FINAL, []), "seconds")
    t_ref = median_of(final.get(OUT_PTY, []), "seconds")
    if t_mon and t_ref:
        rows.append([f"7. {BURST}-alert burst to its final screen on a pty (ws_burst)", fmt_num(t_mon, " s"),
                     f"one frame per alert {fmt_num(t_ref, ' s')}", ratio(t_ref, t_mon), ">= 1.5"])
    lat_m = recorded.get("latency/1000/monitor", [])
    lat_p = recorded.get("latency/1000/python3-websockets client", [])
    cpu_m = median_of(lat_m, "cpu_us_per_alert")
    cpu_p = median_of(lat_p, "cpu_us_per_alert")
    rows.append(["3. CPU per alert at 1000/s", fmt_num(cpu_m, " us"), f"python {fmt_num(cpu_p, ' us')}",
                 ratio(cpu_m, cpu_p), "<= 0.25"])
    # The runs alternate (see latency_section): each monitor run against the python run after it.
    pairs = [m["cpu_us_per_alert"] / p["cpu_us_per_alert"] for m, p in zip(lat_m, lat_p)
             if m.get("ok") and p.get("ok") and m.get("cpu_us_per_alert") and p.get("cpu_us_per_alert")]
    if pairs:
        rows.append(["   each monitor run against the python run after it", f"{len(pairs)} pairs",
                     "ratios " + ", ".join(f"{r:.2f}" for r in pairs), f"{statistics.median(pairs):.2f}",
                     "(median of the pairs)"])
    cpu_f = median_of(recorded.get(f"latency/1000/{FRAMES_ONLY}", []), "cpu_us_per_alert")
    if cpu_f:
        rows.append(["   the frames alone at 1000/s (frame_writer)", fmt_num(cpu_f, " us"),
                     f"python {fmt_num(cpu_p, ' us')}", ratio(cpu_f, cpu_p), "(a lower bound for goal 3)"])
    p99 = ok_values(lat_m, "lat_p99_us")
    if p99:
        rows.append(["4. p99 at 1000/s, worst of the runs", fmt_num(max(p99), " us"),
                     f"1 ms; python worst {fmt_num(max(ok_values(lat_p, 'lat_p99_us') or [0]), ' us')}",
                     ratio(max(p99), 1000.0), "< 1 in each run"])
    for case, label in (("BM_ServerAlertRow_ReusedTree", "server row"), ("BM_FromJsonBytes_Full", "evaluated alert, full")):
        d = recorded.get(f"decode/{case}")
        if d and d["ref_ns"]:
            t, r = statistics.median(d["ns"]), statistics.median(d["ref_ns"])
            rows.append([f"5. typed decode, {label}", fmt_num(t, " ns"), f"bare event parse {fmt_num(r, ' ns')}",
                         ratio(t, r), "<= 2.5"])
    mem = recorded.get("resources", {}).get("memory_idle", {})
    if mem.get("rss_anon_kb"):
        # The monitor's own memory (heap, stacks, buffers); its code and libraries are file pages
        # of the page cache that a second monitor would share.
        rows.append(["6. own memory (RssAnon) with 1000 rows", fmt_num(mem["rss_anon_kb"] / 1024, " MB"),
                     "4 MB", ratio(mem["rss_anon_kb"] / 1024, 4.0), "< 1"])
    table(["goal", "figure", "reference", "ratio", "goal ratio"], rows)


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return cpu, os.cpu_count(), load


def main():
    cpu, n, load = machine()
    say(f"machine: {n} cores, {cpu}; load average at start {load}; {REPS} runs per figure")
    say("(a shared machine: figures move with the load; compare the ratios, measured side by side)")
    say()
    with open(os.path.join(ROOT, "tools", "alert-feed", "sample-alerts.jsonl")) as src, open(ALERTS, "w") as dst:
        for line in src:
            if '"type":"Alert"' in line:
                dst.write(line)
    frame_bytes = 1400
    if section("frame"):
        frame_section()
        frame_bytes = recorded["frame/standard3"]["bytes"]
    if section("decode"):
        decode_section()
    if section("ws"):
        websocket_sections(frame_bytes)
    if section("burst"):
        burst_section(frame_bytes)
    if section("quic"):
        quic_section(frame_bytes)
    if section("amqp"):
        amqp_section()
    if section("latency"):
        latency_section(frame_bytes)
    if section("resources"):
        resources_section()
    if section("interactive"):
        interactive_section()
    goals_section()
    _, _, load = machine()
    say(f"load average at the end {load}; raw results in {RESULTS}")
    with open(RESULTS, "w") as f:
        json.dump(recorded, f, indent=1)


if __name__ == "__main__":
    t0 = time.monotonic()
    main()
    say(f"total {time.monotonic() - t0:.0f} s")
