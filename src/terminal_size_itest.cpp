// The real alert-monitor in tmux against alert-feed over WebSocket at 50 alerts a second, in
// terminals of several widths and heights and through resizes: the screen, as tmux keeps it,
// holds exactly one whole region (one top border, one title line, one bottom border), no line
// is wider than the terminal (tmux joins a wrapped line again for the check), and the newest
// rows are in view with their symbols.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_tui/display.hpp"
#include "am_testing/process_harness.hpp"
#include "am_testing/shell.hpp"
#include "am_testing/text.hpp"

namespace alert_monitor {
namespace {

using am_testing::lines_of;

using namespace process_testing;

constexpr auto kStart = 20s;              // the monitor is up and draws rows
constexpr auto kSettle = 10s;             // a resize has been drawn
constexpr std::size_t kDisplayLines = 8;  // standard mode: 20 lines of region

// A tmux server of this test's own, gone with the object.
class Tmux {
 public:
  Tmux() : command_("tmux -u -L am-termsize-" + std::to_string(::getpid()) + " -f /dev/null ") {}
  ~Tmux() { (void)run("kill-server"); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  am_testing::Shell run(const std::string& args) const {
    return am_testing::shell(command_ + args);
  }

  bool start(std::size_t columns, std::size_t rows, const std::string& program) const {
    return run("new-session -d -s monitor -x " + std::to_string(columns) + " -y " +
               std::to_string(rows) + " '" + program + "'")
               .status == 0;
  }
  bool resize(std::size_t columns, std::size_t rows) const {
    return run("resize-window -t monitor -x " + std::to_string(columns) + " -y " +
               std::to_string(rows))
               .status == 0;
  }
  // The visible screen, wrapped lines joined.
  std::string screen() const { return run("capture-pane -p -J -t monitor").out; }
  bool running() const { return run("has-session -t monitor").status == 0; }
  void type(std::string_view keys) const { (void)run("send-keys -t monitor " + std::string(keys)); }

 private:
  std::string command_;
};

// What is wrong with `screen` for a terminal of `columns` x `rows` showing `rows_shown` rows
// of two lines each; empty when it holds one clean region.
std::string fault_of(const std::string& screen, std::size_t columns, std::size_t rows_shown) {
  static const std::regex row_line(R"(^│ \(\d\d:\d\d:\d\d\)  [HLVTBSM] [A-Z]{2,6} )");
  const auto lines = lines_of(screen);
  std::size_t tops = 0;
  std::size_t titles = 0;
  std::size_t bottoms = 0;
  std::size_t top = 0;
  std::size_t bottom = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (char_count(line) > columns) return "a line wider than the terminal: " + line;
    if (line.starts_with("┌─ ALERTS")) {
      ++tops;
      top = i;
    }
    if (line.starts_with("│ (ALRT)")) ++titles;
    if (line.starts_with("└")) {
      ++bottoms;
      bottom = i;
    }
  }
  if (tops != 1 || titles != 1 || bottoms != 1) {
    return "borders " + std::to_string(tops) + " top, " + std::to_string(titles) + " titles, " +
           std::to_string(bottoms) + " bottom";
  }
  if (bottom != top + 2 + rows_shown * 2) return "the region is not whole";
  const std::size_t box = std::min<std::size_t>(columns, 102);
  std::size_t row_lines = 0;
  for (std::size_t i = top; i <= bottom; ++i) {
    if (char_count(lines[i]) != box)
      return "a region line not " + std::to_string(box) + " wide: " + lines[i];
    if (i > top && i < bottom && !lines[i].starts_with("│"))
      return "a line inside the box: " + lines[i];
    if (std::regex_search(lines[i], row_line)) ++row_lines;
  }
  if (row_lines != rows_shown) return "rows with their symbols: " + std::to_string(row_lines);
  if (lines[bottom].find(" alerts (standard)") == std::string::npos && columns >= 56) {
    return "no status: " + lines[bottom];
  }
  return {};
}

// Waits for a clean screen, then sees it stay clean while alerts keep arriving.
void expect_clean_region(const Tmux& tmux, std::size_t columns, std::size_t rows_shown) {
  std::string fault;
  const bool clean = eventually(
      [&] {
        fault = fault_of(tmux.screen(), columns, rows_shown);
        return fault.empty();
      },
      kSettle);
  ASSERT_TRUE(clean) << fault << "\n" << tmux.screen();
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(100ms);
    const std::string screen = tmux.screen();
    EXPECT_EQ(fault_of(screen, columns, rows_shown), "") << screen;
  }
}

class TerminalSizeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (am_testing::shell("command -v tmux").status != 0) GTEST_SKIP() << "tmux not installed";
    config_ = dir_.write("monitor.toml",
                         "[agent]\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n"
                         "display_mode = \"standard\"\ndisplay_lines = " +
                             std::to_string(kDisplayLines) + "\n");
    feed_ = std::make_unique<FeedProcess>(std::vector<std::string>{"--rate", "50", "--seed", "5"});
    ASSERT_GT(feed_->port(), 0);
  }

  std::string program() const {
    return "env TERM=xterm NO_COLOR=1 LC_ALL=C.UTF-8 " + monitor_binary() + " -c " + config_ +
           " --websocket-url " + feed_->base() + "/api/ws/alerts";
  }

  void quit(const Tmux& tmux) const {
    tmux.type("q");
    EXPECT_TRUE(eventually([&] { return !tmux.running(); }, 10s)) << "still running after q";
  }

  TempDir dir_;
  std::string config_;
  std::unique_ptr<FeedProcess> feed_;
};

TEST_F(TerminalSizeEndToEnd, EachSizeShowsOneWholeRegionFromTheStart) {
  struct Case {
    std::size_t columns;
    std::size_t rows;
    std::size_t rows_shown;
  };
  const Case cases[] = {{40, 40, 8},  {60, 40, 8},  {80, 24, 8}, {101, 40, 8},
                        {102, 40, 8}, {140, 40, 8}, {80, 12, 3}, {140, 15, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    Tmux tmux;
    ASSERT_TRUE(tmux.start(c.columns, c.rows, program()));
    expect_clean_region(tmux, c.columns, c.rows_shown);
    quit(tmux);
  }
}

TEST_F(TerminalSizeEndToEnd, ResizesWhileAlertsArriveLeaveOneCleanRegion) {
  struct Step {
    std::size_t columns;
    std::size_t rows;
    std::size_t rows_shown;
  };
  Tmux tmux;
  ASSERT_TRUE(tmux.start(140, 40, program()));
  expect_clean_region(tmux, 140, kDisplayLines);
  const Step steps[] = {{80, 40, 8}, {60, 40, 8}, {140, 40, 8},
                        {90, 14, 4}, {40, 30, 8}, {140, 40, 8}};
  for (const Step& s : steps) {
    SCOPED_TRACE("to " + std::to_string(s.columns) + "x" + std::to_string(s.rows));
    ASSERT_TRUE(tmux.resize(s.columns, s.rows));
    expect_clean_region(tmux, s.columns, s.rows_shown);
  }
  quit(tmux);
}

}  // namespace
}  // namespace alert_monitor
