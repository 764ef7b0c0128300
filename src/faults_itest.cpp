// The real alert-monitor in a pseudo-terminal against alert-feed on loopback, under faults:
// a feed that dies and comes back, a feed that goes silent, a burst while the terminal does not
// read, a terminal that goes away, secrets in the settings, certificates that must not be
// trusted, a message over the WebSocket size limit, and QUIC streams that announce large
// messages and send little of them.
//
// The log file is shared with every other run on the machine, so each test reads only what
// was appended after it started and picks its own lines by the port of its feed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "am_testing/broker.hpp"
#include "am_testing/process_harness.hpp"
#include "am_testing/sanitizers.hpp"

namespace alert_monitor {
namespace {

using namespace process_testing;

constexpr auto kStart = 20s;      // the monitor connects for the first time
constexpr auto kReconnect = 25s;  // the 5-second pause and one more attempt, on a busy machine
constexpr auto kExit = 10s;       // quit to exit: the consumer wait is bounded at 3 s

const std::filesystem::path kQuicCerts =
    std::filesystem::path{AM_SOURCE_DIR} / "tools" / "alert-monitor-core" / "testdata" / "quic";

struct DisplaySettings {
  std::size_t max_alerts = 30;
  std::size_t display_lines = 5;
};

std::string write_config(const TempDir& dir, DisplaySettings display = {},
                         std::string_view connection = {}) {
  std::string text = "[agent]\n";
  if (!connection.empty()) text += "[connection]\n" + std::string(connection) + "\n";
  text += "[display]\naudio_alerts = false\nupdate_interval_ms = 200\ndisplay_mode = \"compact\"\n";
  text += "max_alerts = " + std::to_string(display.max_alerts) + "\n";
  text += "display_lines = " + std::to_string(display.display_lines) + "\n";
  return dir.write("monitor.toml", text);
}

// The status line's count, e.g. " 30 alerts (compact)".
std::string status_count(std::size_t n) { return " " + std::to_string(n) + " alerts (compact)"; }

// One server message holding an alert row of `symbol`.
std::string alert_message(std::string_view symbol, std::string_view details = "Lvl: $4.07") {
  std::string text =
      R"({"type":"Alert","data":{"timestamp":"2024-05-01T13:30:05+00:00","symbol":")";
  text += symbol;
  text += R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
          R"("price":4.12,"move_amount":0.05,"move_percent":1.23,"volume":1500000,)"
          R"("volume_display":"1.5M","volume_ratio":3.4,"tier":"B","tier_display":"B","details":")";
  text += details;
  text += R"(","recommendation":"TAKE","confidence_score":0.82,"reasoning":[]}})";
  return text;
}

constexpr std::string_view kIdleFeed = R"({"type":"Status","data":{"connected":true}})";

std::vector<std::string> quic_feed_args(const std::string& cert, const std::string& key) {
  return {"--quic", "--tls-cert", cert, "--tls-key", key};
}
std::vector<std::string> testdata_quic_args() {
  return quic_feed_args((kQuicCerts / "server.pem").string(), (kQuicCerts / "server.key").string());
}
std::string testdata_ca_env() { return "SSL_CERT_FILE=" + (kQuicCerts / "ca.pem").string(); }

template <class... Lists>
std::vector<std::string> joined(std::vector<std::string> first, const Lists&... rest) {
  (first.insert(first.end(), rest.begin(), rest.end()), ...);
  return first;
}

struct Sample {
  long rss_kib = 0;
  int fds = 0;
};

Sample sample(pid_t pid) { return Sample{rss_kib(pid).value_or(-1), fd_count(pid).value_or(-1)}; }

using am_testing::kAddressSanitizer;

// Under AddressSanitizer freed memory waits in a quarantine of up to 256 MiB before it is
// reused, so the resident size of a program that frees a few MiB per connection grows for
// dozens of connections whatever it keeps. A monitor started while this object lives gets a
// small quarantine, so that its resident size tracks what it holds, as in a plain build.
class SmallQuarantineForChildren {
 public:
  SmallQuarantineForChildren() {
    if (!kAddressSanitizer) return;
    const char* current = std::getenv("ASAN_OPTIONS");
    if (current != nullptr) saved_ = current;
    const std::string options =
        (saved_ && !saved_->empty() ? *saved_ + ":" : std::string{}) + "quarantine_size_mb=4";
    ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  ~SmallQuarantineForChildren() {
    if (!kAddressSanitizer) return;
    if (saved_) {
      ::setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }
  SmallQuarantineForChildren(const SmallQuarantineForChildren&) = delete;
  SmallQuarantineForChildren& operator=(const SmallQuarantineForChildren&) = delete;

 private:
  std::optional<std::string> saved_;
};

void report(const std::string& what, const std::string& text) {
  ::testing::Test::RecordProperty(what, text);
  std::cout << "[ measured ] " << what << ": " << text << std::endl;
}

MonitorOptions transport_options(bool quic, const std::string& config, const std::string& url) {
  if (quic) return MonitorOptions({"-c", config, "--protocol", "quic", "--quic-url", url});
  return MonitorOptions({"-c", config, "--websocket-url", url});
}

// q ends the program with status 0 and the closing line.
void quit_and_expect_clean_exit(MonitorProcess& monitor) {
  ASSERT_EQ(monitor.quit(kExit), "");
  EXPECT_TRUE(contains(monitor.screen() + monitor.error_output(), "Alert Monitor stopped"));
}

// ---- 1. the feed dies and comes back ------------------------------------------------------

constexpr int kWarmUp = 5;  // restarts after which the allocator's pools have filled

// Twenty restarts, each costing the monitor's fixed 5-second pause. AM_FAULT_RESTARTS sets
// another count (the sanitizer run uses fewer), never fewer than the warm-up needs.
int restart_count() {
  int count = 20;
  if (const char* text = std::getenv("AM_FAULT_RESTARTS")) count = std::atoi(text);
  return std::max(count, kWarmUp + 2);
}
const int kRestarts = restart_count();

// `samples` holds one sample before the first restart and one after each. The allocator's
// pools fill up during the first few connections (about 5 MiB over the first dozen QUIC
// connections, then flat), so growth is measured from the sample after kWarmUp restarts, with
// a looser bound from the very first one; a leak per connection adds up over the remaining
// fifteen. Under AddressSanitizer the small quarantine fills first, its allocator keeps a
// little more per connection (about 200 KiB for QUIC), and detect_stack_use_after_return (its
// fake stacks) adds about 1.3 MiB per WebSocket restart on a 15-core machine, steadily over the
// sanitizer run's eight restarts, where without it the figure is flat; none of it is lost at
// exit, which the leak check there sees, so the bounds are four times larger under it.
void expect_steady(const std::vector<Sample>& samples, const std::string& name) {
  std::string fds, rss;
  for (const auto& s : samples) {
    fds += (fds.empty() ? "" : " ") + std::to_string(s.fds);
    rss += (rss.empty() ? "" : " ") + std::to_string(s.rss_kib);
  }
  report(name + " fds per restart", fds);
  report(name + " VmRSS KiB per restart", rss);
  ASSERT_GT(samples.size(), static_cast<std::size_t>(kWarmUp + 1));
  const long scale = kAddressSanitizer ? 4 : 1;
  const Sample& before = samples.front();
  const Sample& warm = samples[kWarmUp];
  const Sample& after = samples.back();
  EXPECT_LE(after.fds, before.fds + 1) << "descriptors leak across reconnects";
  EXPECT_LE(after.rss_kib, warm.rss_kib + scale * 4 * 1024) << "memory grows across reconnects";
  EXPECT_LE(after.rss_kib, before.rss_kib + scale * 12 * 1024) << "memory grows across reconnects";
}

TEST(FaultsEndToEnd, WebSocketFeedKilledAndRestartedRepeatedly) {
  TempDir dir;
  const auto config = write_config(dir);
  LogTail log;
  const std::vector<std::string> feed_args{"--rate", "20", "--seed", "11"};
  auto feed = std::make_unique<FeedProcess>(feed_args);
  ASSERT_GT(feed->port(), 0);
  const int port = feed->port();
  const std::string url = feed->base() + "/api/ws/alerts";
  auto quarantine = std::make_optional<SmallQuarantineForChildren>();
  MonitorProcess monitor(MonitorOptions({"-c", config, "--websocket-url", url}));
  quarantine.reset();
  ASSERT_TRUE(feed->wait_for("accepted", kStart));
  ASSERT_TRUE(monitor.wait_for_screen(status_count(30), kStart)) << "rows fill the buffer";
  std::vector<Sample> samples{sample(monitor.pid())};

  for (int i = 1; i <= kRestarts; ++i) {
    SCOPED_TRACE("restart " + std::to_string(i));
    feed.reset();  // SIGKILL: the connection ends without a Close frame
    feed = std::make_unique<FeedProcess>(feed_args, port);
    ASSERT_EQ(feed->port(), port);
    ASSERT_TRUE(feed->wait_for("accepted", kReconnect)) << log.appended();
    ASSERT_TRUE(monitor.running());
    if (i < kRestarts) samples.push_back(sample(monitor.pid()));
  }
  ASSERT_TRUE(monitor.wait_for_new_screen(status_count(30), 10s));
  std::this_thread::sleep_for(1s);
  samples.push_back(sample(monitor.pid()));
  expect_steady(samples, "ws restarts");
  EXPECT_EQ(log.count("Connecting to WebSocket: " + url + "\n"),
            static_cast<std::size_t>(kRestarts + 1));
  quit_and_expect_clean_exit(monitor);
}

// A QUIC server that vanishes sends nothing, so the monitor notices it only by the idle
// timeout (30 s). All restarts but the last therefore follow a close by the feed itself (the
// process is then killed during the monitor's pause), the last one is a plain kill while
// connected.
TEST(FaultsEndToEnd, QuicFeedKilledAndRestartedRepeatedly) {
  TempDir dir;
  const auto config = write_config(dir);
  LogTail log;
  const auto closing =
      joined(testdata_quic_args(),
             std::vector<std::string>{"--rate", "50", "--seed", "12", "--close-after", "40"});
  const auto steady =
      joined(testdata_quic_args(), std::vector<std::string>{"--rate", "20", "--seed", "13"});
  auto feed = std::make_unique<FeedProcess>(closing);
  ASSERT_GT(feed->port(), 0);
  const int port = feed->port();
  const std::string url = feed->base();
  auto quarantine = std::make_optional<SmallQuarantineForChildren>();
  MonitorProcess monitor(MonitorOptions({"-c", config, "--protocol", "quic", "--quic-url", url})
                             .with_env(testdata_ca_env()));
  quarantine.reset();
  ASSERT_TRUE(feed->wait_for("authenticated", kStart));
  ASSERT_TRUE(monitor.wait_for_screen(status_count(30), kStart));
  std::vector<Sample> samples{sample(monitor.pid())};

  for (int i = 1; i <= kRestarts - 1; ++i) {
    SCOPED_TRACE("restart after close " + std::to_string(i));
    ASSERT_TRUE(feed->wait_for("sent-close", 15s));
    // The feed writes the line just before it sends the close; let the datagram go out before
    // the process dies.
    std::this_thread::sleep_for(500ms);
    feed.reset();
    feed = std::make_unique<FeedProcess>(i < kRestarts - 1 ? closing : steady, port);
    ASSERT_EQ(feed->port(), port);
    ASSERT_TRUE(feed->wait_for("authenticated", kReconnect)) << log.appended();
    ASSERT_TRUE(monitor.running());
    samples.push_back(sample(monitor.pid()));
  }
  {
    SCOPED_TRACE("restart after a kill while connected");
    ASSERT_TRUE(feed->wait_for("sent 10 ", 10s));
    const auto killed_at = Clock::now();
    feed.reset();
    feed = std::make_unique<FeedProcess>(steady, port);
    ASSERT_TRUE(feed->wait_for("authenticated", 30s + kReconnect + 10s)) << log.appended();
    report("quic kill noticed and reconnected after (s)",
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - killed_at).count()));
    ASSERT_TRUE(monitor.running());
  }
  ASSERT_TRUE(monitor.wait_for_new_screen(status_count(30), 10s));
  std::this_thread::sleep_for(1s);
  samples.push_back(sample(monitor.pid()));
  expect_steady(samples, "quic restarts");
  EXPECT_EQ(log.count("QUIC alerts: connected to 127.0.0.1:" + std::to_string(port) + "\n"),
            static_cast<std::size_t>(kRestarts + 1));
  quit_and_expect_clean_exit(monitor);
}

// ---- 2. a feed that stops sending without closing --------------------------------------------

TEST(FaultsEndToEnd, SilentFeedKeepsTheConnectionAndQuitStillWorks) {
  struct Case {
    const char* name;
    bool quic;
  };
  for (const Case c : {Case{"websocket", false}, Case{"quic", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto config = write_config(dir);
    LogTail log;
    std::vector<std::string> args{"--rate", "20"};
    if (c.quic) args = joined(testdata_quic_args(), args);
    FeedProcess feed(args);
    ASSERT_GT(feed.port(), 0);
    const std::string url = c.quic ? feed.base() : feed.base() + "/api/ws/alerts";
    const std::string connected_line =
        c.quic ? "QUIC alerts: connected to 127.0.0.1:" + std::to_string(feed.port())
               : "Connecting to WebSocket: " + url;
    MonitorProcess monitor(transport_options(c.quic, config, url).with_env(testdata_ca_env()));
    ASSERT_TRUE(feed.wait_for(c.quic ? "authenticated" : "accepted", kStart));
    ASSERT_TRUE(monitor.wait_for_alerts_shown(5, kStart));

    feed.kill(SIGSTOP);
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(monitor.running());
    EXPECT_EQ(log.count(connected_line), 1u) << "no reconnect while the feed is silent";
    if (!c.quic) {
      EXPECT_TRUE(has_established_tcp_to(monitor.pid(), feed.port()));
    }

    const auto pressed = Clock::now();
    quit_and_expect_clean_exit(monitor);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pressed);
    report(std::string(c.name) + " silent feed: q to exit (ms)", std::to_string(took.count()));
    EXPECT_LT(took, 6s);
  }
}

// ---- 3. a burst while the terminal does not read -------------------------------------------

constexpr std::size_t kBurst = 100000;
// Bounds for one burst on a slow machine and under the sanitizers (several times slower).
constexpr auto kBurstSent = 120s;   // the feed has written the whole burst
constexpr auto kBurstDrawn = 150s;  // reading again: the backlog is handled and drawn

std::string burst_file(const TempDir& dir, const std::string& name, std::string_view last) {
  std::string text;
  text.reserve(kBurst * 700);
  char symbol[16];
  for (std::size_t i = 1; i < kBurst; ++i) {
    std::snprintf(symbol, sizeof symbol, "B%06zu", i);
    text += alert_message(symbol);
    text += '\n';
  }
  text += alert_message(last);
  text += '\n';
  return dir.write(name, text);
}

TEST(FaultsEndToEnd, BurstWhileTheTerminalIsSlowIsAllCountedAndMemorySettles) {
  TempDir dir;
  const auto config = write_config(dir, {.max_alerts = kBurst, .display_lines = 5});
  const auto idle = dir.write("idle.jsonl", std::string(kIdleFeed) + "\n");
  const auto first = burst_file(dir, "first.jsonl", "ENDA");
  const auto second = burst_file(dir, "second.jsonl", "ENDB");
  auto feed = std::make_unique<FeedProcess>(std::vector<std::string>{"--file", idle});
  ASSERT_GT(feed->port(), 0);
  const int port = feed->port();
  const std::string url = feed->base() + "/api/ws/alerts";
  MonitorProcess monitor(MonitorOptions({"-c", config, "--websocket-url", url}));
  ASSERT_TRUE(feed->wait_for("accepted", kStart));
  ASSERT_TRUE(monitor.wait_for_screen(status_count(0), kStart));
  std::this_thread::sleep_for(500ms);
  const Sample idle_sample = sample(monitor.pid());

  // One burst: the feed comes back with the file while nobody reads the terminal; once the
  // feed has sent it all, the terminal is read again.
  auto burst = [&](const std::string& file, std::string_view marker) -> std::pair<long, Sample> {
    monitor.pause_reading(true);
    feed.reset();
    feed = std::make_unique<FeedProcess>(
        std::vector<std::string>{"--file", file, "--rate", "100000"}, port);
    EXPECT_TRUE(feed->wait_for("sent " + std::to_string(kBurst) + " ", kBurstSent))
        << "feed stalled";
    long peak = 0;
    for (int i = 0; i < 10; ++i) {  // the monitor holds the backlog while its writes block
      peak = std::max(peak, rss_kib(monitor.pid()).value_or(0));
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(monitor.running());
    monitor.pause_reading(false);
    EXPECT_TRUE(monitor.wait_for_new_screen(marker, kBurstDrawn))
        << "the burst's last row is drawn";
    EXPECT_TRUE(monitor.wait_for_new_screen(status_count(kBurst), 30s));
    std::this_thread::sleep_for(1s);
    return {peak, sample(monitor.pid())};
  };

  const auto [first_peak, after_first] = burst(first, "ENDA");
  ASSERT_FALSE(HasFailure());
  const auto [second_peak, after_second] = burst(second, "ENDB");
  report("burst VmRSS KiB idle / peak 1 / after 1 / peak 2 / after 2",
         std::to_string(idle_sample.rss_kib) + " / " + std::to_string(first_peak) + " / " +
             std::to_string(after_first.rss_kib) + " / " + std::to_string(second_peak) + " / " +
             std::to_string(after_second.rss_kib));
  report("burst fds idle / after 1 / after 2", std::to_string(idle_sample.fds) + " / " +
                                                   std::to_string(after_first.fds) + " / " +
                                                   std::to_string(after_second.fds));
  // The second burst replaces every kept row. While its backlog waits, the rows of the first
  // are still kept, so the allocator may have had to hold two generations of rows at once (when
  // it had reached that level already, during the first burst, depends on how reading and
  // drawing overlapped); a backlog left behind would be a third.
  const long first_level = std::max(first_peak, after_first.rss_kib) - idle_sample.rss_kib;
  EXPECT_LE(after_second.rss_kib, idle_sample.rss_kib + 2 * first_level + first_level / 4 + 16 * 1024);
  EXPECT_LE(after_second.fds, idle_sample.fds + 1);
  quit_and_expect_clean_exit(monitor);
}

// ---- 4. the terminal goes away -------------------------------------------------------------

TEST(FaultsEndToEnd, TerminalHangupEndsTheProgramBySighup) {
  struct Case {
    const char* name;
    bool close_terminal;  // else SIGHUP to the session's process group, the terminal stays
  };
  for (const Case c :
       {Case{"terminal closed", true}, Case{"hangup signal to the session", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto config = write_config(dir);
    FeedProcess feed({"--rate", "20"});
    ASSERT_GT(feed.port(), 0);
    MonitorProcess monitor(
        MonitorOptions({"-c", config, "--websocket-url", feed.base() + "/api/ws/alerts"}));
    ASSERT_TRUE(monitor.wait_for_alerts_shown(5, kStart));
    if (c.close_terminal) {
      monitor.hang_up();
    } else {
      ::kill(-monitor.pid(), SIGHUP);
    }
    const auto status = monitor.wait_exit(5s);
    ASSERT_TRUE(status.has_value()) << "still running after the hangup";
    // No signal but the interrupt is caught, so the hangup signal ends the process.
    ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGHUP);
    if (!c.close_terminal) {
      // Killed by the signal, the program cannot restore the terminal's modes.
      report("terminal left in line mode after SIGHUP",
             monitor.line_mode() ? (*monitor.line_mode() ? "yes" : "no") : "unknown");
    }
  }
}

TEST(FaultsEndToEnd, TerminalHangupWithHangupIgnoredNeitherSpinsNorCrashes) {
  TempDir dir;
  const auto config = write_config(dir);
  LogTail log;
  FeedProcess feed({"--rate", "20"});
  ASSERT_GT(feed.port(), 0);
  MonitorProcess monitor(
      MonitorOptions({"-c", config, "--websocket-url", feed.base() + "/api/ws/alerts"})
          .with_hangup_ignored());
  ASSERT_TRUE(monitor.wait_for_alerts_shown(5, kStart));
  monitor.hang_up();
  std::this_thread::sleep_for(1s);
  const auto cpu_before = cpu_seconds(monitor.pid());
  std::this_thread::sleep_for(3s);
  const auto cpu_after = cpu_seconds(monitor.pid());
  ASSERT_TRUE(monitor.running()) << "the monitor ended without its terminal";
  ASSERT_TRUE(cpu_before && cpu_after);
  report("cpu seconds over 3 s without a terminal", std::to_string(*cpu_after - *cpu_before));
  EXPECT_LT(*cpu_after - *cpu_before, 0.6) << "busy without a terminal";
  // Alerts still arrive (the feed keeps sending on the same connection) and an interrupt
  // still ends the program normally.
  EXPECT_EQ(feed.count("accepted"), 1u);
  monitor.signal(SIGINT);
  const auto status = monitor.wait_exit(kExit);
  ASSERT_TRUE(status.has_value()) << "still running after SIGINT";
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_GE(log.count("Shutdown signal received"), 1u);
}

// ---- 5. secrets ------------------------------------------------------------------------------

// Neither the banner and other standard-error text, nor the screen, nor the log may hold it.
void expect_secret_kept(MonitorProcess& monitor, const LogTail& log, const std::string& secret) {
  EXPECT_FALSE(contains(monitor.error_output(), secret)) << monitor.error_output();
  EXPECT_FALSE(contains(monitor.screen(), secret));
  EXPECT_FALSE(contains(log.appended(), secret)) << log.appended();
}

TEST(FaultsEndToEnd, WebSocketApiKeyNeverShown) {
  const std::string right = "wsKey-" + std::to_string(::getpid()) + "-right";
  const std::string wrong = "wsKey-" + std::to_string(::getpid()) + "-wrong";
  struct Case {
    const char* name;
    std::string key;
    const char* feed_line;
  };
  for (const Case& c :
       {Case{"accepted key", right, "accepted"}, Case{"refused key", wrong, "rejected 401"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto config = write_config(dir);
    LogTail log;
    FeedProcess feed({"--api-key", right, "--rate", "20"});
    ASSERT_GT(feed.port(), 0);
    const std::string url = feed.base() + "/api/ws/alerts";
    MonitorProcess monitor(
        MonitorOptions({"-c", config, "--websocket-url", url, "--api-key", c.key})
            .with_stderr_piped());
    ASSERT_TRUE(feed.wait_for(c.feed_line, kStart));
    EXPECT_EQ(feed.count("request /api/ws/alerts?api_key=" + c.key), 1u) << "the key is sent";
    ASSERT_TRUE(log.wait_for("Connecting to WebSocket: " + url + "\n", 5s)) << log.appended();
    if (c.key == wrong) {
      ASSERT_TRUE(log.wait_for("WebSocket error: ", 5s));
    }
    EXPECT_TRUE(
        contains(monitor.error_output(), "Connection: WebSocket (" + url + " (with auth))\n"))
        << monitor.error_output();
    quit_and_expect_clean_exit(monitor);
    expect_secret_kept(monitor, log, c.key);
  }
}

TEST(FaultsEndToEnd, WebSocketKeyThatWouldSplitTheQueryArrivesWholeAndIsNeverShown) {
  const std::string key = "ws key&x=" + std::to_string(::getpid()) + "#frag-\xc3\xbc";
  TempDir dir;
  const auto config = write_config(dir);
  LogTail log;
  FeedProcess feed({"--api-key", key, "--rate", "20"});
  ASSERT_GT(feed.port(), 0);
  const std::string url = feed.base() + "/api/ws/alerts";
  MonitorProcess monitor(MonitorOptions({"-c", config, "--websocket-url", url + "?v=2"})
                             .with_env("API_KEY=" + key)
                             .with_stderr_piped());
  ASSERT_TRUE(feed.wait_for("accepted", kStart)) << log.appended();
  EXPECT_EQ(feed.count("rejected"), 0u);
  EXPECT_TRUE(contains(monitor.error_output(), "Connection: WebSocket (" + url + " (with auth))\n"))
      << monitor.error_output();
  quit_and_expect_clean_exit(monitor);
  expect_secret_kept(monitor, log, key);
  expect_secret_kept(monitor, log, "x=" + std::to_string(::getpid()));
}

TEST(FaultsEndToEnd, QuicApiKeyFromTheConfigNeverShown) {
  const std::string right = "quicKey-" + std::to_string(::getpid()) + "-right";
  const std::string wrong = "quicKey-" + std::to_string(::getpid()) + "-wrong";
  struct Case {
    const char* name;
    std::string key;
    const char* feed_line;
  };
  for (const Case& c :
       {Case{"accepted key", right, "authenticated"}, Case{"refused key", wrong, "auth-refused"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogTail log;
    FeedProcess feed(joined(testdata_quic_args(), std::vector<std::string>{"--api-key", right}));
    ASSERT_GT(feed.port(), 0);
    const auto config = write_config(
        dir, {},
        "protocol = \"quic\"\nquic_url = \"" + feed.base() + "\"\napi_key = \"" + c.key + "\"");
    MonitorProcess monitor(
        MonitorOptions({"-c", config}).with_env(testdata_ca_env()).with_stderr_piped());
    ASSERT_TRUE(feed.wait_for(c.feed_line, kStart));
    EXPECT_EQ(feed.count(R"(auth-line {"action":"auth","api_key":")" + c.key + R"("})"), 1u);
    if (c.key == wrong) {
      ASSERT_TRUE(log.wait_for("QUIC auth failed: ", 5s)) << log.appended();
    }
    EXPECT_TRUE(
        contains(monitor.error_output(), "Connection: QUIC (" + feed.base() + ") (with auth)\n"))
        << monitor.error_output();
    quit_and_expect_clean_exit(monitor);
    expect_secret_kept(monitor, log, c.key);
  }
}

// The host and port of the test broker's URL (AM_TEST_AMQP_URL), when one is known.
std::optional<std::string> test_broker_address() {
  const auto broker = am_testing::test_broker();
  if (!broker) return std::nullopt;
  return broker->host + ":" + std::to_string(broker->port);
}

// The password is made of pieces told apart by their letters and this process's id, joined by
// the characters that used to end the masking early: no piece may show anywhere.
struct BrokerPassword {
  std::vector<std::string> pieces;
  std::string text;
};

BrokerPassword broker_password(bool percent_encoded) {
  const std::string id = std::to_string(::getpid());
  BrokerPassword p;
  for (const char* letters : {"pwA", "pwB", "pwC", "pwD", "pwE", "pwF"}) {
    p.pieces.push_back(letters + id);
  }
  const char* const raw[] = {"/", "?", "#", "@", ":"};
  const char* const encoded[] = {"%2F", "%3F", "%23", "%40", "%3A"};
  p.text = p.pieces[0];
  for (std::size_t i = 1; i < p.pieces.size(); ++i) {
    p.text += (percent_encoded ? encoded : raw)[i - 1] + p.pieces[i];
  }
  return p;
}

TEST(FaultsEndToEnd, BrokerPasswordMaskedInBannerLogAndErrors) {
  struct Case {
    std::string name;
    std::string address;
    bool percent_encoded;  // the broker library accepts the URL; unencoded, it rejects it
    const char* cause;     // in the fatal error's causes
  };
  // Nothing listens on port 1; a real broker refuses the login.
  std::vector<Case> cases{
      {"accepted URL, unreachable broker", "127.0.0.1:1", true, "a socket error occurred"},
      {"rejected URL, unreachable broker", "127.0.0.1:1", false, "invalid AMQP URL"},
  };
  if (const auto broker = test_broker_address()) {
    cases.push_back({"accepted URL, login refused", *broker, true, "ACCESS_REFUSED"});
    cases.push_back({"rejected URL, real broker", *broker, false, "invalid AMQP URL"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto config = write_config(dir);
    LogTail log;
    const BrokerPassword password = broker_password(c.percent_encoded);
    const std::string url = "amqp://user:" + password.text + "@" + c.address + "/";
    MonitorProcess monitor(
        MonitorOptions({"-c", config, "--rabbitmq-url", url}).with_stderr_piped());
    // Start-up fails after the banner.
    const auto status = monitor.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string shown = "amqp://user:***@" + c.address + "/";
    const std::string err = monitor.error_output();
    EXPECT_TRUE(contains(err, "Connection: RabbitMQ (" + shown + ")\n")) << err;
    EXPECT_TRUE(contains(err, "Error: Failed to create alert consumer\n")) << err;
    EXPECT_TRUE(contains(err, "Failed to create RabbitMQ pool")) << err;
    EXPECT_TRUE(contains(err, c.cause)) << err;
    EXPECT_EQ(log.count("Connecting to RabbitMQ: " + shown + "\n"), 1u) << log.appended();
    for (const std::string& piece : password.pieces) {
      SCOPED_TRACE(piece);
      expect_secret_kept(monitor, log, piece);
    }
  }
}

// ---- 6. certificates that must not be trusted ---------------------------------------------

// A test CA and server certificates made with the openssl command for this run: one valid for
// localhost and 127.0.0.1, one expired, one for another name.
class TestPki {
 public:
  TestPki() {
    if (std::system("openssl version >/dev/null 2>&1") != 0) return;
    dir_.write("ca.cnf", "[ca]\ndefault_ca = test\n[test]\ndatabase = " + dir_.file("index.txt") +
                             "\nnew_certs_dir = " + dir_.path().string() +
                             "\nserial = " + dir_.file("serial") +
                             "\ndefault_md = sha256\npolicy = any\n"
                             "[any]\ncommonName = supplied\n");
    dir_.write("index.txt", "");
    dir_.write("serial", "01\n");
    ok_ = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
              " -subj /CN=faults-ca -keyout " +
              dir_.file("ca.key") + " -out " + dir_.file("ca.pem")) &&
          make_server("valid", "DNS:localhost,IP:127.0.0.1", "") &&
          make_server("expired", "DNS:localhost,IP:127.0.0.1",
                      " -startdate 20200101000000Z -enddate 20210101000000Z") &&
          make_server("elsewhere", "DNS:elsewhere.example", "");
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  static bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool make_server(const std::string& name, const std::string& san, const std::string& dates) {
    dir_.write(name + ".ext", "subjectAltName=" + san +
                                  "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    const std::string validity = dates.empty() ? " -days 2" : dates;
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
               name + " -keyout " + path(name + ".key") + " -out " + path(name + ".csr")) &&
           run("openssl ca -batch -notext -config " + path("ca.cnf") + " -cert " + path("ca.pem") +
               " -keyfile " + path("ca.key") + " -in " + path(name + ".csr") + validity +
               " -extfile " + path(name + ".ext") + " -out " + path(name + ".pem"));
  }

  TempDir dir_;
  bool ok_ = false;
};

TEST(FaultsEndToEnd, ExpiredAndWrongNameCertificatesAreRefusedAndRetried) {
  TestPki pki;
  if (!pki.ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  struct Case {
    const char* name;
    bool quic;
    const char* cert;
    const char* host;
    bool trusted;
  };
  // Untrusted issuers and wrong names over wss are covered at the consumer level.
  const Case cases[] = {
      {"wss valid (control)", false, "valid", "localhost", true},
      {"wss expired", false, "expired", "localhost", false},
      {"quic valid (control)", true, "valid", "127.0.0.1", true},
      {"quic expired", true, "expired", "127.0.0.1", false},
      {"quic wrong name", true, "elsewhere", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto config = write_config(dir);
    LogTail log;
    std::vector<std::string> args{"--tls-cert", pki.path(std::string(c.cert) + ".pem"),
                                  "--tls-key",  pki.path(std::string(c.cert) + ".key"),
                                  "--rate",     "20"};
    if (c.quic) args.insert(args.begin(), "--quic");
    FeedProcess feed(args);
    ASSERT_GT(feed.port(), 0);
    const std::string port = std::to_string(feed.port());
    const std::string url = c.quic ? "quic://" + std::string(c.host) + ":" + port
                                   : "wss://" + std::string(c.host) + ":" + port + "/api/ws/alerts";
    MonitorProcess monitor(
        transport_options(c.quic, config, url).with_env("SSL_CERT_FILE=" + pki.path("ca.pem")));
    const std::string error = c.quic ? "QUIC alert error: " : "WebSocket error: ";
    if (c.trusted) {
      EXPECT_TRUE(feed.wait_for(c.quic ? "authenticated" : "accepted", kStart));
      EXPECT_TRUE(monitor.wait_for_alerts_shown(5, kStart));
    } else {
      // Two attempts, both refused: the second comes after the pause.
      auto refusals = [&] {
        const auto lines = lines_with(log.appended(), error);
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return contains(l, "certificate"); }));
      };
      ASSERT_TRUE(eventually([&] { return refusals() >= 2; }, kStart + kReconnect))
          << log.appended();
      const std::string text = log.appended();
      report(std::string(c.name) + " error", lines_with(text, error).front());
      // The WebSocket connected line names no port, so only the feed can tell for wss.
      if (c.quic) {
        EXPECT_EQ(count_of(text, "QUIC alerts: connected to 127.0.0.1:" + port), 0u);
      }
      EXPECT_EQ(feed.count(c.quic ? "authenticated" : "accepted"), 0u);
      if (!c.quic) {
        EXPECT_GE(count_of(text, "Connecting to WebSocket: " + url + "\n"), 2u);
      }
    }
    EXPECT_TRUE(monitor.running());
    quit_and_expect_clean_exit(monitor);
  }
}

// ---- 7. a WebSocket message over the size limit ---------------------------------------------

TEST(FaultsEndToEnd, OversizedWebSocketMessageDropsTheConnectionAndReconnects) {
  TempDir dir;
  const auto config = write_config(dir);
  const auto idle = dir.write("idle.jsonl", std::string(kIdleFeed) + "\n");
  const std::string huge(std::size_t{1} << 20, 'x');  // the details alone fill the limit
  const auto oversized =
      dir.write("oversized.jsonl", alert_message("BIGA1") + "\n" + alert_message("BIGX", huge) +
                                       "\n" + alert_message("BIGA2") + "\n");
  LogTail log;
  auto feed = std::make_unique<FeedProcess>(std::vector<std::string>{"--file", idle});
  ASSERT_GT(feed->port(), 0);
  const int port = feed->port();
  const std::string url = feed->base() + "/api/ws/alerts";
  MonitorProcess monitor(MonitorOptions({"-c", config, "--websocket-url", url}));
  ASSERT_TRUE(feed->wait_for("accepted", kStart));
  ASSERT_TRUE(monitor.wait_for_screen(status_count(0), kStart));
  const Sample before = sample(monitor.pid());

  feed.reset();
  feed = std::make_unique<FeedProcess>(
      std::vector<std::string>{"--file", oversized, "--rate", "50"}, port);
  ASSERT_TRUE(feed->wait_for("accepted", kReconnect));
  ASSERT_TRUE(log.wait_for("WebSocket error: WebSocket receive error: ", 10s)) << log.appended();
  ASSERT_TRUE(feed->wait_for("accepted", kReconnect, 2)) << "reconnected after the drop";
  ASSERT_TRUE(monitor.wait_for_new_screen("BIGA1", 10s));
  const Sample after = sample(monitor.pid());
  report("oversized message error",
         lines_with(log.appended(), "WebSocket error: WebSocket receive error: ").front());
  report("oversized message VmRSS KiB before/after",
         std::to_string(before.rss_kib) + " / " + std::to_string(after.rss_kib));
  EXPECT_FALSE(contains(monitor.screen(), "BIGA2")) << "nothing after the oversized message";
  EXPECT_FALSE(contains(monitor.screen(), "BIGX"));
  // AddressSanitizer's allocator and shadow keep about 25 MiB after the large reads, whatever
  // its quarantine; a plain build keeps about 1 MiB.
  EXPECT_LE(after.rss_kib, before.rss_kib + (kAddressSanitizer ? 48 : 16) * 1024);
  EXPECT_LE(after.fds, before.fds + 1);
  EXPECT_TRUE(monitor.running());
  quit_and_expect_clean_exit(monitor);
}

// ---- 8. QUIC streams that announce large messages and send little of them -----------------

TEST(FaultsEndToEnd, QuicStreamsAnnouncingLargeMessagesHoldNoMemory) {
  TempDir dir;
  const auto config = write_config(dir);
  const auto idle = dir.write("idle.jsonl", std::string(kIdleFeed) + "\n");
  const auto alerts =
      dir.write("alerts.jsonl", alert_message("STALLA") + "\n" + alert_message("STALLB") + "\n");
  LogTail log;
  // The first feed closes the connection at once; the monitor's level is taken during its pause.
  auto feed = std::make_unique<FeedProcess>(
      joined(testdata_quic_args(), std::vector<std::string>{"--file", idle, "--close-after", "1"}));
  ASSERT_GT(feed->port(), 0);
  const int port = feed->port();
  auto quarantine = std::make_optional<SmallQuarantineForChildren>();
  MonitorProcess monitor(
      MonitorOptions({"-c", config, "--protocol", "quic", "--quic-url", feed->base()})
          .with_env(testdata_ca_env()));
  quarantine.reset();
  ASSERT_TRUE(feed->wait_for("sent-close", kStart));
  ASSERT_TRUE(log.wait_for("QUIC alert error: QUIC uni stream error: ", 10s)) << log.appended();
  std::this_thread::sleep_for(1s);
  const Sample before = sample(monitor.pid());

  // 100 streams, each announcing 1000000 bytes and sending 4000 of them, kept open for 8
  // seconds and then reset; the two alerts follow on further streams.
  feed.reset();
  feed = std::make_unique<FeedProcess>(
      joined(testdata_quic_args(),
             std::vector<std::string>{"--file", alerts, "--rate", "50", "--quic-stall-streams",
                                      "100", "--quic-stall-length", "1000000", "--quic-stall-bytes",
                                      "4000", "--quic-stall-reset", "8"}),
      port);
  ASSERT_EQ(feed->port(), port);
  ASSERT_TRUE(feed->wait_for("authenticated", kReconnect)) << log.appended();
  ASSERT_TRUE(feed->wait_for("sent-fault stalled", 10s, 100));
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(feed->count("stall-reset"), 0u) << "the streams are still open";
  const Sample stalled = sample(monitor.pid());

  ASSERT_TRUE(feed->wait_for("stall-reset 100", 20s));
  ASSERT_TRUE(monitor.wait_for_new_screen("STALLB", 15s)) << log.appended();
  ASSERT_TRUE(monitor.wait_for_screen(status_count(2), 5s));
  std::this_thread::sleep_for(1s);
  const Sample after = sample(monitor.pid());
  report("stalled QUIC streams VmRSS KiB before / while open / after",
         std::to_string(before.rss_kib) + " / " + std::to_string(stalled.rss_kib) + " / " +
             std::to_string(after.rss_kib));
  // 100 MB announced; what the streams may send before they are read is a few hundred KiB.
  const long bound = (kAddressSanitizer ? 48 : 16) * 1024;
  EXPECT_LE(stalled.rss_kib, before.rss_kib + bound);
  EXPECT_LE(after.rss_kib, before.rss_kib + bound);
  // The stalled feed's connection lasted throughout: the first feed's and that one.
  EXPECT_EQ(log.count("QUIC alerts: connected to 127.0.0.1:" + std::to_string(port) + "\n"), 2u);
  EXPECT_TRUE(monitor.running());
  quit_and_expect_clean_exit(monitor);
}

}  // namespace
}  // namespace alert_monitor
