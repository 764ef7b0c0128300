// The real alert-monitor against alert-feed on loopback while its output is not read: a
// pseudo-terminal whose reader stops, or standard output a pipe nobody reads. The monitor must
// go on receiving, answer q and the interrupt signal at once, keep its memory bounded, and show
// the newest state as soon as the output is read again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "am_testing/process_harness.hpp"
#include "am_testing/sanitizers.hpp"

namespace alert_monitor {
namespace {

using namespace process_testing;

constexpr auto kStart = 20s;
// What the program must meet from q or the interrupt to its end, and how long a test waits.
constexpr auto kQuitLimit = 1s;
constexpr auto kQuitWait = 5s;

std::string write_config(const TempDir& dir, std::size_t max_alerts) {
  std::string text = "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 200\n";
  text += "display_mode = \"compact\"\ndisplay_lines = 5\n";
  text += "max_alerts = " + std::to_string(max_alerts) + "\n";
  return dir.write("monitor.toml", text);
}

std::string status_count(std::size_t n) { return " " + std::to_string(n) + " alerts (compact)"; }

std::string alert_message(std::string_view symbol) {
  std::string text =
      R"({"type":"Alert","data":{"timestamp":"2024-05-01T13:30:05+00:00","symbol":")";
  text += symbol;
  text += R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
          R"("price":4.12,"move_amount":0.05,"move_percent":1.23,"volume":1500000,)"
          R"("volume_display":"1.5M","volume_ratio":3.4,"tier":"A","tier_display":"A",)"
          R"("details":"Lvl: $4.07","recommendation":"TAKE","confidence_score":0.82,)"
          R"("reasoning":[]}})";
  return text;
}

// `count` alerts, the last of symbol `last`.
std::string burst_file(const TempDir& dir, std::size_t count, std::string_view last) {
  std::string text;
  char symbol[16];
  for (std::size_t i = 1; i < count; ++i) {
    std::snprintf(symbol, sizeof symbol, "S%05zu", i % 100000);
    text += alert_message(symbol);
    text += '\n';
  }
  text += alert_message(last);
  text += '\n';
  return dir.write("burst.jsonl", text);
}

void report(const std::string& what, const std::string& text) {
  ::testing::Test::RecordProperty(what, text);
  std::cout << "[ measured ] " << what << ": " << text << std::endl;
}

// Private memory in KiB (RssAnon), or nothing once the process is gone.
std::optional<long> rss_anon_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return std::nullopt;
}

struct Output {
  const char* name;
  bool piped;  // standard output a pipe, else the terminal
};
constexpr Output kOutputs[] = {{"terminal that stops reading", false},
                               {"standard output a pipe nobody reads", true}};

MonitorOptions options_for(const Output& out, const std::string& config, const FeedProcess& feed) {
  MonitorOptions options({"-c", config, "--websocket-url", feed.base() + "/api/ws/alerts"});
  if (out.piped) options.with_stdout_piped();
  return options;
}

void stop_reading(MonitorProcess& monitor, const Output& out, bool stopped) {
  if (out.piped) {
    monitor.pause_output_pipe(stopped);
  } else {
    monitor.pause_reading(stopped);
  }
}

TEST(StalledOutputEndToEnd, ReadingAgainShowsTheNewestStateAtOnce) {
  constexpr std::size_t kCount = 8000;  // four seconds at 2,000 alerts/s
  for (const Output& out : kOutputs) {
    SCOPED_TRACE(out.name);
    TempDir dir;
    const auto config = write_config(dir, kCount);
    FeedProcess feed({"--file", burst_file(dir, kCount, "LASTONE"), "--rate", "2000"});
    ASSERT_GT(feed.port(), 0);
    MonitorProcess monitor(options_for(out, config, feed));
    ASSERT_TRUE(monitor.wait_for_screen(" alerts (compact)", kStart));
    stop_reading(monitor, out, true);
    // The whole burst goes out while nothing is read, and the monitor takes it in.
    ASSERT_TRUE(feed.wait_for("sent " + std::to_string(kCount) + " ", 60s)) << "feed stalled";
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(monitor.running());

    const std::uint64_t before = monitor.screen_bytes();
    stop_reading(monitor, out, false);
    EXPECT_TRUE(monitor.wait_for_new_screen("LASTONE", 3s)) << "the last row";
    EXPECT_TRUE(monitor.wait_for_new_screen(status_count(kCount), 3s)) << "the count";
    // What waited was what the terminal or pipe had taken, the rest of one frame and the
    // newest one, not a frame per alert.
    const std::uint64_t waited = monitor.screen_bytes() - before;
    report(std::string(out.name) + ": bytes read once reading resumed", std::to_string(waited));
    EXPECT_LT(waited, 512u * 1024) << "frames queued while nothing was read";
    EXPECT_EQ(monitor.quit(kQuitWait), "");
  }
}

TEST(StalledOutputEndToEnd, QuitAndInterruptEndTheProgramWhileNothingIsRead) {
  struct Way {
    const char* name;
    bool key;  // q typed, else SIGINT
  };
  for (const Output& out : kOutputs) {
    for (const Way way : {Way{"q", true}, Way{"SIGINT", false}}) {
      SCOPED_TRACE(std::string(out.name) + ", " + way.name);
      TempDir dir;
      const auto config = write_config(dir, 1000);
      FeedProcess feed({"--rate", "2000"});
      ASSERT_GT(feed.port(), 0);
      MonitorProcess monitor(options_for(out, config, feed));
      ASSERT_TRUE(monitor.wait_for_screen(" alerts (compact)", kStart));
      stop_reading(monitor, out, true);
      std::this_thread::sleep_for(2s);  // the output is full and alerts keep coming
      ASSERT_TRUE(monitor.running());

      const auto asked = Clock::now();
      if (way.key) {
        ASSERT_TRUE(monitor.type("q"));
      } else {
        monitor.signal(SIGINT);
      }
      const auto status = monitor.wait_exit(kQuitWait);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
      ASSERT_TRUE(status.has_value()) << "still running with its output unread";
      report(std::string(out.name) + ", " + way.name + ": ms to the end",
             std::to_string(took.count() - 100));  // wait_exit lingers 100 ms for the readers
      EXPECT_LT(took, kQuitLimit + 100ms);
      ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
      EXPECT_EQ(WEXITSTATUS(*status), 0);
      if (out.piped) {
        // The closing line is on standard error, the terminal, which is read.
        EXPECT_TRUE(contains(monitor.screen(), "Alert Monitor stopped"));
      }
    }
  }
}

// A minute at 2,000 alerts/s into a terminal that reads nothing (AM_STALL_SECONDS sets another
// time): the private memory stays under 64 MiB, and q still ends the program at once.
TEST(StalledOutputEndToEnd, MemoryStaysBoundedWhileTheTerminalReadsNothing) {
  int seconds = am_testing::kSanitized ? 10 : 60;  // there: only that q still ends it at once
  if (const char* text = std::getenv("AM_STALL_SECONDS")) seconds = std::max(1, std::atoi(text));
  TempDir dir;
  const auto config = write_config(dir, 1000);
  FeedProcess feed({"--rate", "2000"});
  ASSERT_GT(feed.port(), 0);
  MonitorProcess monitor(
      MonitorOptions({"-c", config, "--websocket-url", feed.base() + "/api/ws/alerts"}));
  ASSERT_TRUE(monitor.wait_for_screen(status_count(1000), kStart));
  const long start_kib = rss_anon_kib(monitor.pid()).value_or(-1);
  monitor.pause_reading(true);
  long peak_kib = 0;
  std::string samples;
  for (int i = 0; i < seconds; ++i) {
    std::this_thread::sleep_for(1s);
    const long now = rss_anon_kib(monitor.pid()).value_or(-1);
    peak_kib = std::max(peak_kib, now);
    if (i % 10 == 9) samples += (samples.empty() ? "" : " ") + std::to_string(now);
  }
  ASSERT_TRUE(monitor.running());
  report("RssAnon KiB at the start / every 10 s / peak",
         std::to_string(start_kib) + " / " + samples + " / " + std::to_string(peak_kib));
  // Under AddressSanitizer freed memory waits in a quarantine of a few hundred MiB and every
  // allocation carries its redzones, so what it holds says nothing of the program's own.
  if (!am_testing::kAddressSanitizer) {
    EXPECT_LT(peak_kib, 64 * 1024);
  }

  const auto asked = Clock::now();
  ASSERT_TRUE(monitor.type("q"));
  const auto status = monitor.wait_exit(kQuitWait);
  ASSERT_TRUE(status.has_value()) << "still running after q";
  EXPECT_LT(Clock::now() - asked, kQuitLimit + 100ms);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
}

}  // namespace
}  // namespace alert_monitor
