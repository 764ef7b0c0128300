#include "alert_monitor_tui/view_state.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace alert_monitor {
namespace {

using halvenor::QualityTier;
using Key = KeyPress::Key;
using Effect = ViewState::Effect;

constexpr std::size_t kPage = 3;

struct RowSample {
  const char* symbol;
  QualityTier tier;
  double move;
  const char* company;
  const char* headline;  // null: none
};

// Pushed in this order, so the last is the newest (index 0).
const RowSample kRows[] = {
    {"AAPL", QualityTier::A, 1.0, "Apple Inc.", nullptr},
    {"MSFT", QualityTier::B, -2.0, "Microsoft Corp", nullptr},
    {"AMD", QualityTier::C, 5.0, "Advanced Micro Devices", "Chip maker beats"},
    {"TSLA", QualityTier::A, 0.5, "Tesla", nullptr},
    {"NVDA", QualityTier::B, 7.0, "Nvidia", "AI demand soars"},
    {"AMZN", QualityTier::C, -0.5, "Amazon.com", nullptr},
    {"GOOG", QualityTier::A, std::nan(""), "Alphabet", nullptr},
    {"BAC", QualityTier::B, 2.0, "Bank of America", "bank earnings"},
};

AlertRow row_of(const RowSample& sample) {
  AlertRow row;
  row.symbol = sample.symbol;
  row.tier = sample.tier;
  row.move_percent = sample.move;
  row.company_name = sample.company;
  if (sample.headline != nullptr) row.news_headline = sample.headline;
  return row;
}

AlertRow plain_row(const std::string& symbol) {
  return row_of({symbol.c_str(), QualityTier::C, 0.0, "Plain Co", nullptr});
}

KeyPress character(char32_t c, bool control = false) {
  KeyPress k{Key::Character, c, control, KeyAction::Ignore};
  if (c == U'q' || c == U'Q' || (control && c == U'c')) k.action = KeyAction::Quit;
  return k;
}

// "p j Up / a m Enter": named keys (Up, Down, PgUp, PgDn, Home, End, Enter, Esc, BS, Space,
// F1, ^C), any other word one character.
std::vector<KeyPress> keys_of(const std::string& text) {
  std::vector<KeyPress> out;
  std::istringstream in(text);
  std::string word;
  const std::pair<const char*, Key> named[] = {
      {"Up", Key::Up},     {"Down", Key::Down},   {"PgUp", Key::PageUp}, {"PgDn", Key::PageDown},
      {"Home", Key::Home}, {"End", Key::End},     {"Enter", Key::Enter}, {"Esc", Key::Escape},
      {"BS", Key::Backspace}, {"F1", Key::Other}};
  while (in >> word) {
    bool found = false;
    for (const auto& [name, key] : named) {
      if (word == name) {
        out.push_back(KeyPress{key, 0, false,
                               key == Key::Escape ? KeyAction::Quit : KeyAction::Ignore});
        found = true;
      }
    }
    if (found) continue;
    if (word == "Space") {
      out.push_back(character(U' '));
    } else if (word == "^C") {
      out.push_back(character(U'c', true));
    } else {
      out.push_back(character(static_cast<unsigned char>(word[0])));
    }
  }
  return out;
}

class ViewStateTest : public ::testing::Test {
 protected:
  ViewStateTest() {
    for (const RowSample& sample : kRows) rows_.push_front(row_of(sample));
  }

  Effect press_all(const std::string& keys) {
    Effect last = Effect::None;
    for (const KeyPress& k : keys_of(keys)) last = view_.press(k, rows_, kPage);
    return last;
  }

  void add(AlertRow row) {
    rows_.push_front(std::move(row));
    view_.row_added(rows_[0]);
  }

  std::vector<std::string> shown() {
    std::vector<std::size_t> at;
    view_.select(rows_, kPage, at);
    std::vector<std::string> out;
    for (const std::size_t i : at) out.push_back(rows_[i].symbol);
    return out;
  }

  RowRing rows_{20};
  ViewState view_;
};

using Symbols = std::vector<std::string>;

TEST_F(ViewStateTest, KeyTable) {
  struct Case {
    const char* name;
    const char* keys;
    Effect last;
    Symbols shown;
    const char* status;
    bool live;
  };
  const Case cases[] = {
      {"fresh: the newest rows", "", Effect::None, {"BAC", "GOOG", "AMZN"}, "", true},
      {"down a row", "j", Effect::Redraw, {"GOOG", "AMZN", "NVDA"}, "2-4 of 8", false},
      {"arrows", "Down Down Up", Effect::Redraw, {"GOOG", "AMZN", "NVDA"}, "2-4 of 8", false},
      {"up at the newest row", "Up", Effect::None, {"BAC", "GOOG", "AMZN"}, "", true},
      {"k goes up", "j j k", Effect::Redraw, {"GOOG", "AMZN", "NVDA"}, "2-4 of 8", false},
      {"a page down", "PgDn", Effect::Redraw, {"NVDA", "TSLA", "AMD"}, "4-6 of 8", false},
      {"pages stop at the oldest", "PgDn PgDn PgDn", Effect::None, {"AMD", "MSFT", "AAPL"},
       "6-8 of 8", false},
      {"a page up", "PgDn PgDn PgUp", Effect::Redraw, {"AMZN", "NVDA", "TSLA"}, "3-5 of 8",
       false},
      {"End", "End", Effect::Redraw, {"AMD", "MSFT", "AAPL"}, "6-8 of 8", false},
      {"G", "G", Effect::Redraw, {"AMD", "MSFT", "AAPL"}, "6-8 of 8", false},
      {"Home returns to the live view", "End p Home", Effect::Redraw, {"BAC", "GOOG", "AMZN"},
       "", true},
      {"g returns to the live view", "j j g", Effect::Redraw, {"BAC", "GOOG", "AMZN"}, "", true},
      {"p pauses", "p", Effect::Redraw, {"BAC", "GOOG", "AMZN"}, "PAUSED +0", false},
      {"space pauses", "Space", Effect::Redraw, {"BAC", "GOOG", "AMZN"}, "PAUSED +0", false},
      {"p again resumes", "p p", Effect::Redraw, {"BAC", "GOOG", "AMZN"}, "", true},
      {"filter: symbol prefix or company, any case", "/ a m Enter", Effect::Redraw,
       {"BAC", "AMZN", "AMD"}, "filter: am (3 rows)", false},
      {"filter: headline", "/ D E M A N D Enter", Effect::Redraw, {"NVDA"},
       "filter: DEMAND (1 row)", false},
      {"filter: symbol only from its start", "/ s f t Enter", Effect::Redraw, {},
       "filter: sft (0 rows)", false},
      {"typing: q and letters are text", "/ q p", Effect::Redraw, {}, "filter: qp_ (0 rows)",
       false},
      {"typing: an empty filter", "/", Effect::Redraw, {"BAC", "GOOG", "AMZN"},
       "filter: _ (8 rows)", false},
      {"typing: Backspace edits", "/ a x BS Enter", Effect::Redraw, {"BAC", "GOOG", "AMZN"},
       "filter: a (7 rows)", false},
      {"typing: Backspace on nothing", "/ BS", Effect::None, {"BAC", "GOOG", "AMZN"},
       "filter: _ (8 rows)", false},
      {"typing: Esc drops the filter", "/ a m Esc", Effect::Redraw, {"BAC", "GOOG", "AMZN"}, "",
       true},
      {"typing: arrows do nothing", "/ Up", Effect::None, {"BAC", "GOOG", "AMZN"},
       "filter: _ (8 rows)", false},
      {"a new filter replaces the old one", "/ a m Enter / n v Enter", Effect::Redraw, {"NVDA"},
       "filter: nv (1 row)", false},
      {"a filter goes back to the first row", "j j j / a Enter", Effect::Redraw,
       {"BAC", "GOOG", "AMZN"}, "filter: a (7 rows)", false},
      {"no scrolling when the filter's rows fit", "/ a m Enter j", Effect::None,
       {"BAC", "AMZN", "AMD"}, "filter: am (3 rows)", false},
      {"tier B and above", "t", Effect::Redraw, {"BAC", "GOOG", "NVDA"}, "tier B+", false},
      {"tier A only", "t t", Effect::Redraw, {"GOOG", "TSLA", "AAPL"}, "tier A", false},
      {"tier back to all", "t t t", Effect::Redraw, {"BAC", "GOOG", "AMZN"}, "", true},
      {"order by tier, newest first within", "s", Effect::Redraw, {"GOOG", "TSLA", "AAPL"},
       "by tier", false},
      {"order by move, not a number last", "s s", Effect::Redraw, {"NVDA", "AMD", "BAC"},
       "by move", false},
      {"order by move, its end", "s s End", Effect::Redraw, {"AMZN", "MSFT", "GOOG"},
       "6-8 of 8 - by move", false},
      {"order by symbol", "s s s", Effect::Redraw, {"AAPL", "AMD", "AMZN"}, "by symbol", false},
      {"order back to newest", "s s s s", Effect::Redraw, {"BAC", "GOOG", "AMZN"}, "", true},
      {"parts together", "p t / b Enter", Effect::Redraw, {"BAC", "GOOG"},
       "PAUSED +0 - filter: b (2 rows) - tier B+", false},
      {"c clears every part", "p j / a Enter t s c", Effect::Redraw, {"BAC", "GOOG", "AMZN"}, "",
       true},
      {"m asks for the other mode", "m", Effect::SwitchMode, {"BAC", "GOOG", "AMZN"}, "", true},
      {"? shows the help", "?", Effect::Redraw, {"BAC", "GOOG", "AMZN"}, "", true},
      {"any key closes the help, and only that", "? j", Effect::Redraw, {"BAC", "GOOG", "AMZN"},
       "", true},
      {"q closes the help", "? q", Effect::Redraw, {"BAC", "GOOG", "AMZN"}, "", true},
      {"other keys do nothing", "x F1 Enter BS", Effect::None, {"BAC", "GOOG", "AMZN"}, "", true},
      {"q quits", "q", Effect::Quit, {"BAC", "GOOG", "AMZN"}, "", true},
      {"Q quits", "Q", Effect::Quit, {"BAC", "GOOG", "AMZN"}, "", true},
      {"Esc quits", "Esc", Effect::Quit, {"BAC", "GOOG", "AMZN"}, "", true},
      {"Control-C quits", "^C", Effect::Quit, {"BAC", "GOOG", "AMZN"}, "", true},
      {"Control-C quits while typing", "/ a ^C", Effect::Quit, {"BAC", "GOOG", "AMZN"},
       "filter: a_ (7 rows)", false},
      {"Control-C quits from the help", "? ^C", Effect::Quit, {"BAC", "GOOG", "AMZN"}, "", true},
      {"q quits while scrolled and paused", "j p q", Effect::Quit, {"GOOG", "AMZN", "NVDA"},
       "PAUSED +0 - 2-4 of 8", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_ = ViewState{};
    EXPECT_EQ(press_all(c.keys), c.last);
    EXPECT_EQ(view_.live(), c.live);
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(view_.status(), c.status);
  }
}

TEST_F(ViewStateTest, HelpIsShownUntilTheNextKey) {
  press_all("?");
  EXPECT_TRUE(view_.help_shown());
  press_all("t");
  EXPECT_FALSE(view_.help_shown());
  EXPECT_EQ(view_.tier(), ViewTier::All) << "the closing key does nothing else";
}

TEST_F(ViewStateTest, RowsArrivingWhilePausedAreCountedAndTheViewHoldsStill) {
  press_all("p");
  for (int i = 0; i < 4; ++i) add(plain_row("NEW" + std::to_string(i)));
  EXPECT_EQ(shown(), (Symbols{"BAC", "GOOG", "AMZN"}));
  EXPECT_EQ(view_.status(), "PAUSED +4");
  press_all("j");
  EXPECT_EQ(shown(), (Symbols{"GOOG", "AMZN", "NVDA"}));
  EXPECT_EQ(view_.status(), "PAUSED +4 - 2-4 of 8");
  // Resumed away from the newest row, the same rows stay in view.
  press_all("p");
  EXPECT_EQ(shown(), (Symbols{"GOOG", "AMZN", "NVDA"}));
  EXPECT_EQ(view_.status(), "6-8 of 12");
  press_all("Home");
  EXPECT_EQ(shown(), (Symbols{"NEW3", "NEW2", "NEW1"}));
  EXPECT_TRUE(view_.live());
}

TEST_F(ViewStateTest, ResumedAtTheNewestRowShowsTheNewRows) {
  press_all("p");
  add(plain_row("NEW0"));
  press_all("Space");
  EXPECT_EQ(shown(), (Symbols{"NEW0", "BAC", "GOOG"}));
  EXPECT_TRUE(view_.live());
}

TEST_F(ViewStateTest, AScrolledViewHoldsStillAsMatchingRowsArrive) {
  struct Case {
    const char* name;
    const char* keys;
    std::vector<AlertRow> arriving;
    Symbols before_and_after;
    const char* status;
  };
  const Case cases[] = {
      {"every row matches", "j j", {plain_row("N1"), plain_row("N2")}, {"AMZN", "NVDA", "TSLA"},
       "5-7 of 10"},
      {"only rows in the filter move the position", "/ a Enter j",
       {row_of({"ZZZ", QualityTier::A, 0.0, "Zed Co", nullptr}),
        row_of({"ABC", QualityTier::A, 0.0, "x", nullptr})},
       {"GOOG", "AMZN", "NVDA"}, "3-5 of 8 - filter: a (8 rows)"},
      {"rows below the view tier change nothing", "t j", {plain_row("N1")},
       {"GOOG", "NVDA", "TSLA"}, "2-4 of 6 - tier B+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rows_ = RowRing(20);
    for (const RowSample& sample : kRows) rows_.push_front(row_of(sample));
    view_ = ViewState{};
    press_all(c.keys);
    EXPECT_EQ(shown(), c.before_and_after);
    for (const AlertRow& row : c.arriving) add(row);
    EXPECT_EQ(shown(), c.before_and_after);
    EXPECT_EQ(view_.status(), c.status);
  }
}

TEST_F(ViewStateTest, TheLiveViewFollowsTheNewestRows) {
  add(plain_row("N1"));
  EXPECT_EQ(shown(), (Symbols{"N1", "BAC", "GOOG"}));
  EXPECT_TRUE(view_.live());
}

TEST_F(ViewStateTest, APausedViewWhoseRowsHaveAllBeenPushedOutIsEmpty) {
  press_all("p j");
  for (int i = 0; i < 25; ++i) add(plain_row("N" + std::to_string(i)));
  EXPECT_EQ(shown(), Symbols{});
  EXPECT_EQ(view_.status(), "PAUSED +25");
  press_all("End");
  EXPECT_EQ(shown(), Symbols{});
  press_all("p");
  EXPECT_EQ(shown().size(), kPage);
}

TEST_F(ViewStateTest, WithNoRowsDrawnThereIsNoPosition) {
  view_.press(KeyPress{Key::Down}, rows_, 1);
  std::vector<std::size_t> at;
  view_.select(rows_, 0, at);
  EXPECT_TRUE(at.empty());
  EXPECT_EQ(view_.status(), "");
}

TEST_F(ViewStateTest, TheFilterKeepsPrintableCharactersUpToItsLimit) {
  press_all("/");
  for (int i = 0; i < 40; ++i) view_.press(character(U'é'), rows_, kPage);
  view_.press(character(U'\x01'), rows_, kPage);
  view_.press(character(U'x', true), rows_, kPage);
  std::string limit;
  for (std::size_t i = 0; i < ViewState::kFilterLimit; ++i) limit += "é";
  EXPECT_EQ(view_.filter(), limit);
  // Backspace takes a whole character.
  press_all("BS");
  EXPECT_EQ(view_.filter().size(), (ViewState::kFilterLimit - 1) * 2);
  EXPECT_TRUE(view_.editing());
}

}  // namespace
}  // namespace alert_monitor
