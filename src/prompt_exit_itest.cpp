// Quitting ends the real alert-monitor promptly whatever its peer does: once "Alert Monitor
// stopped" is written the process is gone within moments, with a broker that has stopped
// answering (a relay in front of the test broker stops forwarding), a WebSocket server that
// never answers the Close (alert-feed stopped) and a QUIC server that has gone (alert-feed
// killed).
//
// The log file is shared with every other run on the machine, so each test reads only what was
// appended after it started.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "am_testing/broker.hpp"
#include "am_testing/process_harness.hpp"
#include "am_testing/shell.hpp"
#include "am_testing/tcp_relay.hpp"

namespace alert_monitor {
namespace {

using namespace process_testing;

constexpr auto kStart = 20s;
// From the closing line to the end of the process. The run itself takes a few milliseconds;
// the rest is room for a loaded machine and the sanitizers.
constexpr auto kPromptExit = 1500ms;

const std::filesystem::path kQuicCerts =
    std::filesystem::path{AM_SOURCE_DIR} / "tools" / "alert-monitor-core" / "testdata" / "quic";

std::string write_config(const TempDir& dir, const std::string& rabbitmq_url = {}) {
  std::string text = "[agent]\n";
  if (!rabbitmq_url.empty()) {
    text += "[rabbitmq]\nurl = \"" + rabbitmq_url + "\"\nprefetch_count = 10\n";
  }
  text +=
      "[display]\naudio_alerts = false\nupdate_interval_ms = 200\ndisplay_mode = \"compact\"\n"
      "max_alerts = 30\ndisplay_lines = 5\n";
  return dir.write("monitor.toml", text);
}

std::string status_count(std::size_t n) { return " " + std::to_string(n) + " alerts (compact)"; }

void report(const std::string& what, const std::string& text) {
  ::testing::Test::RecordProperty(what, text);
  std::cout << "[ measured ] " << what << ": " << text << std::endl;
}

// Presses q and measures the time from the closing line on standard error to the end of the
// process, which must exit normally.
void quit_and_expect_prompt_exit(MonitorProcess& monitor, const std::string& name) {
  const auto pressed = Clock::now();
  monitor.type("q");
  ASSERT_TRUE(
      eventually([&] { return contains(monitor.error_output(), "Alert Monitor stopped"); }, 10s))
      << "no closing line after q";
  const auto closing = Clock::now();
  const bool ended = eventually([&] { return !monitor.running(); }, 30s);
  const auto exited = Clock::now();
  ASSERT_TRUE(ended) << "still running 30 s after the closing line";
  const auto status = monitor.wait_exit(0s);
  ASSERT_TRUE(status.has_value());
  ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const auto lingered = std::chrono::duration_cast<std::chrono::milliseconds>(exited - closing);
  const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(exited - pressed);
  report(name + ": closing line to exit (ms)", std::to_string(lingered.count()));
  report(name + ": q to exit (ms)", std::to_string(total.count()));
  EXPECT_LT(lingered, kPromptExit) << "the process lingered after the closing line";
}

// ---- the broker stops answering --------------------------------------------------------------

// A virtual host of the test's own on the shared broker, when rabbitmqctl is at hand (else "/").
class TestVhost {
 public:
  TestVhost() {
    const std::string ctl = am_testing::env("AM_TEST_RABBITMQCTL");
    if (!ctl.empty()) vhost_.create(ctl, am_testing::unique_name("amtest-exit"));
  }

  // The path of an AMQP URL: "%2f" or the test's own virtual host.
  std::string path() const { return vhost_.name().empty() ? "%2f" : vhost_.name(); }

 private:
  am_testing::BrokerVhost vhost_;
};

TEST(PromptExit, BrokerThatStopsAnsweringDoesNotHoldTheExit) {
  const auto broker = am_testing::test_broker();
  if (!broker) GTEST_SKIP() << "AM_TEST_AMQP_URL not set (scripts/test-broker.sh)";
  TestVhost vhost;
  halvenor::testing::TcpRelay relay(broker->host, broker->port);
  ASSERT_GT(relay.port(), 0);
  TempDir dir;
  const std::string url =
      fmt::format("amqp://guest:guest@127.0.0.1:{}/{}", relay.port(), vhost.path());
  const auto config = write_config(dir, url);
  LogTail log;
  MonitorProcess monitor(MonitorOptions({"-c", config}).with_stderr_piped());
  ASSERT_TRUE(log.wait_for("Connected to RabbitMQ, consuming from ", kStart)) << log.appended();
  ASSERT_TRUE(monitor.wait_for_screen(status_count(0), kStart));

  // An alert through the relay shows that the consumer receives by it.
  const std::string direct =
      fmt::format("amqp://guest:guest@{}:{}/{}", broker->host, broker->port, vhost.path());
  const auto published = am_testing::shell(fmt::format(
      "timeout 60 {} --amqp-url '{}' --count 1 --rate 50 --seed 31", feed_binary(), direct));
  ASSERT_EQ(published.status, 0) << published.out;
  ASSERT_TRUE(monitor.wait_for_screen(status_count(1), kStart));

  relay.freeze();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(monitor.running());
  quit_and_expect_prompt_exit(monitor, "frozen broker");
  EXPECT_GE(log.count("Shutdown signal received"), 1u);
}

// ---- the alert server goes silent or away --------------------------------------------------

TEST(PromptExit, SilentOrVanishedAlertServerDoesNotHoldTheExit) {
  struct Case {
    const char* name;
    bool quic;
    int signal;  // sent to the feed once the monitor shows alerts
  };
  const Case cases[] = {
      {"websocket server that never answers the Close", false, SIGSTOP},
      {"websocket server gone", false, SIGKILL},
      {"quic server gone", true, SIGKILL},
      {"quic server stopped", true, SIGSTOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto config = write_config(dir);
    std::vector<std::string> args{"--rate", "20"};
    if (c.quic) {
      args.insert(args.begin(), {"--quic", "--tls-cert", (kQuicCerts / "server.pem").string(),
                                 "--tls-key", (kQuicCerts / "server.key").string()});
    }
    FeedProcess feed(args);
    ASSERT_GT(feed.port(), 0);
    MonitorOptions options =
        c.quic ? MonitorOptions({"-c", config, "--protocol", "quic", "--quic-url", feed.base()})
               : MonitorOptions({"-c", config, "--websocket-url", feed.base() + "/api/ws/alerts"});
    options.with_env("SSL_CERT_FILE=" + (kQuicCerts / "ca.pem").string()).with_stderr_piped();
    MonitorProcess monitor(options);
    ASSERT_TRUE(feed.wait_for(c.quic ? "authenticated" : "accepted", kStart));
    ASSERT_TRUE(monitor.wait_for_alerts_shown(5, kStart));
    feed.kill(c.signal);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(monitor.running());
    quit_and_expect_prompt_exit(monitor, c.name);
  }
}

}  // namespace
}  // namespace alert_monitor
