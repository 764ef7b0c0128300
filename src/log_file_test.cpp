// What reaches the log file from the application's loggers and the shared library's, whatever
// text their messages carry: one line per message, nothing a terminal would act on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_tui/startup.hpp"
#include "halvenor_common/log.hpp"

namespace alert_monitor {
namespace {

using ::testing::HasSubstr;

std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::vector<std::string> lines;
  std::string text = content.str();
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines.push_back(line);
  return lines;
}

TEST(LogFile, EveryMessageIsOneLineWithNothingATerminalActsOn) {
  const auto dir = std::filesystem::temp_directory_path() / "am_log_one_line_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "a.log";
  ASSERT_TRUE(install_logging(path, /*color=*/false));
  // As start-up wires them: the shared library's loggers are the application's.
  halvenor::set_log_sink_provider([](std::string_view target) { return log::get(target); });

  // Text put into a message as it came, without outside_text: the file still gets one line.
  log::get("alert_monitor_core::ws_consumer")
      ->warn("Failed to parse WebSocket message: {} - {}", "bad",
             "x\n2027-01-02T10:00:00.000000Z ERROR forged\x1b[2J\xff");
  halvenor::logger("halvenor_common::rabbitmq")
      ->warn("Consumer error: {}", "closed\r\n\x1b]0;title\x07\xc2\x9b");
  log::get("alert_monitor_tui")->error("huge {}", std::string(std::size_t{1} << 20, 'y'));
  log::get("alert_monitor_tui")->info("plain line, \\n and all");
  halvenor::set_log_sink_provider({});
  log::set_level(spdlog::level::off);

  const auto lines = file_lines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0],
              HasSubstr(R"( WARN Failed to parse WebSocket message: bad - x\n2027-01-02T10:00:00)"
                        R"(.000000Z ERROR forged\x1b[2J\xff)"));
  EXPECT_TRUE(lines[0].ends_with(R"(forged\x1b[2J\xff)"));
  EXPECT_TRUE(lines[1].ends_with(R"( WARN Consumer error: closed\r\n\x1b]0;title\x07\u009b)"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" ... (1048581 bytes in all)")) << lines[2].substr(0, 80);
  EXPECT_LE(lines[2].size(), log::kLogMessageMaxBytes + 100);
  EXPECT_TRUE(lines[3].ends_with("  INFO plain line, \\n and all"));
  for (const auto& line : lines) {
    SCOPED_TRACE(line.substr(0, 80));
    EXPECT_TRUE(std::none_of(line.begin(), line.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b < 0x20 || b == 0x7f || b >= 0x80;
    }));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace alert_monitor
