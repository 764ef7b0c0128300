// The real alert-monitor with --interactive on a pseudo-terminal of 80 and of 140 columns,
// against alert-feed over WebSocket: each key of the view changes the frame the terminal gets
// while alerts keep arriving, and the quit keys end the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "alert_monitor_tui/display.hpp"
#include "am_testing/process_harness.hpp"
#include "am_testing/text.hpp"

namespace alert_monitor {
namespace {

using namespace process_testing;
using am_testing::plain;

constexpr auto kStart = 20s;  // the monitor is up and draws rows
constexpr auto kFrame = 10s;  // a key's frame has been drawn
constexpr std::size_t kRowsShown = 5;

struct Frame {
  std::vector<std::string> lines;  // from the top border to the bottom border
  std::string status;              // the bottom border
  std::vector<std::string> rows;   // "(HH:MM:SS)  K SYMBOL" of each row's main line
  std::vector<std::string> symbols;
  std::vector<char> tiers;           // the T column (140 columns only)
  std::vector<std::string> seconds;  // the line below each row's main line
};

// The last whole frame in what the terminal received.
std::optional<Frame> last_frame(const std::string& screen) {
  static const std::regex row(R"(^│ (\(\d\d:\d\d:\d\d\)  [HLVTBSM] ([A-Z]+)) )");
  static const std::regex tier(R"( ([ABC]) (\d\d:\d\d:\d\d|--------) )");
  const std::size_t bottom = screen.rfind("└");
  if (bottom == std::string::npos) return std::nullopt;
  const std::size_t end = screen.find('\n', bottom);
  if (end == std::string::npos) return std::nullopt;
  const std::size_t top = screen.rfind("┌─ ALERTS", bottom);
  if (top == std::string::npos) return std::nullopt;
  Frame f;
  std::size_t at = screen.rfind('\n', top);
  at = at == std::string::npos ? 0 : at + 1;
  while (at <= end) {
    const std::size_t nl = screen.find('\n', at);
    f.lines.push_back(plain(screen.substr(at, nl - at)));
    at = nl + 1;
  }
  f.status = f.lines.back();
  for (std::size_t i = 0; i < f.lines.size(); ++i) {
    const std::string& line = f.lines[i];
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    f.seconds.push_back(i + 1 < f.lines.size() ? f.lines[i + 1] : std::string());
    f.rows.push_back(m[1]);
    f.symbols.push_back(m[2]);
    std::smatch t;
    if (std::regex_search(line, t, tier)) f.tiers.push_back(t[1].str()[0]);
  }
  return f;
}

class InteractiveViewEndToEnd : public ::testing::TestWithParam<unsigned short> {
 protected:
  void SetUp() override {
    feed_ = std::make_unique<FeedProcess>(std::vector<std::string>{"--rate", "20", "--seed", "7"});
    ASSERT_GT(feed_->port(), 0);
  }

  std::unique_ptr<MonitorProcess> start(bool audio = false, std::vector<std::string> extra = {}) {
    const std::string config =
        dir_.write("monitor.toml", std::string("[agent]\n[display]\naudio_alerts = ") +
                                       (audio ? "true" : "false") +
                                       "\nupdate_interval_ms = 100\ndisplay_mode = \"standard\"\n"
                                       "display_lines = " +
                                       std::to_string(kRowsShown) + "\n");
    std::vector<std::string> args{"-c", config, "-i", "--websocket-url",
                                  feed_->base() + "/api/ws/alerts"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto monitor = std::make_unique<MonitorProcess>(MonitorOptions(args).with_size(40, GetParam()));
    return monitor;
  }

  // Waits for a frame for which `good` holds; the last frame seen when none did.
  static Frame frame_where(MonitorProcess& monitor, const std::function<bool(const Frame&)>& good,
                           Clock::duration limit = kFrame) {
    Frame seen;
    eventually(
        [&] {
          auto f = last_frame(monitor.screen());
          if (!f) return false;
          seen = *f;
          return good(seen);
        },
        limit);
    return seen;
  }
  static Frame status_has(MonitorProcess& monitor, const std::string& part) {
    return frame_where(monitor, [&](const Frame& f) { return contains(f.status, part); });
  }
  static Frame status_lacks(MonitorProcess& monitor, const std::string& part) {
    return frame_where(monitor, [&](const Frame& f) { return !contains(f.status, part); });
  }

  TempDir dir_;
  std::unique_ptr<FeedProcess> feed_;
};

// How many alerts the status line counts.
std::size_t alerts_in(const Frame& f) {
  static const std::regex count(R"( (\d+) alerts \()");
  std::smatch m;
  return std::regex_search(f.status, m, count) ? std::stoul(m[1]) : 0;
}

TEST_P(InteractiveViewEndToEnd, EachKeyChangesTheViewWhileAlertsArrive) {
  const std::size_t columns = GetParam();
  auto monitor = start();
  Frame f = frame_where(
      *monitor, [](const Frame& g) { return g.rows.size() == kRowsShown; }, kStart);
  ASSERT_EQ(f.rows.size(), kRowsShown) << f.status;
  EXPECT_TRUE(contains(f.status, "- ? keys")) << f.status;
  const std::size_t box = std::min<std::size_t>(columns, FrameFit::kFullWidth);
  for (const std::string& line : f.lines) EXPECT_EQ(char_count(line), box) << line;

  // Pause: the rows hold still, the alerts are still counted.
  monitor->type("p");
  f = status_has(*monitor, "PAUSED +");
  ASSERT_TRUE(contains(f.status, "PAUSED +")) << f.status;
  const std::vector<std::string> paused_rows = f.rows;
  const std::size_t paused_count = alerts_in(f);
  f = frame_where(*monitor, [&](const Frame& g) { return alerts_in(g) >= paused_count + 10; });
  EXPECT_GE(alerts_in(f), paused_count + 10) << f.status;
  EXPECT_EQ(f.rows, paused_rows);
  std::smatch since;
  ASSERT_TRUE(std::regex_search(f.status, since, std::regex(R"(PAUSED \+(\d+))"))) << f.status;
  EXPECT_GE(std::stoul(since[1]), 10u);
  monitor->type(" ");
  f = status_lacks(*monitor, "PAUSED");
  EXPECT_FALSE(contains(f.status, "PAUSED")) << f.status;

  // Scrolling, paused so that the position stays put: each key's position.
  f = frame_where(*monitor, [](const Frame& g) { return alerts_in(g) >= 20; });
  monitor->type("p");
  status_has(*monitor, "PAUSED +");
  struct Step {
    const char* name;
    const char* bytes;
    std::string position;  // empty: at the first row
    bool paused;
  };
  const Step steps[] = {
      {"j", "j", "2-6 of", true},
      {"Down", "\x1b[B", "3-7 of", true},
      {"k", "k", "2-6 of", true},
      {"PgDn", "\x1b[6~", "7-11 of", true},
      {"Up", "\x1b[A", "6-10 of", true},
      {"PgUp", "\x1b[5~", "", true},
      {"j again", "j", "2-6 of", true},
      {"Home: the live view", "\x1b[H", "", false},
      {"pause", "p", "", true},
      {"j once more", "j", "2-6 of", true},
      {"g: the live view", "g", "", false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    monitor->type(s.bytes);
    f = frame_where(*monitor, [&](const Frame& g) {
      return contains(g.status, "PAUSED") == s.paused &&
             (s.position.empty() ? !contains(g.status, " of ")
                                 : contains(g.status, " - " + s.position + " "));
    });
    EXPECT_EQ(contains(f.status, "PAUSED"), s.paused) << f.status;
    if (s.position.empty()) {
      EXPECT_FALSE(contains(f.status, " of ")) << f.status;
    } else {
      EXPECT_TRUE(contains(f.status, " - " + s.position + " ")) << f.status;
    }
  }
  // End and G: the oldest rows.
  for (const char* end : {"\x1b[F", "G"}) {
    SCOPED_TRACE(end[0] == 'G' ? "G" : "End");
    monitor->type("p");
    status_has(*monitor, "PAUSED +");
    monitor->type(end);
    f = frame_where(*monitor, [](const Frame& g) {
      return std::regex_search(g.status, std::regex(R"( (\d+)-(\d+) of \2 )"));
    });
    EXPECT_TRUE(std::regex_search(f.status, std::regex(R"( (\d+)-(\d+) of \2 )"))) << f.status;
    monitor->type("g");
    f = status_lacks(*monitor, " of ");
  }

  // Away from the newest row, the view holds still as rows arrive.
  monitor->type("j");
  f = status_has(*monitor, " of ");
  const std::vector<std::string> scrolled_rows = f.rows;
  const std::string scrolled_status = f.status;
  const std::size_t scrolled_count = alerts_in(f);
  f = frame_where(*monitor, [&](const Frame& g) { return alerts_in(g) >= scrolled_count + 5; });
  EXPECT_EQ(f.rows, scrolled_rows) << "a scrolled view holds still";
  EXPECT_NE(f.status, scrolled_status) << "the position follows the rows";
  monitor->type("g");
  f = status_lacks(*monitor, " of ");

  // The filter: q and other letters are text while typing; Backspace edits; Enter keeps it.
  f = frame_where(*monitor, [](const Frame& g) { return g.rows.size() == kRowsShown; });
  const std::string prefix = f.symbols.at(0).substr(0, 2);
  monitor->type("/q");
  f = status_has(*monitor, "filter: q_ (");
  EXPECT_TRUE(contains(f.status, "filter: q_ (")) << f.status;
  EXPECT_TRUE(monitor->running()) << "q is text in the prompt";
  monitor->type("\x7f");
  f = status_has(*monitor, "filter: _ (");
  EXPECT_TRUE(contains(f.status, "filter: _ (")) << f.status;
  monitor->type(prefix + "\r");
  f = status_has(*monitor, "filter: " + prefix + " (");
  ASSERT_TRUE(contains(f.status, "filter: " + prefix + " (")) << f.status;
  ASSERT_FALSE(f.symbols.empty());
  std::string folded_prefix = prefix;
  for (char& c : folded_prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < f.symbols.size(); ++i) {
    // A row whose symbol does not start with the filter holds it in the line below (the
    // company or the headline), which the narrower box may cut.
    if (f.symbols[i].starts_with(prefix) || columns < FrameFit::kFullWidth) continue;
    std::string below = f.seconds.at(i);
    for (char& c : below) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(contains(below, folded_prefix)) << f.symbols[i] << ": " << f.seconds[i];
  }
  // Esc in the prompt drops the filter and does not quit.
  monitor->type("/x");
  status_has(*monitor, "filter: x_");
  monitor->type("\x1b");
  f = status_lacks(*monitor, "filter");
  EXPECT_FALSE(contains(f.status, "filter")) << f.status;
  EXPECT_TRUE(monitor->running()) << "Esc in the prompt does not quit";

  // The view's tier, order and mode, and c back to the live view.
  struct Toggle {
    const char* key;
    const char* status;
  };
  const Toggle toggles[] = {{"t", "tier B+"},   {"t", "tier A"},    {"s", "by tier"},
                            {"s", "by move"},   {"s", "by symbol"}, {"m", "(compact)"},
                            {"m", "(standard)"}};
  for (const Toggle& t : toggles) {
    SCOPED_TRACE(t.status);
    monitor->type(t.key);
    f = status_has(*monitor, t.status);
    EXPECT_TRUE(contains(f.status, t.status)) << f.status;
    if (std::string_view(t.status) == "tier A" && columns >= FrameFit::kFullWidth) {
      for (const char tier : f.tiers) EXPECT_EQ(tier, 'A');
    }
  }
  f = status_has(*monitor, "(standard)");
  EXPECT_EQ(f.lines.size(), kRowsShown * 2 + 3) << "the standard region again";
  monitor->type("c");
  f = frame_where(*monitor, [](const Frame& g) {
    return !contains(g.status, "tier") && !contains(g.status, "by ") && g.rows.size() == kRowsShown;
  });
  EXPECT_FALSE(contains(f.status, "tier A") || contains(f.status, "by symbol")) << f.status;
  EXPECT_TRUE(contains(f.status, " - v")) << f.status;

  // The help lists the keys in the table region; any key closes it.
  monitor->type("?");
  f = frame_where(*monitor, [](const Frame& g) {
    return std::any_of(g.lines.begin(), g.lines.end(),
                       [](const std::string& l) { return contains(l, "p/space pause"); });
  });
  std::string region;
  for (const std::string& line : f.lines) region += line;
  for (const auto item : ViewState::help_items()) {
    EXPECT_TRUE(contains(region, std::string(item))) << item;
  }
  EXPECT_TRUE(f.rows.empty());
  monitor->type("x");
  f = frame_where(*monitor, [](const Frame& g) { return g.rows.size() == kRowsShown; });
  EXPECT_EQ(f.rows.size(), kRowsShown);

  EXPECT_EQ(monitor->quit(10s), "");
}

TEST_P(InteractiveViewEndToEnd, QuitKeysEndTheProgram) {
  const std::pair<const char*, const char*> keys[] = {
      {"q", "q"}, {"Q", "Q"}, {"Esc", "\x1b"}, {"Control-C", "\x03"}, {"q after a pause", "pq"}};
  for (const auto& [name, bytes] : keys) {
    SCOPED_TRACE(name);
    auto monitor = start();
    frame_where(
        *monitor, [](const Frame& f) { return !f.rows.empty(); }, kStart);
    monitor->type(bytes);
    const auto status = monitor->wait_exit(10s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
}

// Lines in a file; 0 when it cannot be read.
std::size_t lines_in(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST_P(InteractiveViewEndToEnd, WhilePausedTierARowsRingAndAlertsAreRecorded) {
  const std::string recording = dir_.file("recording.jsonl");
  auto monitor = start(true, {"--record", recording});
  frame_where(
      *monitor, [](const Frame& f) { return !f.rows.empty(); }, kStart);
  monitor->type("p");
  status_has(*monitor, "PAUSED +");
  const std::size_t recorded = lines_in(recording);
  EXPECT_TRUE(monitor->wait_for_new_screen("\x07", 30s)) << "no bell while paused";
  EXPECT_TRUE(eventually([&] { return lines_in(recording) >= recorded + 10; }, 30s))
      << "recorded before the pause " << recorded << ", now " << lines_in(recording);
  EXPECT_EQ(monitor->quit(10s), "");
}

INSTANTIATE_TEST_SUITE_P(Widths, InteractiveViewEndToEnd, ::testing::Values(80, 140),
                         [](const auto& p) { return std::to_string(p.param) + "Columns"; });

}  // namespace
}  // namespace alert_monitor
