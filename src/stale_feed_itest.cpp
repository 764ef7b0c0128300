// The real alert-monitor in a pseudo-terminal against alert-feed over WebSocket, with the
// stale-feed note on: the feed pauses (NO DATA), resumes, dies (DISCONNECTED) and comes back,
// and the status line follows. The feed's health lines are in the log.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "am_testing/process_harness.hpp"

namespace alert_monitor {
namespace {

using namespace process_testing;

constexpr auto kStart = 20s;      // the monitor connects for the first time
constexpr auto kReconnect = 25s;  // the 5-second pause and one more attempt, on a busy machine
constexpr auto kExit = 10s;

// After the status text " ... - q ": the rule's colour when no note follows.
constexpr std::string_view kNoNote = " - q \x1b[36m";

// Waits until the newest `note` on the screen counts at least `seconds`. Each frame shows the
// whole seconds at the moment it is drawn, and a frame that the terminal did not take in time
// gives way to a newer one, so a given second's frame may never reach the screen.
bool note_counts_to(MonitorProcess& monitor, std::string_view note, std::size_t seconds) {
  return eventually(
      [&] { return number_after_last(monitor.screen(), note).value_or(0) >= seconds; }, 10s);
}

TEST(StaleFeedEndToEnd, NoteAppearsWhenTheFeedStallsOrDropsAndClearsWhenItResumes) {
  TempDir dir;
  const auto config = dir.write("monitor.toml",
                                "[agent]\n[display]\naudio_alerts = false\n"
                                "update_interval_ms = 100\ndisplay_mode = \"compact\"\n"
                                "display_lines = 3\nstale_after_secs = 1\n");
  LogTail log;
  const std::vector<std::string> feed_args{"--rate", "20", "--seed", "5"};
  auto feed = std::make_unique<FeedProcess>(feed_args);
  ASSERT_GT(feed->port(), 0);
  const int port = feed->port();
  MonitorProcess monitor(
      MonitorOptions({"-c", config, "--websocket-url", feed->base() + "/api/ws/alerts"}));
  ASSERT_TRUE(feed->wait_for("accepted", kStart));
  ASSERT_TRUE(feed->wait_for("sent 5 ", kStart));
  ASSERT_TRUE(monitor.wait_for_new_screen(kNoNote, 5s)) << "alerts flowing: no note";

  {
    SCOPED_TRACE("the feed stops sending; the connection stays");
    feed->kill(SIGSTOP);
    EXPECT_TRUE(monitor.wait_for_new_screen(" - q - NO DATA ", 10s));
    EXPECT_TRUE(note_counts_to(monitor, " - q - NO DATA ", 2)) << "the count goes on";
    feed->kill(SIGCONT);
    EXPECT_TRUE(monitor.wait_for_new_screen(kNoNote, 10s)) << "alerts again: the note goes";
  }
  {
    SCOPED_TRACE("the feed dies, then comes back on the same port");
    feed.reset();
    EXPECT_TRUE(monitor.wait_for_new_screen(" - q - DISCONNECTED ", 10s));
    EXPECT_TRUE(note_counts_to(monitor, " - q - DISCONNECTED ", 2)) << "the count goes on";
    feed = std::make_unique<FeedProcess>(feed_args, port);
    ASSERT_EQ(feed->port(), port);
    ASSERT_TRUE(feed->wait_for("accepted", kReconnect)) << log.appended();
    EXPECT_TRUE(monitor.wait_for_new_screen(kNoNote, 10s)) << "connected again: the note goes";
    EXPECT_TRUE(feed->wait_for("sent 3 ", 10s));
  }

  monitor.type("q");
  const auto status = monitor.wait_exit(kExit);
  ASSERT_TRUE(status.has_value()) << "still running after q";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  // The log is shared with other runs, so only the shape of this run's last line is checked.
  ASSERT_TRUE(log.wait_for("Feed health (at exit, last ", 5s)) << log.appended();
  const auto lines = log.appended();
  const auto at_exit = lines.rfind("Feed health (at exit, last ");
  const auto line = lines.substr(at_exit, lines.find('\n', at_exit) - at_exit);
  for (const char* part : {" alerts, ", " news, ", " kept, 0 filtered, 0 undecodable, ",
                           " reconnections, connected ", "s ago, alert delay p50 "}) {
    EXPECT_TRUE(contains(line, part)) << part << " in " << line;
  }
}

TEST(StaleFeedEndToEnd, AServerReportingItselfDisconnectedWhileItsAlertsComeShowsNoNote) {
  TempDir dir;
  const auto config = dir.write("monitor.toml",
                                "[agent]\n[display]\naudio_alerts = false\n"
                                "update_interval_ms = 100\ndisplay_mode = \"compact\"\n"
                                "display_lines = 3\nstale_after_secs = 1\n");
  // The server says it is disconnected, then its alerts keep coming, over and over.
  std::string messages = "{\"type\":\"Status\",\"data\":{\"connected\":false}}\n";
  std::ifstream sample(std::string(AM_SOURCE_DIR) + "/tools/alert-feed/sample-alerts.jsonl");
  std::size_t alerts = 0;
  for (std::string line; std::getline(sample, line);) {
    if (line.rfind(R"({"type":"Alert")", 0) == 0) {
      messages += line + "\n";
      ++alerts;
    }
  }
  ASSERT_GE(alerts, 3u);
  const auto file = dir.write("status-false.jsonl", messages);
  FeedProcess feed({"--file", file, "--loop", "--rate", "10"});
  ASSERT_GT(feed.port(), 0);
  MonitorProcess monitor(
      MonitorOptions({"-c", config, "--websocket-url", feed.base() + "/api/ws/alerts"}));
  ASSERT_TRUE(feed.wait_for("accepted", kStart));
  ASSERT_TRUE(feed.wait_for(" Status", kStart, 2)) << "the Status line twice";
  ASSERT_TRUE(feed.wait_for(" Alert", 5s, alerts + 1)) << "an alert after the second";
  EXPECT_TRUE(monitor.wait_for_new_screen(kNoNote, 5s)) << "alerts arriving: no note";

  monitor.type("q");
  const auto status = monitor.wait_exit(kExit);
  ASSERT_TRUE(status.has_value()) << "still running after q";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
}  // namespace alert_monitor
