#include "alert_monitor_tui/display.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "alert_monitor_tui/version.hpp"
#include "am_testing/text.hpp"

namespace alert_monitor {
namespace {

using am_testing::lines_of;
using am_testing::plain;

using namespace std::chrono;
using namespace std::string_literals;
using halvenor::AlertType;
using halvenor::QualityTier;

halvenor::Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Makes escape sequences readable: {dim}, {cyan}, {/} (reset), ...; drops carriage returns
// and the erase-line sequence that starts every line.
std::string visible(std::string_view bytes) {
  // Sequences that aren't in the table, such as the cursor movement before a frame, pass through
  // byte by byte, so expectations spell them raw. No entry is the beginning of another, so the
  // order of the table doesn't matter.
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"\x1b[0m", "{/}"},        {"\x1b[1m", "{bold}"},  {"\x1b[2m", "{dim}"},
      {"\x1b[92m", "{green}"},   {"\x1b[91m", "{red}"},  {"\x1b[94m", "{blue}"},
      {"\x1b[95m", "{magenta}"}, {"\x1b[36m", "{cyan}"}, {"\x1b[93m", "{yellow}"},
      {"\r\x1b[K", ""}};
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    bool named = false;
    for (const auto& [seq, name] : names) {
      if (bytes.substr(i, seq.size()) == seq) {
        out += name;
        i += seq.size();
        named = true;
        break;
      }
    }
    if (!named) out += bytes[i++];
  }
  return out;
}

// Repeats a whole string because the box characters take several bytes each, which std::string(n,
// c) can't do.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The row most tests start from, changing the one field they are about. Its times are UTC with an
// offset of minus four hours: 13:30:05 is shown as 09:30:05, and the bar time 13:29:00 as
// 09:29:00.
AlertRow sample_row() {
  AlertRow row;
  row.timestamp = LocalDateTime{utc(2024, 5, 1, 13, 30, 5), -4 * 3600};
  row.bar_timestamp = LocalDateTime{utc(2024, 5, 1, 13, 29, 0), -4 * 3600};
  row.symbol = "AAPL";
  row.alert_type = AlertType::HodBreak;
  row.alert_type_code = U'H';
  row.alert_type_display = "HOD Break";
  row.price = 12.5;
  row.move_percent = 3.25;
  row.volume = 1'200'000;
  row.volume_display = "1.2M";
  row.volume_ratio = 4.5;
  row.tier = QualityTier::A;
  row.tier_display = "A";
  row.country = "US";
  row.float_display = "12.5M(14%)";
  row.reverse_split_date = utc(2024, 3, 7, 0, 0, 0);
  row.company_name = "Apple Inc.";
  row.sector = "Technology";
  row.industry = "Consumer Electronics";
  row.data_source = "polygon";
  return row;
}

// The row of sample_row() as drawn in the full box. The 13 blanks before the closing bar are one
// separator and the empty 12-column news cell. Changing sample_row() or a column's width means
// changing this line too.
const std::string kSampleMain =
    "{cyan}│{/} {dim}(09:30:05){/}  {green}H{/} {green}AAPL  {/}   $12.50   +3.25%   1.2M(  4.5x)"
    "  US  12.5M(14%) 03/07 {green}A{/} {dim}09:29:00{/}             {cyan}│{/}";

// Collects what a display writes. The lambdas from output() keep `this`, so a Capture must stay in
// place and outlive its display; the tests declare it first for that reason. The clock stands at
// 18:04:09 UTC plus two hours, which is the 20:04:09 in every expected status line.
struct Capture {
  std::string out;
  std::string err;
  int out_writes = 0;
  DisplayOutput output() {
    return DisplayOutput{[this](std::string_view b) {
                           out += b;
                           ++out_writes;
                         },
                         [this](std::string_view b) { err += b; },
                         [] {
                           return LocalDateTime{utc(2024, 5, 1, 18, 4, 9), 2 * 3600};
                         }};
  }
};

// Settings that stay out of the way: tier C as the minimum lets each tier through, 1000 alerts are
// more than a test adds, and with audio off a write holds nothing but the frame. Tests of those
// limits change the returned copy.
DisplaySettings settings(DisplayMode mode, std::size_t lines = 3) {
  DisplaySettings s;
  s.max_alerts = 1000;
  s.display_lines = lines;
  s.audio_alerts = false;
  s.mode = mode;
  s.min_tier = QualityTier::C;
  return s;
}

// The expected bottom border for the full box, with the text centred in 100 columns and an odd
// column going to the right: a text of 61 leaves 39, split into 19 and 20. The test on w keeps the
// unsigned subtraction from wrapping when the text is longer than the box.
std::string status_line(std::size_t count, std::string_view mode) {
  const std::string status = " 20:04:09 - " + std::to_string(count) + " alerts (" +
                             std::string(mode) + ") - v" + kVersionText + " - q ";
  const std::size_t w = char_count(status);
  const std::size_t p = w <= 100 ? 100 - w : 0;
  return "{cyan}└" + repeat("─", p / 2) + "{dim}" + status + "{cyan}" + repeat("─", p - p / 2) +
         "┘{/}";
}

// The title part takes 9 columns after the corner, so 91 rules fill the 100 between the corners,
// 102 in all.
const std::string kTop = "{cyan}┌─ ALERTS " + repeat("─", 91) + "┐{/}";
const std::string kTitles =
    "{cyan}│{/} {dim}(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T"
    "  BARTIME NEWS        {/}{cyan}│{/}";
// The bars and the blanks between them are one cyan run with a single reset at the end, unlike row
// lines, which reset after the first bar.
const std::string kFiller = "{cyan}│" + std::string(100, ' ') + "│{/}";

// Seven lines are the blank first one, the top border, the titles, three row lines and the bottom
// border. The cursor movement shares the blank line, so it is the first entry expected here; the
// line's own return and erase are removed by visible().
TEST(TerminalDisplay, CompactFrameWithOneRowIsSevenLines) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact), cap.output());
  display.add_alert(sample_row());
  const std::vector<std::string> expected = {
      "\x1b[7A", kTop, kTitles, kSampleMain, kFiller, kFiller, status_line(1, "compact")};
  EXPECT_EQ(lines_of(visible(cap.out)), expected);
  EXPECT_EQ(cap.out_writes, 1) << "a frame is written with one call";
  EXPECT_EQ(display.region_height(), 7u);
}

// In standard mode a row takes two lines, so the height is 4 + 3 * 2 = 10, and an empty row leaves
// two fillers. The company text has 54 characters and is padded with 31 blanks to 85, after an
// indent of 14.
TEST(TerminalDisplay, StandardFrameWithOneRowIsTenLines) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Standard), cap.output());
  display.add_alert(sample_row());
  const std::string company =
      "{cyan}│{/} {dim}              " +
      std::string("Apple Inc. | Technology/Consumer Electronics | polygon") + std::string(31, ' ') +
      "{/}{cyan}│{/}";
  const std::vector<std::string> expected = {
      "\x1b[10A", kTop,    kTitles, kSampleMain, company,
      kFiller,    kFiller, kFiller, kFiller,     status_line(1, "standard")};
  EXPECT_EQ(lines_of(visible(cap.out)), expected);
}

// Compares the raw bytes without visible(), which drops the return and erase that start each line.
// This is the test that notices when they go missing or change place.
TEST(TerminalDisplay, FrameBytesAreExact) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact, 1), cap.output());
  display.render();
  const std::string status = " 20:04:09 - 0 alerts (compact) - v"s + kVersionText + " - q ";
  const std::size_t p = 100 - char_count(status);
  const std::string expected =
      "\x1b[5A\r\x1b[K\n"
      "\r\x1b[K\x1b[36m┌─ ALERTS " +
      repeat("─", 91) +
      "┐\x1b[0m\n"
      "\r\x1b[K\x1b[36m│\x1b[0m \x1b[2m(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY"
      "       FLOAT    RS T  BARTIME NEWS        \x1b[0m\x1b[36m│\x1b[0m\n"
      "\r\x1b[K\x1b[36m│" +
      std::string(100, ' ') +
      "│\x1b[0m\n"
      "\r\x1b[K\x1b[36m└" +
      repeat("─", p / 2) + "\x1b[2m" + status + "\x1b[36m" + repeat("─", p - p / 2) + "┘\x1b[0m\n";
  EXPECT_EQ(cap.out, expected);
}

TEST(TerminalDisplay, TitlesAndMainLineAre99Columns) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact), cap.output());
  display.add_alert(sample_row());
  const auto lines = lines_of(cap.out);
  ASSERT_GE(lines.size(), 4u);
  // "│ " + 99 characters + "│"
  EXPECT_EQ(char_count(plain(lines[2])), 102u);
  EXPECT_EQ(char_count(plain(lines[3])), 102u);
  EXPECT_EQ(char_count(plain(lines[1])), 102u);
  EXPECT_EQ(char_count(plain(lines[6])), 102u);
}

// The main line's content (between "│ " and the closing "│"), escapes removed.
std::string main_content(const AlertRow& row) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact, 1), cap.output());
  display.add_alert(row);
  const auto lines = lines_of(cap.out);
  std::string text = plain(lines.at(3));
  const std::string bar = "│";
  // The bar is three bytes long, so its size() is used to step over it and the space that follows;
  // the closing bar is taken off in the same way below.
  text = text.substr(bar.size() + 1);
  return text.substr(0, text.size() - bar.size());
}

TEST(TerminalDisplay, MainLineCells) {
  // `change` is a plain function pointer, so the lambdas in the table can't capture anything. Each
  // starts from a fresh sample_row() and changes what its case is about.
  struct Case {
    const char* name;
    void (*change)(AlertRow&);
    std::size_t offset;
    std::string expected;
  };
  // Offsets into the 99-column content: price 21, move 30, volume 39, country 54, float 58,
  // RS 70, tier 76, bar time 78, news 87.
  const Case cases[] = {
      {"ratio 999.95 is >999", [](AlertRow& r) { r.volume_ratio = 999.95; }, 39, "  1.2M( >999x)"},
      {"ratio 999.94 is 999.9", [](AlertRow& r) { r.volume_ratio = 999.94; }, 39, "  1.2M(999.9x)"},
      {"negative zero move", [](AlertRow& r) { r.move_percent = -0.0; }, 30, "  -0.00%"},
      {"positive zero move", [](AlertRow& r) { r.move_percent = 0.0; }, 30, "  +0.00%"},
      {"negative move", [](AlertRow& r) { r.move_percent = -12.345678; }, 30, " -12.35%"},
      {"price rounds ties to even", [](AlertRow& r) { r.price = 0.125; }, 21, "   $0.12"},
      {"absent country and float",
       [](AlertRow& r) {
         // An absent country shows as three dashes and an absent float as two, right-aligned in 11
         // columns, so the columns after them don't move.
         r.country.reset();
         r.float_display.reset();
       },
       54, "---          -- "},
      {"absent reverse split and bar time",
       [](AlertRow& r) {
         // An absent reverse split date leaves its cell blank, while an absent bar time shows
         // eight dashes.
         r.reverse_split_date.reset();
         r.bar_timestamp.reset();
       },
       70, "      A --------"},
      {"reverse split and bar time in year 9999",
       [](AlertRow& r) {
         // One hour past the last second of year 9999 puts the local day in year 10000. The cell
         // still has to show 00:59:59, and the split date, which has no offset, stays 12/31.
         r.reverse_split_date = utc(9999, 12, 31, 0, 0, 0);
         r.bar_timestamp = LocalDateTime{utc(9999, 12, 31, 23, 59, 59), 3600};
       },
       70, "12/31 A 00:59:59"},
      {"reverse split and bar time in year 1",
       [](AlertRow& r) {
         // The offset is minus 4 hours, 56 minutes and 2 seconds, so midnight becomes 19:03:58 on
         // a day in year 0.
         r.reverse_split_date = utc(1, 1, 1, 0, 0, 0);
         r.bar_timestamp = LocalDateTime{utc(1, 1, 1, 0, 0, 0), -17762};
       },
       70, "01/01 A 19:03:58"},
      {"keywords longer than 12 bytes",
       [](AlertRow& r) {
         // Joined with a comma the keywords take 17 bytes, over the 12 of the cell, so the first 9
         // are kept and "..." fills the rest: "earnings,...".
         r.has_breaking_news = true;
         r.breaking_news_keywords = {"earnings", "guidance"};
       },
       87, "earnings,..."},
      {"one short keyword is padded",
       [](AlertRow& r) {
         r.has_breaking_news = true;
         r.breaking_news_keywords = {"FDA"};
       },
       87, "FDA         "},
      {"keywords without breaking news", [](AlertRow& r) { r.breaking_news_keywords = {"FDA"}; },
       87, std::string(12, ' ')},
      {"breaking news without keywords", [](AlertRow& r) { r.has_breaking_news = true; }, 87,
       std::string(12, ' ')},
      {"multi-byte keyword padded in characters",
       [](AlertRow& r) {
         // The keyword is four bytes but three characters, so it needs nine blanks; padding by
         // bytes would leave the line one column short.
         r.has_breaking_news = true;
         r.breaking_news_keywords = {"réa"};
       },
       87, "réa         "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertRow row = sample_row();
    c.change(row);
    const std::string content = main_content(row);
    // Offsets are in characters, so first_chars() finds how many bytes come before the cell. The
    // two differ as soon as an earlier cell holds a multi-byte character.
    const std::string_view rest =
        std::string_view(content).substr(first_chars(content, c.offset).size());
    EXPECT_EQ(std::string(first_chars(rest, char_count(c.expected))), c.expected) << content;
    // The news cell is the last one, so in its cases the whole content is measured too, which
    // shows that it was filled to exactly 12 columns.
    if (c.offset == 87) {
      EXPECT_EQ(char_count(content), 99u);
    }
  }
}

// The symbol column is six wide, and a longer symbol is neither cut nor allowed to eat the
// separator: everything after it moves right by one and the content becomes 100 wide. The byte
// offset 14 works as a column here because all that comes before the symbol is ASCII.
TEST(TerminalDisplay, SevenCharacterSymbolPushesTheClosingBarRight) {
  AlertRow row = sample_row();
  row.symbol = "ABCDEFG";
  const std::string content = main_content(row);
  EXPECT_EQ(char_count(content), 100u);
  EXPECT_EQ(content.substr(14, 8), "ABCDEFG ");
}

// The symbol is three bytes and two characters, so it gets four blanks. Counting bytes would give
// three and a content of 98.
TEST(TerminalDisplay, SymbolIsPaddedInCharacters) {
  AlertRow row = sample_row();
  row.symbol = "ÄB";
  EXPECT_EQ(char_count(main_content(row)), 99u);
}

std::vector<std::string> standard_lines(const AlertRow& row) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Standard, 1), cap.output());
  display.add_alert(row);
  return lines_of(visible(cap.out));
}

// The headline takes the second line's last 82 columns: 14 of indent and 3 for the arrows come
// before it, 99 in all. Shorter text is padded to 82, and longer text keeps 79 characters and gets
// "...". Colour depends on the sentiment, with both limits belonging to the coloured side and an
// absent value shown in yellow.
TEST(TerminalDisplay, HeadlineLine) {
  struct Case {
    const char* name;
    std::optional<std::string> headline;
    std::optional<float> sentiment;
    std::string colour;
    std::string shown;
  };
  // 82 characters in 83 bytes: a cut that counted bytes would shorten this one.
  const std::string h82 = std::string(81, 'x') + "é";
  const std::string h83 = std::string(82, 'y') + "z";
  const Case cases[] = {
      {"82 characters shown whole", h82, std::nullopt, "{yellow}", h82},
      {"83 characters cut to 79 and ...", h83, std::nullopt, "{yellow}",
       std::string(79, 'y') + "..."},
      {"no headline", std::nullopt, std::nullopt, "{yellow}",
       "Breaking news available" + std::string(59, ' ')},
      {"sentiment 0.7 is green", "Up", 0.7f, "{green}", "Up" + std::string(80, ' ')},
      {"sentiment just under 0.7 is yellow", "Up", 0.69999f, "{yellow}",
       "Up" + std::string(80, ' ')},
      {"sentiment -0.7 is red", "Down", -0.7f, "{red}", "Down" + std::string(78, ' ')},
      {"sentiment -0.69 is yellow", "Flat", -0.69f, "{yellow}", "Flat" + std::string(78, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertRow row = sample_row();
    // The flag alone makes the second line a headline in place of the company, which is why a row
    // without headline text shows the stock sentence.
    row.has_breaking_news = true;
    row.news_headline = c.headline;
    row.news_sentiment = c.sentiment;
    const auto lines = standard_lines(row);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4], "{cyan}│{/}               " + c.colour + ">> " + c.shown + "{/}{cyan}│{/}");
  }
}

// Three limits apply in turn. A company over 30 characters keeps 27 and gets "...". Sector and
// industry joined by a slash are cut above 35: 20 + 1 + 20 is 41, so 32 characters are kept, 20 of
// the sector, the slash and 11 of the industry. The whole text is cut above 85. A sector without
// an industry skips the second limit, so 40 characters stay whole.
TEST(TerminalDisplay, CompanyLine) {
  struct Case {
    const char* name;
    void (*change)(AlertRow&);
    std::string text;
  };
  const Case cases[] = {
      {"all absent",
       [](AlertRow& r) {
         r.company_name.reset();
         r.sector.reset();
         r.industry.reset();
         r.data_source.reset();
       },
       "-- | -- | --"},
      {"company of 31 characters cut", [](AlertRow& r) { r.company_name = std::string(31, 'c'); },
       std::string(27, 'c') + "... | Technology/Consumer Electronics | polygon"},
      {"company of 30 characters whole", [](AlertRow& r) { r.company_name = std::string(30, 'c'); },
       std::string(30, 'c') + " | Technology/Consumer Electronics | polygon"},
      {"sector and industry over 35 characters cut",
       [](AlertRow& r) {
         r.sector = std::string(20, 's');
         r.industry = std::string(20, 'i');
       },
       "Apple Inc. | " + std::string(20, 's') + "/" + std::string(11, 'i') + "... | polygon"},
      {"only the sector, uncut",
       [](AlertRow& r) {
         r.sector = std::string(40, 's');
         r.industry.reset();
       },
       "Apple Inc. | " + std::string(40, 's') + " | polygon"},
      {"only the industry", [](AlertRow& r) { r.sector.reset(); },
       "Apple Inc. | Consumer Electronics | polygon"},
      {"whole text over 85 characters cut",
       [](AlertRow& r) {
         // The name and its separator take 13, the sector 70 and the source with its separator 10.
         // That is 93, so the first 82 are kept, 69 of them the sector's, and the source
         // disappears.
         r.sector = std::string(70, 's');
         r.industry.reset();
       },
       "Apple Inc. | " + std::string(69, 's') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertRow row = sample_row();
    c.change(row);
    const auto lines = standard_lines(row);
    ASSERT_GE(lines.size(), 5u);
    std::string padded = c.text;
    // Needs an expected text of at most 85 characters; a longer one would make the unsigned count
    // wrap.
    padded.append(85 - char_count(c.text), ' ');
    EXPECT_EQ(lines[4], "{cyan}│{/} {dim}" + std::string(14, ' ') + padded + "{/}{cyan}│{/}");
  }
}

TEST(TerminalDisplay, StatusTextSplitsTheRuleAroundIt) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact, 0), cap.output());
  display.render();
  const auto lines = lines_of(cap.out);
  ASSERT_EQ(lines.size(), 4u);
  const std::string status = " 20:04:09 - 0 alerts (compact) - v"s + kVersionText + " - q ";
  const std::size_t w = char_count(status);
  ASSERT_LE(w, 100u);
  const std::string& bottom = lines[3];
  EXPECT_EQ(bottom, "\r\x1b[K\x1b[36m└" + repeat("─", (100 - w) / 2) + "\x1b[2m" + status +
                        "\x1b[36m" + repeat("─", 100 - w - (100 - w) / 2) + "┘\x1b[0m");
  EXPECT_EQ(char_count(plain(bottom)), 102u);
}

// Calls bottom_border() directly, since the length of a status in a real frame can't be chosen
// freely. The two-byte filler makes sure that widths are counted in characters. Above 100 there is
// no rule left on either side, and the text is still written whole.
TEST(TerminalDisplay, BottomBorderAroundStatusTexts) {
  struct Case {
    const char* name;
    std::size_t width;
    std::size_t left;
    std::size_t right;
  };
  const Case cases[] = {
      {"even padding", 60, 20, 20}, {"odd padding puts the extra rule on the right", 61, 19, 20},
      {"exactly 100", 100, 0, 0},   {"over 100 leaves no rule", 101, 0, 0},
      {"far over 100", 150, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string status = " " + repeat("é", c.width - 2) + " ";
    EXPECT_EQ(bottom_border(status), "\r\x1b[K\x1b[36m└" + repeat("─", c.left) + "\x1b[2m" +
                                         status + "\x1b[36m" + repeat("─", c.right) + "┘\x1b[0m\n");
  }
}

// The note goes between the text and its closing blank, so the blank must not be part of `base`.
// Filling to exactly 100 leaves no rule, and one character more would make 100 - w wrap if it
// weren't tested.
TEST(TerminalDisplay, StatusNoteFollowsTheStatusTextAndIsCentredWithIt) {
  struct Case {
    const char* name;
    std::string note;
  };
  const std::string base = " 20:04:09 - 0 alerts (compact) - v"s + kVersionText + " - q";
  const Case cases[] = {
      {"no data", " - NO DATA 42s"},
      {"disconnected", " - DISCONNECTED 12s"},
      {"a note that takes the status to exactly 100", std::string(100 - base.size() - 1, 'x')},
      {"a note that takes the status over 100", std::string(100 - base.size(), 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    TerminalDisplay display(settings(DisplayMode::Compact, 0), cap.output());
    // The view points into the table's string, which outlives the display, so it is still valid
    // when the frame is drawn.
    display.set_status_note([&c] { return std::string_view(c.note); });
    display.render();
    const auto lines = lines_of(cap.out);
    ASSERT_EQ(lines.size(), 4u);
    const std::string status = base + c.note + " ";
    const std::size_t w = char_count(status);
    const std::size_t pad = w <= 100 ? 100 - w : 0;
    EXPECT_EQ(lines[3], "\r\x1b[K\x1b[36m└" + repeat("─", pad / 2) + "\x1b[2m" + status +
                            "\x1b[36m" + repeat("─", pad - pad / 2) + "┘\x1b[0m");
  }
}

// Sends two displays through the same three drawing calls, one with a note that is empty each
// time. Identical bytes show that an empty note adds neither a blank nor a separator, and the
// count of three shows one question per frame.
TEST(TerminalDisplay, EmptyStatusNoteLeavesTheFrameAsItWas) {
  Capture plain_cap;
  TerminalDisplay plain_display(settings(DisplayMode::Standard), plain_cap.output());
  Capture noted_cap;
  TerminalDisplay noted(settings(DisplayMode::Standard), noted_cap.output());
  int asked = 0;
  noted.set_status_note([&asked] {
    ++asked;
    return std::string_view();
  });
  for (TerminalDisplay* d : {&plain_display, &noted}) {
    d->render();
    d->add_alert(sample_row());
    d->update_news_context("AAPL", "Headline", std::nullopt, {"fda"}, 0.9f);
  }
  EXPECT_EQ(noted_cap.out, plain_cap.out);
  EXPECT_EQ(asked, 3) << "the note is asked for once per frame";
}

TEST(RowRing, HoldsTheNewestRowsInOrderAsItWraps) {
  // Each bound against a deque trimmed the same way, after every push; the last bound is past
  // the block taken up front, so the ring grows before it wraps.
  for (const std::size_t bound : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                  RowRing::kReservedRows + 2}) {
    RowRing ring(bound);
    std::deque<std::string> model;
    // Small bounds wrap several times: bound 3 gets 11 pushes. The large one gets five more than
    // it can hold, so it grows past its first block, fills up and then overwrites its oldest rows.
    const std::size_t pushes = bound < 10 ? 3 * bound + 2 : bound + 5;
    for (std::size_t n = 0; n < pushes; ++n) {
      AlertRow row = sample_row();
      row.symbol = "S" + std::to_string(n);
      ring.push_front(std::move(row));
      model.push_front("S" + std::to_string(n));
      if (model.size() > bound) model.pop_back();
      // For bounds of 10 or more the rows are compared after the last push and not at each step.
      if (bound >= 10 && n + 1 < pushes) continue;
      ASSERT_EQ(ring.size(), model.size()) << "bound " << bound << ", push " << n;
      // Indexing and iterating are separate ways through the ring, and both have to cross the wrap
      // point in the same order, so each is collected and compared.
      std::vector<std::string> by_index;
      std::vector<std::string> by_iteration;
      for (std::size_t i = 0; i < ring.size(); ++i) by_index.push_back(ring[i].symbol);
      for (const AlertRow& r : ring) by_iteration.push_back(r.symbol);
      const std::vector<std::string> want(model.begin(), model.end());
      EXPECT_EQ(by_index, want) << "bound " << bound << ", push " << n;
      EXPECT_EQ(by_iteration, want) << "bound " << bound << ", push " << n;
    }
  }
}

TEST(TerminalDisplay, MaxAlertsKeepsTheNewest) {
  DisplaySettings s = settings(DisplayMode::Compact, 5);
  s.max_alerts = 3;
  Capture cap;
  TerminalDisplay display(s, cap.output());
  for (const char* symbol : {"AAA", "BBB", "CCC", "DDD"}) {
    AlertRow row = sample_row();
    row.symbol = symbol;
    display.add_alert(std::move(row));
  }
  ASSERT_EQ(display.rows().size(), 3u);
  EXPECT_EQ(display.rows()[0].symbol, "DDD");
  EXPECT_EQ(display.rows()[2].symbol, "BBB");
  // Adding the rows has already written four frames. They are cleared so that the line numbers
  // below refer to one frame alone.
  cap.out.clear();
  display.render();
  const auto lines = lines_of(visible(cap.out));
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_NE(lines[3].find("DDD"), std::string::npos);
  EXPECT_NE(lines[5].find("BBB"), std::string::npos);
  EXPECT_EQ(lines[6], kFiller);
  EXPECT_EQ(lines[7], kFiller);
  EXPECT_EQ(lines[8], status_line(3, "compact"));
}

// The row passes the tier filter, so a frame is drawn although nothing is kept: fillers and a
// count of 0. Rows dropped by the filter, by contrast, draw nothing.
TEST(TerminalDisplay, MaxAlertsZeroDropsEveryRow) {
  DisplaySettings s = settings(DisplayMode::Compact, 2);
  s.max_alerts = 0;
  Capture cap;
  TerminalDisplay display(s, cap.output());
  display.add_alert(sample_row());
  EXPECT_TRUE(display.rows().empty());
  const std::vector<std::string> expected = {"\x1b[6A", kTop,    kTitles,
                                             kFiller,   kFiller, status_line(0, "compact")};
  EXPECT_EQ(lines_of(visible(cap.out)), expected);
}

// Takes one row of each tier through a minimum of B with audio on. C is dropped before it can
// draw, B draws in silence, and A rings and draws.
TEST(TerminalDisplay, TierFilterAndBell) {
  DisplaySettings s = settings(DisplayMode::Compact, 1);
  s.min_tier = QualityTier::B;
  s.audio_alerts = true;
  Capture cap;
  TerminalDisplay display(s, cap.output());

  AlertRow c_row = sample_row();
  c_row.tier = QualityTier::C;
  display.add_alert(c_row);
  EXPECT_TRUE(display.rows().empty());
  EXPECT_EQ(cap.out, "") << "a dropped row draws nothing and rings nothing";

  AlertRow b_row = sample_row();
  b_row.tier = QualityTier::B;
  display.add_alert(b_row);
  EXPECT_EQ(cap.out.find('\x07'), std::string::npos);
  // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
  // output begins with the frame, with nothing before it.
  EXPECT_EQ(cap.out.rfind("\x1b[5A", 0), 0u);

  cap.out.clear();
  cap.out_writes = 0;
  display.add_alert(sample_row());  // tier A
  // Bell and frame go out as one write, so nothing can come between them and the cursor movement
  // still directly precedes the region.
  EXPECT_EQ(cap.out.rfind("\x07\x1b[5A", 0), 0u) << "bell before the frame";
  EXPECT_EQ(cap.out_writes, 1) << "bell and frame in one write";
  EXPECT_EQ(display.rows().size(), 2u);
}

TEST(TerminalDisplay, NoBellWhenAudioIsOff) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact, 1), cap.output());
  display.add_alert(sample_row());
  EXPECT_EQ(cap.out.find('\x07'), std::string::npos);
}

// One line is shown but four rows are kept, so this also checks that rows out of view are updated.
// The MSFT row in between must stay as it was, and three changed rows must still cost a single
// frame.
TEST(TerminalDisplay, NewsUpdateChangesEveryRowOfTheSymbolAndRedrawsOnce) {
  DisplaySettings s = settings(DisplayMode::Standard, 1);
  Capture cap;
  TerminalDisplay display(s, cap.output());
  for (const char* symbol : {"AAPL", "MSFT", "AAPL", "AAPL"}) {
    AlertRow row = sample_row();
    row.symbol = symbol;
    // Set before the update, which gives no sentiment, so that keeping the old value can be told
    // from clearing it. The green headline below comes from this 0.9.
    row.news_sentiment = 0.9f;
    display.add_alert(std::move(row));
  }
  cap.out.clear();
  cap.out_writes = 0;
  display.update_news_context("AAPL", "Apple beats", "2024-05-01T13:30:05+00:00", {"earnings"},
                              std::nullopt);
  EXPECT_EQ(cap.out_writes, 1);
  int changed = 0;
  for (const auto& row : display.rows()) {
    if (row.symbol != "AAPL") {
      EXPECT_FALSE(row.has_breaking_news);
      continue;
    }
    ++changed;
    EXPECT_TRUE(row.has_breaking_news);
    EXPECT_EQ(row.news_headline, "Apple beats");
    EXPECT_EQ(row.latest_news_ts, "2024-05-01T13:30:05+00:00");
    EXPECT_EQ(row.breaking_news_keywords, std::vector<std::string>{"earnings"});
    EXPECT_EQ(row.news_sentiment, 0.9f) << "no sentiment given keeps the earlier one";
  }
  EXPECT_EQ(changed, 3);
  const auto lines = lines_of(visible(cap.out));
  EXPECT_EQ(lines[4], "{cyan}│{/}               {green}>> Apple beats" + std::string(71, ' ') +
                          "{/}{cyan}│{/}");

  cap.out.clear();
  // The second update replaces what the first one left. An absent time clears the stored one and
  // an empty list clears the keywords, while sentiment alone is kept when absent; here it is given
  // and turns the line red.
  display.update_news_context("AAPL", "Apple falls", std::nullopt, {}, -0.8f);
  const auto after = lines_of(visible(cap.out));
  EXPECT_EQ(after[4], "{cyan}│{/}               {red}>> Apple falls" + std::string(71, ' ') +
                          "{/}{cyan}│{/}");
  EXPECT_NE(after[3].find("{/}             {cyan}│{/}"), std::string::npos)
      << "an empty keyword list leaves the news cell blank: " << after[3];
  EXPECT_FALSE(display.rows()[0].latest_news_ts.has_value());
  EXPECT_TRUE(display.rows()[0].has_breaking_news);
}

// Two ways for an update to find no row. A symbol in other letters matches nothing and draws
// nothing, and an update for a symbol not held yet is lost: the TSLA row added later starts
// without news.
TEST(TerminalDisplay, NewsUpdateIsCaseSensitiveAndNotRemembered) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact, 2), cap.output());
  display.add_alert(sample_row());
  cap.out.clear();
  display.update_news_context("aapl", "lower case", std::nullopt, {"x"}, 0.9f);
  EXPECT_EQ(cap.out, "");
  EXPECT_FALSE(display.rows()[0].has_breaking_news);
  display.update_news_context("TSLA", "not here yet", std::nullopt, {"x"}, 0.9f);
  AlertRow tsla = sample_row();
  tsla.symbol = "TSLA";
  display.add_alert(tsla);
  EXPECT_FALSE(display.rows()[0].has_breaking_news);
}

// The legend goes to standard error and only newlines to standard output, one for each line of the
// region. They scroll room into being, so that the first frame's movement up by 10 lands on the
// region's first line and not on the legend.
TEST(TerminalDisplay, HeaderGoesToStandardErrorAndReservesTheRegion) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Standard, 3), cap.output());
  display.print_header();
  const std::string expected =
      "\x1b[1mAlert Monitor\x1b[0m\n"
      "\x1b[2mMonitoring: halvenor.alerts.evaluated\x1b[0m\n"
      "\n"
      "\x1b[2mAlert Types:\x1b[0m\n"
      "  \x1b[92mH\x1b[0m HOD Break  \x1b[91mL\x1b[0m LOD Break  \x1b[94mV\x1b[0m Vol Accel  "
      "\x1b[95mT\x1b[0m Top Rev  \x1b[36mB\x1b[0m Bot Rev  \x1b[93mS\x1b[0m Squeeze  "
      "\x1b[93mM\x1b[0m μSqueeze\n"
      "\n"
      "\x1b[2mQuality Tiers:\x1b[0m\n"
      "  \x1b[92mA\x1b[0m High  \x1b[93mB\x1b[0m Medium  \x1b[2mC\x1b[0m Low\n"
      "\n"
      "\x1b[2mColumns:\x1b[0m\n"
      "  RS = Reverse Split Date (if recent)\n"
      "  NEWS = Breaking News Keywords\n"
      "\n";
  EXPECT_EQ(cap.err, expected);
  EXPECT_EQ(cap.out, std::string(10, '\n'));
}

// Moves to the region's first line, erases each of its five lines going down, then moves up again,
// so the cursor is left where the region began.
TEST(TerminalDisplay, ClearBlanksTheRegion) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact, 1), cap.output());
  display.clear();
  EXPECT_EQ(cap.out, "\x1b[5A\r" + repeat("\x1b[K\n", 5) + "\x1b[5A\r");
}

// What a pipe holds now, without waiting.
std::string drain(int fd) {
  // Relies on the descriptor being non-blocking: an empty pipe ends the loop with an error from
  // read(). On a blocking one the last read would wait for good.
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  return got;
}

TEST(DisplayOutput, HeldFramesAreWrittenAtTheReleaseInOrderAndBounded) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  // Four frames of 16 KiB are written in one go while nobody is reading. With a capacity of 1 MiB
  // they fit without the writer having to wait for room, which would slow the test or lose bytes.
  ASSERT_GE(::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  {
    // The block ends before the descriptors are closed, so the output and its writer are gone by
    // then.
    DisplayOutput output = DisplayOutput::descriptors(fds[1], fds[1]);
    output.out("a");
    EXPECT_EQ(drain(fds[0]), "a") << "written at once when not held";
    output.hold();
    output.out("b");
    output.out("\x07c");
    EXPECT_EQ(drain(fds[0]), "");
    output.release();
    EXPECT_EQ(drain(fds[0]), "b\x07c");
    output.release();  // nothing held: nothing written
    EXPECT_EQ(drain(fds[0]), "");

    // A long run of large frames is written as it passes the bound, not kept whole.
    const std::string frame(16 * 1024, 'f');
    output.hold();
    // Three frames make 48 KiB and are held. The fourth brings the total to 64 KiB, and all four
    // are written without a release.
    for (int i = 0; i < 3; ++i) output.out(frame);
    EXPECT_EQ(drain(fds[0]), "");
    output.out(frame);
    EXPECT_EQ(drain(fds[0]).size(), 4 * frame.size());
    output.out("z");
    // What was written at the bound must not come again: the release brings out the "z" and
    // nothing else.
    output.release();
    EXPECT_EQ(drain(fds[0]), "z");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// The same hold as on a pipe, but with a much lower bound for a terminal: 3000 bytes stay back and
// 4500 go out. The frames contain no newline, which a terminal could expand to two bytes and so
// upset the comparison.
TEST(DisplayOutput, OnATerminalHeldFramesGoOutInPiecesOfAFewKilobytes) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // What the terminal passes on within `limit`, until `want` bytes have come.
  auto read_some = [master](std::size_t want, std::chrono::milliseconds limit) {
    // Returns as soon as `want` bytes are there, so a long limit costs time only on failure. The
    // waits last 20 ms at most, to look at the deadline again in between.
    std::string got;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      char buf[8192];
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  {
    DisplayOutput output = DisplayOutput::descriptors(slave, slave);
    const std::string frame(1500, 'f');
    output.hold();
    output.out(frame);
    output.out(frame);
    // Here silence is what is expected, so this call takes the full 200 ms.
    EXPECT_EQ(read_some(1, std::chrono::milliseconds(200)), "") << "two frames are held";
    output.out(frame);
    EXPECT_EQ(read_some(3 * frame.size(), std::chrono::seconds(5)), frame + frame + frame);
    output.out("z");
    output.release();
    EXPECT_EQ(read_some(1, std::chrono::seconds(5)), "z");
  }
  ::close(master);
  ::close(slave);
}

// The kind colours the letter, and the tier colours the symbol next to it. The kinds here are the
// six that sample_row() doesn't have.
TEST(TerminalDisplay, KindAndTierColours) {
  struct Case {
    AlertType type;
    QualityTier tier;
    std::string kind_colour;
    std::string tier_colour;
  };
  const Case cases[] = {
      {AlertType::LodBreak, QualityTier::B, "{red}", "{yellow}"},
      {AlertType::VolumeAcceleration, QualityTier::C, "{blue}", "{dim}"},
      {AlertType::TopReversal, QualityTier::A, "{magenta}", "{green}"},
      {AlertType::BottomReversal, QualityTier::A, "{cyan}", "{green}"},
      {AlertType::Squeeze, QualityTier::A, "{yellow}", "{green}"},
      {AlertType::MicroSqueeze, QualityTier::A, "{yellow}", "{green}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(halvenor::to_string(c.type)));
    AlertRow row = sample_row();
    row.alert_type = c.type;
    // One letter for all cases shows that the code is taken from the row as it is, with just its
    // colour depending on the kind.
    row.alert_type_code = U'μ';
    row.tier = c.tier;
    Capture cap;
    TerminalDisplay display(settings(DisplayMode::Compact, 1), cap.output());
    display.add_alert(row);
    const auto line = lines_of(visible(cap.out)).at(3);
    EXPECT_NE(line.find(c.kind_colour + "μ{/} " + c.tier_colour + "AAPL  {/}"), std::string::npos)
        << line;
  }
}

// Character counts are what all padding and cutting rest on. The first three characters of the
// mixed text are seven bytes, one, two and four, and must be returned whole; a count beyond the
// end returns the text as it is.
TEST(TextWidth, CountsAndCutsUnicodeScalarValues) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("abc"), 3u);
  EXPECT_EQ(char_count("μSqueeze"), 8u);
  EXPECT_EQ(char_count("─┐"), 2u);
  EXPECT_EQ(char_count("😀x"), 2u);
  EXPECT_EQ(first_chars("aé😀b", 3), "aé😀");
  EXPECT_EQ(first_chars("aé😀b", 0), "");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(WallClock, ShowsTheOffsetTheTimeCarries) {
  EXPECT_EQ(wall_clock_text({utc(2024, 5, 1, 13, 30, 5), 0}), "13:30:05");
  EXPECT_EQ(wall_clock_text({utc(2024, 5, 1, 1, 2, 3), -5 * 3600}), "20:02:03");
  // The fraction is dropped and not rounded: 23:59:59.999 plus an hour is 00:59:59, and not
  // 01:00:00.
  EXPECT_EQ(wall_clock_text({utc(2024, 5, 1, 23, 59, 59) + milliseconds(999), 3600}), "00:59:59");
  // Far years: the local day may fall in year 0 or 10000, the time of day is still shown.
  EXPECT_EQ(wall_clock_text({utc(1, 1, 1, 0, 0, 5), -5 * 3600}), "19:00:05");
  // Times before 1970 are negative counts, and the time of day still has to run forward from
  // midnight.
  EXPECT_EQ(wall_clock_text({utc(1600, 1, 1, 12, 0, 0), 0}), "12:00:00");
  EXPECT_EQ(wall_clock_text({utc(9999, 12, 31, 23, 59, 59) + nanoseconds(999'999'999), 3600}),
            "00:59:59");
}

// ---- the region in a terminal of a given size -------------------------------------------------

TEST(FrameFit, WidthDecidesTheBoxTheColumnsKeptAndTheCut) {
  // A column stays while the box has room for its end plus three edge columns. Bar time ends at 86
  // and needs 89, tier ends at 77 and needs 80, float ends at 69 and needs 72. The move column is
  // the last that can't be dropped, ending at 38, so the box never gets narrower than 41. `limit`
  // is the terminal's own width, where lines are cut, and 0 stands for an unknown one.
  struct Case {
    const char* name;
    std::size_t columns;
    std::size_t box;
    std::size_t dropped;
    std::size_t limit;
  };
  const Case cases[] = {
      {"unknown", 0, 102, 0, 0},
      {"wide", 200, 102, 0, 200},
      {"exactly the box", 102, 102, 0, 102},
      {"one short", 101, 101, 1, 101},
      {"news gone", 89, 89, 1, 89},
      {"bar time goes", 88, 88, 2, 88},
      {"80 columns", 80, 80, 2, 80},
      {"tier goes", 79, 79, 3, 79},
      {"RS goes", 77, 77, 4, 77},
      {"float goes", 71, 71, 5, 71},
      {"60 columns", 60, 60, 5, 60},
      {"country goes", 59, 59, 6, 59},
      {"volume goes", 55, 55, 7, 55},
      {"narrowest box", 41, 41, 7, 41},
      {"below it", 40, 41, 7, 40},
      {"one column", 1, 41, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No height is given, so the width alone decides and all three rows are kept.
    const FrameFit fit = fit_frame({c.columns, 0}, 3, 1);
    EXPECT_EQ(fit.box_width, c.box);
    EXPECT_EQ(fit.columns_dropped, c.dropped);
    EXPECT_EQ(fit.line_limit, c.limit);
    EXPECT_EQ(fit.rows_shown, 3u) << "rows unknown: every row";
  }
}

TEST(FrameFit, RowsShownLeaveTheRegionAndTheCursorLineOnScreen) {
  // Five lines are set aside, the region's four fixed ones and the one the cursor rests on, and
  // the remainder is divided by the lines per row: 24 leaves 19, which is 19 compact rows or 9
  // standard ones. The result is capped at display_lines, and a height below five must give 0 and
  // not wrap.
  struct Case {
    const char* name;
    std::size_t rows;
    std::size_t display_lines;
    std::size_t per_row;
    std::size_t shown;
  };
  const Case cases[] = {
      {"unknown", 0, 50, 2, 50},         {"tall enough", 40, 3, 2, 3},
      {"exactly enough", 8, 3, 1, 3},    {"one short", 7, 3, 1, 2},
      {"compact in 24", 24, 50, 1, 19},  {"standard in 24", 24, 50, 2, 9},
      {"standard in 12", 12, 8, 2, 3},   {"borders only", 6, 3, 2, 0},
      {"less than borders", 3, 3, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameFit fit = fit_frame({120, c.rows}, c.display_lines, c.per_row);
    EXPECT_EQ(fit.rows_shown, c.shown);
    // With five lines or fewer even an empty region and the cursor line leave no room for a row,
    // so the bound is checked for taller terminals.
    if (c.rows != 0 && c.rows > 5) {
      EXPECT_LE(fit.rows_shown * c.per_row + 4 + 1, c.rows) << "region and cursor line fit";
    }
  }
}

TEST(CutLines, CutsEachLineInCharactersAndResetsAfterAStyle) {
  // Width is counted per line, with escapes and returns taking no columns. A cut may drop the
  // reset at the end of a line, so a line that had an escape before the cut gets a new one;
  // without it the style would run on into the next line. As the last case shows, the erase
  // sequence counts as such an escape, while plain text gets no reset.
  struct Case {
    const char* name;
    std::string text;
    std::size_t width;
    std::string expected;
  };
  const Case cases[] = {
      {"short line kept", "abc\n", 5, "abc\n"},
      {"long line cut", "abcdef\n", 3, "abc\n"},
      {"characters, not bytes", "μé😀ab\nx", 3, "μé😀\nx"},
      {"each line on its own", "abcdef\nab\nabcd", 3, "abc\nab\nabc"},
      {"escapes take no room", "\x1b[2mab\x1b[0m\n", 2, "\x1b[2mab\x1b[0m\n"},
      {"styled cut gets a reset", "\x1b[2mabcd\x1b[0m\n", 2, "\x1b[2mab\x1b[0m\n"},
      {"returns take no room", "\r\x1b[Kabcd\n", 3, "\r\x1b[Kabc\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut_lines(c.text, c.width), c.expected);
  }
}

// A row with everything the second line can show, and its news cell filled.
AlertRow news_row() {
  // The headline is 90 characters, longer than its 82 columns, so the second line is full even in
  // the widest box, and the symbol differs from sample_row()'s so that the two can be told apart.
  AlertRow row = sample_row();
  row.symbol = "NVDA";
  row.has_breaking_news = true;
  row.breaking_news_keywords = {"earnings", "guidance"};
  row.news_headline = std::string(90, 'h');
  return row;
}

// The frame's lines with escapes and returns removed, after the cursor movement to the region.
std::vector<std::string> plain_lines(std::string_view frame) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(std::string(frame))) out.push_back(plain(line));
  return out;
}

TEST(TerminalDisplay, NarrowBoxesFillTheWidthAndLeaveColumnsOutFromTheRight) {
  const std::string titles =
      "(ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME";
  struct Case {
    std::size_t width;
    std::string_view kept;  // the titles kept, up to the last one
  };
  const Case cases[] = {
      {101, "BARTIME"}, {89, "BARTIME"}, {88, "RS T"},  {80, "RS T"}, {79, "RS"},
      {77, "FLOAT"},    {72, "FLOAT"},   {71, "CTY"},   {60, "CTY"},  {59, "VOLUME"},
      {56, "VOLUME"},   {55, "MOVE%"},   {41, "MOVE%"},
  };
  for (const DisplayMode mode : {DisplayMode::Compact, DisplayMode::Standard}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.width) +
                   (mode == DisplayMode::Compact ? " compact" : " standard"));
      Capture cap;
      TerminalDisplay display(settings(mode, 3), cap.output());
      display.set_terminal_size({c.width, 40});
      display.add_alert(sample_row());
      display.add_alert(news_row());
      const auto lines = plain_lines(display.build_frame());
      ASSERT_EQ(lines.size(), display.region_height());
      EXPECT_EQ(lines[0], "") << "the region's blank first line";
      for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_EQ(char_count(lines[i]), c.width) << lines[i];
      }
      EXPECT_EQ(lines[1].rfind("┌─ ALERTS ─", 0), 0u) << lines[1];
      // Builds the expected titles from the full line, up to the end of the last title kept: at
      // width 79 that is "RS", with the tier's "T" gone. The remaining columns of the box are
      // blank.
      const std::string kept = titles.substr(0, titles.find(c.kept) + c.kept.size());
      EXPECT_EQ(lines[2], "│ " + kept + std::string(c.width - 3 - kept.size(), ' ') + "│");
      EXPECT_EQ(lines[3].rfind("│ (09:30:05)  H NVDA  ", 0), 0u) << lines[3];
      const std::size_t per_row = mode == DisplayMode::Standard ? 2 : 1;
      EXPECT_EQ(lines[3 + per_row].rfind("│ (09:30:05)  H AAPL  ", 0), 0u);
      if (mode == DisplayMode::Standard) {
        EXPECT_EQ(lines[4].rfind("│               >> hhh", 0), 0u) << lines[4];
      }
      const std::string& bottom = lines.back();
      EXPECT_EQ(bottom.rfind("└", 0), 0u);
      EXPECT_NE(bottom.find(" alerts ("), std::string::npos) << bottom;
      // The corner is three bytes, so the comparison takes that many from the end and not one.
      EXPECT_EQ(bottom.substr(bottom.size() - std::string_view("┘").size()), "┘");
    }
  }
}

// The corners take two of the 80 columns, so the text is centred in 78, again with the odd column
// on the right.
TEST(TerminalDisplay, StatusIsCentredInTheNarrowerBox) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact, 1), cap.output());
  display.set_terminal_size({80, 40});
  const std::string frame(display.build_frame());
  const std::string status =
      " 20:04:09 - 0 alerts (compact) - v" + std::string(kVersionText) + " - q ";
  const std::size_t pad = 78 - char_count(status);
  EXPECT_EQ(plain_lines(frame).back(),
            "└" + repeat("─", pad / 2) + status + repeat("─", pad - pad / 2) + "┘");
}

// The box stays 41 wide below that width and its lines are cut at the terminal's edge, losing the
// right border. At 22 columns the time, the letter and a four-letter symbol still fit, as they end
// in column 20.
TEST(TerminalDisplay, BelowTheNarrowestBoxEveryLineIsCutAtTheWidth) {
  for (const std::size_t width : {40u, 30u, 22u}) {
    SCOPED_TRACE(width);
    Capture cap;
    TerminalDisplay display(settings(DisplayMode::Standard, 2), cap.output());
    display.set_terminal_size({width, 40});
    display.add_alert(news_row());
    const auto lines = plain_lines(display.build_frame());
    ASSERT_EQ(lines.size(), 8u);
    for (std::size_t i = 1; i < lines.size(); ++i)
      EXPECT_EQ(char_count(lines[i]), width) << lines[i];
    EXPECT_EQ(lines[1].rfind("┌─ ALERTS ─", 0), 0u);
    EXPECT_EQ(lines[3].rfind("│ (09:30:05)  H NVDA", 0), 0u) << "the symbol stays in view";
    EXPECT_EQ(lines[7].rfind("└", 0), 0u);
  }
}

// 102 columns are enough for the full box, and a height of 40 or more, or an unknown one, for all
// three rows. Setting such a size must therefore report no change and leave every byte as it was,
// the header's included.
TEST(TerminalDisplay, FullBoxFramesAreTheSameWithOrWithoutAKnownSize) {
  for (const DisplayMode mode : {DisplayMode::Compact, DisplayMode::Standard}) {
    for (const TerminalSize size :
         {TerminalSize{102, 40}, TerminalSize{140, 60}, TerminalSize{102, 0}}) {
      SCOPED_TRACE(std::to_string(size.columns) + "x" + std::to_string(size.rows));
      Capture unsized;
      Capture sized;
      TerminalDisplay a(settings(mode, 3), unsized.output());
      TerminalDisplay b(settings(mode, 3), sized.output());
      EXPECT_FALSE(b.set_terminal_size(size)) << "the same layout";
      a.print_header();
      b.print_header();
      for (const AlertRow& row : {sample_row(), news_row(), sample_row()}) {
        a.add_alert(row);
        b.add_alert(row);
      }
      a.render();
      b.render();
      EXPECT_EQ(sized.err, unsized.err) << "the legend";
      EXPECT_EQ(sized.out, unsized.out) << "the reservation and every frame";
    }
  }
}

TEST(TerminalDisplay, ALineACellPushesPastTheTerminalsEdgeIsCutThere) {
  AlertRow row = sample_row();
  row.symbol = "ABCDEFG";
  for (const auto& [columns, expected] :
       {std::pair<std::size_t, std::size_t>{102, 102}, {103, 103}, {140, 103}}) {
    SCOPED_TRACE(columns);
    Capture cap;
    TerminalDisplay display(settings(DisplayMode::Compact, 1), cap.output());
    display.set_terminal_size({columns, 40});
    display.add_alert(row);
    EXPECT_EQ(char_count(plain_lines(display.build_frame()).at(3)), expected);
  }
}

// Of 12 lines five are set aside, and the other 7 hold three rows of two lines, so the region is 4
// + 6 = 10 high and not the 20 that eight rows would need. The header reserves this smaller
// height, and the status counts all five rows although three are shown.
TEST(TerminalDisplay, AShortTerminalShowsFewerRowsAndTheWholeRegion) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Standard, 8), cap.output());
  display.set_terminal_size({120, 12});
  EXPECT_EQ(display.region_height(), 10u);
  display.print_header();
  EXPECT_EQ(cap.out, std::string(10, '\n'));
  for (int i = 0; i < 5; ++i) display.add_alert(sample_row());
  const auto lines = plain_lines(display.build_frame());
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1].rfind("┌", 0), 0u);
  EXPECT_EQ(lines[9].rfind("└", 0), 0u);
  EXPECT_NE(lines[9].find(" 5 alerts ("), std::string::npos) << "every row kept is counted";
}

TEST(TerminalDisplay, AChangeOfLayoutRedrawsTheLegendAndTheRegionOnACleanScreen) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact, 3), cap.output());
  display.set_terminal_size({140, 40});
  display.print_header();
  display.add_alert(sample_row());
  // 140 and 150 columns both give the full box, so the size changes but the layout doesn't, and
  // the screen isn't cleared.
  EXPECT_FALSE(display.set_terminal_size({150, 50})) << "the same layout";
  EXPECT_FALSE(std::string(display.build_frame()).starts_with("\x1b[H"));

  ASSERT_TRUE(display.set_terminal_size({60, 40}));
  const std::string frame(display.build_frame());
  std::string legend;
  // The redrawn legend has a return before each newline, so that each line starts at the left
  // margin even if the terminal doesn't return by itself. header_text() is asked after the size
  // change and is already cut to 60 columns.
  for (const char c : display.header_text()) {
    if (c == '\n') legend += '\r';
    legend += c;
  }
  // Home and erase, the legend, seven newlines to reserve the region, then seven lines up: the
  // same steps as at the start, but in the frame itself.
  const std::string start = "\x1b[H\x1b[2J" + legend + std::string(7, '\n') + "\x1b[7A";
  EXPECT_EQ(frame.substr(0, start.size()), start);
  // Building a frame uses up the pending redraw, so the second one is an ordinary frame.
  EXPECT_FALSE(std::string(display.build_frame()).starts_with("\x1b[H")) << "once";

  // Six lines less the five set aside leave one row, and the region shrinks from 7 lines to 5.
  ASSERT_TRUE(display.set_terminal_size({60, 6})) << "fewer rows";
  EXPECT_TRUE(std::string(display.build_frame()).starts_with("\x1b[H\x1b[2J"));
  EXPECT_EQ(display.region_height(), 5u);
  cap.out.clear();
  // The frame built above has already taken on the new height, so clear() moves and erases by 5
  // and not by the earlier 7.
  display.clear();
  EXPECT_EQ(cap.out, "\x1b[5A\r" + repeat("\x1b[K\n", 5) + "\x1b[5A\r") << "the height drawn";
}

TEST(TerminalDisplay, LegendLinesAreCutToTheWidth) {
  Capture cap;
  TerminalDisplay display(settings(DisplayMode::Compact, 3), cap.output());
  // Taken before a size is set, so this is the legend at its full width.
  const std::string full = display.header_text();
  display.set_terminal_size({120, 40});
  EXPECT_EQ(display.header_text(), full);
  display.set_terminal_size({40, 40});
  const auto lines = lines_of(display.header_text());
  ASSERT_EQ(lines.size(), lines_of(full).size());
  for (const auto& line : lines) EXPECT_LE(char_count(plain(line)), 40u) << line;
  // The cut falls after exactly 40 characters, the last of them the first blank of the gap before
  // the next kind.
  EXPECT_EQ(plain(lines[4]), "  H HOD Break  L LOD Break  V Vol Accel ");
  EXPECT_EQ(plain(lines[10]), "  RS = Reverse Split Date (if recent)");
}

}  // namespace
}  // namespace alert_monitor
