// The display with the interactive view: the frames it draws for the view's keys.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "alert_monitor_tui/display.hpp"
#include "alert_monitor_tui/version.hpp"
#include "alert_monitor_tui/view_state.hpp"
#include "am_testing/text.hpp"

namespace alert_monitor {
namespace {

using am_testing::lines_of;
using am_testing::plain;
using namespace std::chrono;
using halvenor::QualityTier;
using Key = KeyPress::Key;

// The frames written, each whole.
struct Capture {
  std::vector<std::string> frames;
  // The callbacks keep a pointer to this object, so a Capture must outlive the display that writes
  // to it and must not move. The tests declare it before the display for that reason. The clock is
  // fixed, which makes the status line's time predictable.
  DisplayOutput output() {
    return DisplayOutput{
        [this](std::string_view b) { frames.emplace_back(b); }, [](std::string_view) {},
        [] {
          // 18:04:09 UTC with an offset of 7200 seconds reads as 20:04:09, the time expected in
          // the status line.
          return LocalDateTime{sys_days{year{2024} / 5 / 1} + 18h + 4min + 9s, 2 * 3600};
        }};
  }
};

std::vector<std::string> plain_lines(const std::string& frame) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(frame)) out.push_back(plain(line));
  return out;
}

AlertRow row_of(std::string symbol, QualityTier tier, std::string company) {
  AlertRow row;
  row.timestamp = LocalDateTime{sys_days{year{2024} / 5 / 1} + 13h + 30min, -4 * 3600};
  row.symbol = std::move(symbol);
  row.alert_type = halvenor::AlertType::HodBreak;
  row.alert_type_code = U'H';
  row.price = 4.5;
  row.move_percent = 1.25;
  row.volume_display = "1.2M";
  row.volume_ratio = 2.0;
  row.tier = tier;
  row.tier_display = std::string(halvenor::to_string(tier));
  row.company_name = std::move(company);
  return row;
}

// With `interactive` false the display has no view state, and press_key hands back the key's own
// action. The limit of 100 alerts is above the twelve rows of fill, so none is dropped. Audio is
// off here; the bell test turns it on itself.
DisplaySettings view_settings(DisplayMode mode, std::size_t lines, bool interactive = true) {
  DisplaySettings s;
  s.max_alerts = 100;
  s.display_lines = lines;
  s.audio_alerts = false;
  s.mode = mode;
  s.interactive = interactive;
  return s;
}

// The action matters only to a display without the view, which returns it unchanged. With the
// view, press_key decides by the effect the view reports, so a `p` can pause or be filter text.
KeyPress character(char32_t c) {
  KeyPress k{Key::Character, c, false, KeyAction::Ignore};
  if (c == U'q' || c == U'Q') k.action = KeyAction::Quit;
  return k;
}

// Twelve rows, the newest "R11": tiers A, B, C in turn; companies "Corp 0" ... "Corp 11".
void fill(TerminalDisplay& display) {
  const QualityTier tiers[] = {QualityTier::A, QualityTier::B, QualityTier::C};
  for (int i = 0; i < 12; ++i) {
    // The tier follows i % 3, so R0, R3, R6 and R9 are tier A, while the newest row, R11, is tier
    // C.
    display.add_alert(row_of("R" + std::to_string(i), tiers[i % 3], "Corp " + std::to_string(i)));
  }
}

// The symbols of the rows in a frame, top to bottom.
std::vector<std::string> symbols_in(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // A row is recognised by its type code H followed by a symbol that starts with R; borders,
    // headings and help lines are skipped. In " H R11 " the symbol starts three characters after
    // the match and runs to the next space, which gives "R11". A symbol such as NEWA would not be
    // found.
    const std::size_t at = line.find(" H R");
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(' ', at + 3);
    out.push_back(line.substr(at + 3, end - at - 3));
  }
  return out;
}

TEST(InteractiveDisplay, TheLiveViewDrawsTheRowsAsWithoutItAndItsOwnStatus) {
  for (const std::size_t columns : {std::size_t{0}, std::size_t{80}, std::size_t{140}}) {
    SCOPED_TRACE(columns);
    Capture with_cap;
    Capture without_cap;
    TerminalDisplay with(view_settings(DisplayMode::Standard, 3), with_cap.output());
    TerminalDisplay without(view_settings(DisplayMode::Standard, 3, false), without_cap.output());
    with.set_terminal_size({columns, 40});
    without.set_terminal_size({columns, 40});
    fill(with);
    fill(without);
    auto a = lines_of(with_cap.frames.back());
    auto b = lines_of(without_cap.frames.back());
    ASSERT_EQ(a.size(), b.size());
    // The last line is left out because it holds the status, the one place where the two displays
    // may differ.
    EXPECT_EQ(std::vector(a.begin(), a.end() - 1), std::vector(b.begin(), b.end() - 1));
    const std::string status = plain(a.back());
    EXPECT_NE(status.find(" 20:04:09 - 12 alerts (standard) - v" + std::string(kVersionText) +
                          " - ? keys "),
              std::string::npos)
        << status;
  }
}

TEST(InteractiveDisplay, KeysChangeTheFrameAt80And140Columns) {
  struct Case {
    const char* name;
    std::vector<KeyPress> keys;
    std::vector<std::string> symbols;
    std::string status;  // within the bottom border
  };
  const KeyPress down{Key::Down};
  const KeyPress enter{Key::Enter};
  // Each case starts from the same twelve rows, of which three fit. Two steps down leave R11 and
  // R10 above the window, hence "3-5 of 12". The filter "corp 1" matches Corp 1, Corp 10 and Corp
  // 11; its `p` is text and does not pause. Tier A has four rows, so R0 falls outside the window.
  // Sorting by symbol compares text, which puts R10 before R2.
  const Case cases[] = {
      {"live", {}, {"R11", "R10", "R9"}, "12 alerts (compact) - v"},
      {"scrolled", {down, down}, {"R9", "R8", "R7"}, "3-5 of 12 - ? keys"},
      {"paused", {character(U'p')}, {"R11", "R10", "R9"}, "PAUSED +0 - ? keys"},
      {"filtered",
       {character(U'/'), character(U'c'), character(U'o'), character(U'r'), character(U'p'),
        character(U' '), character(U'1'), enter},
       {"R11", "R10", "R1"},
       "filter: corp 1 (3 rows) - ? keys"},
      {"tier A only", {character(U't'), character(U't')}, {"R9", "R6", "R3"}, "tier A - ? keys"},
      {"by symbol",
       {character(U's'), character(U's'), character(U's')},
       {"R0", "R1", "R10"},
       "by symbol - ? keys"},
  };
  for (const std::size_t columns : {std::size_t{80}, std::size_t{140}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(columns) + " columns: " + c.name);
      Capture cap;
      TerminalDisplay display(view_settings(DisplayMode::Compact, 3), cap.output());
      display.set_terminal_size({columns, 40});
      fill(display);
      for (const KeyPress& k : c.keys) EXPECT_EQ(display.press_key(k), KeyAction::Ignore);
      display.render();
      const auto lines = plain_lines(cap.frames.back());
      ASSERT_EQ(lines.size(), display.region_height());
      EXPECT_EQ(symbols_in(lines), c.symbols);
      EXPECT_NE(lines.back().find(c.status), std::string::npos) << lines.back();
      // The box follows the terminal's width only up to kFullWidth; a wider terminal does not
      // stretch it.
      const std::size_t box = std::min<std::size_t>(columns, FrameFit::kFullWidth);
      for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(char_count(lines[i]), box) << i;
    }
  }
}

TEST(InteractiveDisplay, AKeyThatChangesTheViewDrawsAFrameAndOneThatDoesNotDrawsNone) {
  Capture cap;
  TerminalDisplay display(view_settings(DisplayMode::Compact, 3), cap.output());
  fill(display);
  const std::size_t frames = cap.frames.size();
  // The view reports no effect for this key, so press_key returns before render.
  EXPECT_EQ(display.press_key(character(U'x')), KeyAction::Ignore);
  EXPECT_EQ(cap.frames.size(), frames);
  EXPECT_EQ(display.press_key(character(U'p')), KeyAction::Ignore);
  EXPECT_EQ(cap.frames.size(), frames + 1);
  // Quit also returns before render, so the frame count stays the same.
  EXPECT_EQ(display.press_key(character(U'q')), KeyAction::Quit);
  EXPECT_EQ(cap.frames.size(), frames + 1);
}

TEST(InteractiveDisplay, WithoutTheViewAKeyIsItsActionAndDrawsNothing) {
  Capture cap;
  TerminalDisplay display(view_settings(DisplayMode::Compact, 3, false), cap.output());
  fill(display);
  const std::size_t frames = cap.frames.size();
  for (const char32_t c : {U'p', U'/', U'?', U't', U'm', U's', U'j'}) {
    EXPECT_EQ(display.press_key(character(c)), KeyAction::Ignore);
  }
  EXPECT_EQ(display.press_key(character(U'q')), KeyAction::Quit);
  // Escape carries Quit as its own action here, and without a view nothing reinterprets it.
  EXPECT_EQ(display.press_key(KeyPress{Key::Escape, 0, false, KeyAction::Quit}), KeyAction::Quit);
  EXPECT_EQ(cap.frames.size(), frames);
  EXPECT_EQ(display.view_state(), nullptr);
}

TEST(InteractiveDisplay, TheHelpListsEveryKeyInTheTableRegion) {
  for (const std::size_t columns : {std::size_t{80}, std::size_t{140}}) {
    SCOPED_TRACE(columns);
    Capture cap;
    TerminalDisplay display(view_settings(DisplayMode::Compact, 3), cap.output());
    display.set_terminal_size({columns, 40});
    fill(display);
    display.press_key(character(U'?'));
    const auto lines = plain_lines(cap.frames.back());
    ASSERT_EQ(lines.size(), display.region_height());
    std::string region;
    // Leaves out the three lines above the table rows and the bottom border. An item is never
    // split over two lines, so joining the lines still lets each one be found whole.
    for (std::size_t i = 3; i + 1 < lines.size(); ++i) region += lines[i];
    for (const std::string_view item : ViewState::help_items()) {
      EXPECT_NE(region.find(item), std::string::npos) << item;
    }
    EXPECT_TRUE(symbols_in(lines).empty());
    // The key that closes the help does not also move the rows: the newest three are back.
    display.press_key(character(U'j'));
    EXPECT_EQ(symbols_in(plain_lines(cap.frames.back())),
              (std::vector<std::string>{"R11", "R10", "R9"}));
  }
}

TEST(InteractiveDisplay, ModeKeyRedrawsTheScreenWithTheOtherRegion) {
  Capture cap;
  TerminalDisplay display(view_settings(DisplayMode::Compact, 3), cap.output());
  // switch_mode asks for a full redraw only once the header has been printed, so the cleared
  // screen below depends on this call.
  display.print_header();
  fill(display);
  // Three rows of one line each plus four other lines make 7; in standard mode a row takes two
  // lines, so 3 * 2 + 4 = 10.
  EXPECT_EQ(display.region_height(), 7u);
  display.press_key(character(U'm'));
  EXPECT_EQ(display.settings().mode, DisplayMode::Standard);
  EXPECT_EQ(display.region_height(), 10u);
  // This reference is valid only until the next frame is stored, since the vector may reallocate;
  // it is not used after the next key.
  const std::string& frame = cap.frames.back();
  EXPECT_TRUE(frame.starts_with("\x1b[H\x1b[2J")) << "from a cleared screen";
  EXPECT_NE(frame.find("12 alerts (standard)"), std::string::npos);
  display.press_key(character(U'm'));
  EXPECT_EQ(display.region_height(), 7u);
}

TEST(InteractiveDisplay, ANewTierARowRingsWhileTheViewIsPausedScrolledOrFiltered) {
  // The last view is still in the middle of typing a filter, as Enter is not pressed, and no
  // symbol or company here contains a z.
  const std::vector<std::vector<KeyPress>> views = {
      {character(U'p')}, {KeyPress{Key::Down}}, {character(U'/'), character(U'z')}};
  for (const auto& keys : views) {
    Capture cap;
    DisplaySettings s = view_settings(DisplayMode::Compact, 3);
    s.audio_alerts = true;
    TerminalDisplay display(s, cap.output());
    fill(display);
    for (const KeyPress& k : keys) display.press_key(k);
    display.add_alert(row_of("NEWA", QualityTier::A, "x"));
    // The bell character must be the first byte of the frame drawn for the new row. The tier B row
    // that follows checks that it neither rings itself nor repeats the earlier bell.
    EXPECT_TRUE(cap.frames.back().starts_with("\x07"));
    display.add_alert(row_of("NEWB", QualityTier::B, "x"));
    EXPECT_FALSE(cap.frames.back().starts_with("\x07"));
  }
}

}  // namespace
}  // namespace alert_monitor
