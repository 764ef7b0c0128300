// The real alert-monitor in a pseudo-terminal against alert-feed on loopback, with texts that
// would take the terminal over if they were drawn as received, and with rows of messages near
// the size limit, whose memory must not stay with the monitor.
//
// The log file is shared with every other run on the machine, so each test reads only what
// was appended after it started.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "am_testing/process_harness.hpp"
#include "am_testing/sanitizers.hpp"

namespace alert_monitor {
namespace {

using namespace process_testing;

constexpr auto kStart = 20s;      // the monitor connects for the first time
constexpr auto kReconnect = 25s;  // the 5-second pause and one more attempt, on a busy machine
constexpr auto kExit = 10s;

// What U+FFFD is in UTF-8.
constexpr std::string_view kR = "\xEF\xBF\xBD";

void report(const std::string& what, const std::string& text) {
  ::testing::Test::RecordProperty(what, text);
  std::cout << "[ measured ] " << what << ": " << text << std::endl;
}

std::string write_config(const TempDir& dir, std::string_view mode, std::size_t max_alerts) {
  std::string text = "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 200\n";
  text += "display_mode = \"" + std::string(mode) + "\"\n";
  text += "max_alerts = " + std::to_string(max_alerts) + "\ndisplay_lines = 5\n";
  return dir.write("monitor.toml", text);
}

// One Alert message; `symbol` and `extra` (members with a leading comma) are JSON as written.
std::string alert_message(std::string_view symbol, std::string_view extra = {}) {
  std::string text =
      R"({"type":"Alert","data":{"timestamp":"2024-05-01T13:30:05+00:00","symbol":")";
  text += symbol;
  text += R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
          R"("price":4.12,"move_amount":0.05,"move_percent":1.23,"volume":1500000,)"
          R"("volume_display":"1.5M","volume_ratio":3.4,"tier":"B","tier_display":"B",)"
          R"("details":"Lvl: $4.07","recommendation":"TAKE","confidence_score":0.82,"reasoning":[])";
  text += extra;
  text += "}}";
  return text;
}

// ---- 1. texts that are control sequences ----------------------------------------------------

TEST(OutsideTextEndToEnd, ControlSequencesInRowsAndNewsAreDrawnAsPlaceholders) {
  TempDir dir;
  const auto config = write_config(dir, "standard", 30);
  const std::string lines[] = {
      // Would set the window title, then erase the screen and the legend.
      alert_message(R"(\u001b]2;X\u0007T)",
                    R"(,"has_breaking_news":true,"news_headline":"\u001b[2J\u001b[H")"),
      // Would move the rest of the line, and turn it right to left.
      alert_message("NWS", R"(,"company_name":"Acme\u2028Corp\u202e","sector":"Health\u0085")"),
      R"({"type":"NewsContext","data":{"symbol":"NWS","timestamp":"2024-05-01T13:30:05Z",)"
      R"("has_breaking_news":true,"articles":[{"provider":"p","article_id":"1",)"
      R"("headline":"\u001b]0;owned\u0007Deal\u009b31m","article_time":"2024-05-01T13:29:00Z",)"
      R"("matched_keywords":[]}],"lookback_minutes":30,"keywords":["\u001b[5m"]}})",
      alert_message("LAST1"),
  };
  std::string file;
  for (const auto& line : lines) file += line + "\n";
  const auto messages = dir.write("hostile.jsonl", file);
  FeedProcess feed({"--file", messages, "--rate", "20"});
  ASSERT_GT(feed.port(), 0);
  MonitorProcess monitor(
      MonitorOptions({"-c", config, "--websocket-url", feed.base() + "/api/ws/alerts"}));
  ASSERT_TRUE(feed.wait_for("sent 4 ", kStart));
  ASSERT_TRUE(monitor.wait_for_screen("LAST1", 10s)) << monitor.screen();

  const std::string screen = monitor.screen();
  const std::string r(kR);
  EXPECT_TRUE(contains(screen, r + "]2;X" + r + "T")) << "the symbol with its placeholders";
  EXPECT_TRUE(contains(screen, r + "[2J" + r + "[H")) << "the headline with its placeholders";
  EXPECT_TRUE(contains(screen, "Acme" + r + "Corp" + r + " | Health" + r + " | "));
  EXPECT_TRUE(contains(screen, r + "]0;owned" + r + "Deal" + r + "31m")) << "the news headline";
  EXPECT_TRUE(contains(screen, r + "[5m")) << "the news keyword";
  const struct {
    const char* name;
    std::string_view bytes;
  } never[] = {
      {"an operating system command (window title)", "\x1b]"},
      {"erase screen", "\x1b[2J"},
      {"cursor home", "\x1b[H"},
      {"blink", "\x1b[5m"},
      {"bell", "\x07"},
      {"C1 next line", "\xC2\x85"},
      {"C1 control sequence introducer", "\xC2\x9B"},
      {"line separator", "\xE2\x80\xA8"},
      {"right-to-left override", "\xE2\x80\xAE"},
  };
  for (const auto& n : never) {
    SCOPED_TRACE(n.name);
    EXPECT_FALSE(contains(screen, n.bytes));
  }
  EXPECT_TRUE(contains(screen, "Alert Types:")) << "the legend is still there";
  ASSERT_EQ(monitor.quit(kExit), "");
}

// ---- 7. rows of large messages ---------------------------------------------------------------

using am_testing::kAddressSanitizer;

// Messages just under the WebSocket size limit (1 MiB), the bulk of each in another text.
std::vector<std::string> large_messages() {
  const std::size_t fill = (std::size_t{1} << 20) - 2048;
  const std::string text(fill, 'x');
  std::string list = "\"r\"";
  while (list.size() < fill) list += ",\"reason number " + std::to_string(list.size()) + "\"";
  return {
      alert_message("BIGH", R"(,"has_breaking_news":true,"news_headline":")" + text + "\""),
      alert_message("BIGC", R"(,"company_name":")" + text + "\""),
      alert_message(text.substr(0, fill - 64)),
      alert_message("BIGR", R"(,"reversal_signals":[)" + list + "]"),
  };
}

std::string small_messages(std::size_t n, std::string_view last) {
  std::string file;
  for (std::size_t i = 1; i < n; ++i) file += alert_message("S" + std::to_string(i)) + "\n";
  return file + alert_message(last) + "\n";
}

long anon_kib(const MonitorProcess& monitor) { return rss_anon_kib(monitor.pid()).value_or(-1); }

TEST(OutsideTextEndToEnd, RowsOfLargeMessagesHoldLittleAndTheirMemoryGoesBack) {
  constexpr std::size_t kRows = 1000;
  TempDir dir;
  const auto config = write_config(dir, "compact", kRows);
  const auto small = dir.write("small.jsonl", small_messages(kRows, "ENDSMALL"));
  std::string large_file;
  for (const auto& line : large_messages()) large_file += line + "\n";
  const auto large = dir.write("large.jsonl", large_file);
  LogTail log;

  // The level before: the buffer full of small rows.
  auto feed = std::make_unique<FeedProcess>(std::vector<std::string>{"--file", small, "--rate",
                                                                     "1000"});
  ASSERT_GT(feed->port(), 0);
  const int port = feed->port();
  MonitorProcess monitor(
      MonitorOptions({"-c", config, "--websocket-url", feed->base() + "/api/ws/alerts"}));
  ASSERT_TRUE(monitor.wait_for_screen("ENDSMALL", kStart + 10s));
  std::this_thread::sleep_for(500ms);
  const long before = anon_kib(monitor);

  // A thousand rows from messages of 1 MiB, then the server closes.
  feed.reset();
  feed = std::make_unique<FeedProcess>(
      std::vector<std::string>{"--file", large, "--loop", "--rate", "200", "--close-after",
                               std::to_string(kRows)},
      port);
  long peak = 0;
  const bool closed = eventually(
      [&] {
        peak = std::max(peak, anon_kib(monitor));
        return log.count("Alert WS: received Close frame from server") > 0;
      },
      kReconnect + 30s);
  ASSERT_TRUE(closed) << "all large messages read";
  feed.reset();  // before the monitor comes back in 5 s
  std::this_thread::sleep_for(500ms);
  const long with_large = anon_kib(monitor);
  peak = std::max(peak, with_large);
  EXPECT_TRUE(contains(monitor.screen(), " 1000 alerts (compact)"));

  // The large rows pushed out by small ones.
  feed.reset();
  feed = std::make_unique<FeedProcess>(
      std::vector<std::string>{"--file", small, "--rate", "1000"}, port);
  ASSERT_TRUE(monitor.wait_for_new_screen("ENDSMALL", kReconnect + 10s));
  std::this_thread::sleep_for(500ms);
  const long after = anon_kib(monitor);

  report("RssAnon KiB before / peak with 1000 large rows / with them / after",
         std::to_string(before) + " / " + std::to_string(peak) + " / " +
             std::to_string(with_large) + " / " + std::to_string(after));
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator keeps what it likes";
  EXPECT_LT(peak, 64 * 1024) << "rows of large messages keep only what is shown";
  EXPECT_LE(after, before + 16 * 1024) << "the memory of the large messages went back";
  ASSERT_EQ(monitor.quit(kExit), "");
}

}  // namespace
}  // namespace alert_monitor
