// The real alert-monitor in a pseudo-terminal against a WebSocket server that sends texts
// meant to forge log lines, drive the reader's terminal or fill the disk: the log file gets one
// line per text, escaped and cut, and a flood of them is a few lines.
//
// The log file is shared with every other run on the machine, so the test reads only what was
// appended after it started and picks its lines by a mark of its own in the texts it sends.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "am_testing/process_harness.hpp"
#include "am_testing/raw_ws_server.hpp"

namespace alert_monitor {
namespace {

using namespace process_testing;
using am_testing::RawWsServer;

constexpr auto kStart = 20s;
constexpr auto kExit = 10s;

bool has_control_character(std::string_view line) {
  for (const char c : line) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

TEST(LogLinesEndToEnd, OutsideTextsAreOneEscapedCutLineEachAndAFloodIsAFewLines) {
  TempDir dir;
  const auto config =
      dir.write("monitor.toml",
                "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 200\n"
                "display_mode = \"compact\"\nmax_alerts = 30\ndisplay_lines = 5\n");
  RawWsServer server;
  LogTail log;
  MonitorProcess monitor(MonitorOptions({"-c", config, "--websocket-url", server.url()}));
  ASSERT_TRUE(server.accept(kStart));
  const std::string mark = "logsafe" + std::to_string(::getpid());

  // A line feed and a fake time stamp to start a line of its own; escape sequences that would
  // clear the reader's screen and set its title; invalid UTF-8 is refused by the WebSocket
  // client itself, so it does not get here.
  const std::string forged = mark + "\n2027-01-02T10:00:00.000000Z ERROR forged by the server" +
                             "\x1b[2J\x1b]0;owned\x07\r" + std::string(500, 'z');
  ASSERT_TRUE(server.write(RawWsServer::text_frame(forged)));
  ASSERT_TRUE(log.wait_for(mark, 10s)) << log.appended();
  const auto forged_lines = lines_with(log.appended(), "forged by the server");
  ASSERT_EQ(forged_lines.size(), 1u) << log.appended();
  const std::string& line = forged_lines.front();
  EXPECT_TRUE(contains(line, " WARN Failed to parse WebSocket message: ")) << line;
  EXPECT_TRUE(contains(line, " - " + mark +
                                 R"(\n2027-01-02T10:00:00.000000Z ERROR forged by the server)"
                                 R"(\x1b[2J\x1b]0;owned\x07\rzzz)"))
      << line;
  EXPECT_TRUE(line.ends_with("z ... (" + std::to_string(forged.size()) + " bytes in all)")) << line;
  EXPECT_FALSE(has_control_character(line)) << line;

  // Twenty texts of almost 1 MiB each in a row, then the connection ends.
  constexpr int kFlood = 20;
  const std::string flood = mark + "flood\n\x1b[31m" + std::string((1u << 20) - 64, 'x');
  std::string frames;
  for (int i = 0; i < kFlood; ++i) frames += RawWsServer::text_frame(flood);
  ASSERT_TRUE(server.write(frames));
  server.close_peer();
  const std::string count_line = " similar log lines: Failed to parse WebSocket message";
  struct Tally {
    std::vector<std::string> written;  // the lines of the texts
    std::size_t left_out = 0;          // as the count lines say
    std::size_t bytes = 0;             // of both
  };
  const auto tally = [&] {
    const std::string appended = log.appended();
    Tally t;
    t.written = lines_with(appended, mark + R"(flood\n\x1b[31mxxx)");
    for (const auto& l : t.written) t.bytes += l.size() + 1;
    for (const auto& l : lines_with(appended, count_line)) {
      const auto at = l.find("Suppressed ");
      if (at != std::string::npos) t.left_out += std::stoul(l.substr(at + 11));
      t.bytes += l.size() + 1;
    }
    return t;
  };
  // Every text is in a line or in a count once the connection has ended.
  EXPECT_TRUE(eventually(
      [&] {
        const Tally now = tally();
        return now.written.size() + now.left_out >= static_cast<std::size_t>(kFlood);
      },
      20s))
      << log.appended().substr(0, 8192);
  const Tally t = tally();
  const auto& written = t.written;
  const std::size_t left_out = t.left_out;
  const std::size_t bytes = t.bytes;
  for (const auto& l : written) EXPECT_FALSE(has_control_character(l)) << l;
  EXPECT_GE(written.size(), 1u);
  EXPECT_LE(written.size(), 10u);  // five a second
  EXPECT_EQ(written.size() + left_out, static_cast<std::size_t>(kFlood));
  EXPECT_LT(bytes, 8u * 1024) << "20 MiB of texts gave " << bytes << " bytes of log";
  std::cout << "[ measured ] log bytes for " << kFlood << " texts of 1 MiB: " << bytes << std::endl;

  ASSERT_EQ(monitor.quit(kExit), "");
}

}  // namespace
}  // namespace alert_monitor
