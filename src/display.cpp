#include "alert_monitor_tui/display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "alert_monitor_tui/version.hpp"
#include "display_escapes.hpp"

namespace alert_monitor {

namespace {

using namespace display_text;

constexpr std::size_t kContentWidth = 100;
// In the top border, after the first rule.
constexpr std::string_view kBoxTitle = " ALERTS ";
constexpr std::string_view kNoBarTime = "--------";
constexpr std::string_view kNoNews = "Breaking news available";

// Single precision on purpose: the thresholds are compared as the nearest float to 0.7.
constexpr float kPositiveSentiment = 0.7f;
constexpr float kNegativeSentiment = -0.7f;

std::string_view kind_colour(halvenor::AlertType type) {
  using halvenor::AlertType;
  switch (type) {
    case AlertType::HodBreak:
      return kGreen;
    case AlertType::LodBreak:
      return kRed;
    case AlertType::VolumeAcceleration:
      return kBlue;
    case AlertType::TopReversal:
      return kMagenta;
    case AlertType::BottomReversal:
      return kCyan;
    case AlertType::Squeeze:
    case AlertType::MicroSqueeze:
      return kYellow;
  }
  return kReset;
}

std::string_view tier_colour(halvenor::QualityTier tier) {
  switch (tier) {
    case halvenor::QualityTier::A:
      return kGreen;
    case halvenor::QualityTier::B:
      return kYellow;
    case halvenor::QualityTier::C:
      return kDim;
  }
  return kDim;
}

std::string_view mode_name(DisplayMode mode) {
  return mode == DisplayMode::Standard ? "standard" : "compact";
}

// `times` horizontal rules, copied from one run built once.
void append_rule(FrameText& out, std::size_t times) {
  static const std::string run = [] {
    std::string r;
    for (std::size_t i = 0; i < kContentWidth; ++i) r += kHorizontal;
    return r;
  }();
  while (times > 0) {
    const std::size_t n = std::min(times, kContentWidth);
    out.append(run.data(), n * kHorizontal.size());
    times -= n;
  }
}

// Every line of the region starts at the left margin with the line erased, then the box's
// edge (a corner or the vertical bar) in cyan.
void start_line(FrameText& out, std::string_view edge) {
  out += kLineStart;
  out += kCyan;
  out += edge;
}

// A line inside the box (column titles, rows): the vertical bar, then a space before the content.
[[gnu::always_inline]] inline void start_content_line(FrameText& out) {
  start_line(out, kVertical);
  out += kReset;
  out += ' ';
}

// The closing bar right after the content, with no padding before it.
[[gnu::always_inline]] inline void end_content_line(FrameText& out) {
  out += kCyan;
  out += kVertical;
  out += kReset;
  out += '\n';
}

// How a text shorter than its column is filled with spaces: after it (left-aligned), before it
// (right-aligned), or not at all: the cell's text is written as it stands, because it always
// has the column's width or is shown whatever its width; such a column's title is left-aligned.
enum class Align : std::uint8_t { left, right, as_is };

// `text` padded with spaces to `width` characters on the side `align` says. A longer text is
// kept whole; returns the characters it has beyond `width` (none for Align::as_is).
[[gnu::always_inline]] inline std::size_t append_aligned(FrameText& out, std::string_view text,
                                                         std::size_t width, Align align) {
  const std::size_t n = align == Align::as_is ? width : char_count(text);
  if (n >= width) {
    out += text;
    return n - width;
  }
  if (align == Align::right) {
    out.append(width - n, ' ');
    out += text;
  } else {
    out += text;
    out.append(width - n, ' ');
  }
  return 0;
}

// Aligns the text appended to `out` since `start` as append_aligned would have; for texts
// written in place that almost always have their width already.
std::size_t align_in_place(FrameText& out, std::size_t start, std::size_t width, Align align) {
  if (align == Align::as_is) return 0;
  const std::size_t n = char_count(out.view().substr(start));
  if (n >= width) return n - width;
  if (align == Align::right) {
    out.insert(start, width - n, ' ');
  } else {
    out.append(width - n, ' ');
  }
  return 0;
}

// The cells of a row's main line, in the order they are drawn.
enum class Cell : std::uint8_t {
  time,
  kind,
  symbol,
  price,
  move,
  volume,
  country,
  float_shares,
  reverse_split,
  tier,
  bar_time,
  news,
};

// The colour a cell's text is drawn in, reset after the text.
enum class Paint : std::uint8_t { none, dim, kind, tier };

// One column of the main line and of the column titles above it: its title, its width in
// characters, how a shorter text is aligned, its colour in a row, and the spaces after it.
struct Column {
  Cell cell;
  std::string_view title;
  std::size_t width;
  Align align;
  Paint paint;
  std::size_t gap;
};

constexpr std::array kColumns = {
    Column{Cell::time, "(ALRT)", 10, Align::as_is, Paint::dim, 2},
    Column{Cell::kind, "T", 1, Align::as_is, Paint::kind, 1},
    Column{Cell::symbol, "SYMBOL", 6, Align::left, Paint::tier, 1},
    Column{Cell::price, "PRICE", 8, Align::right, Paint::none, 1},
    Column{Cell::move, "MOVE%", 8, Align::right, Paint::none, 1},
    Column{Cell::volume, "VOLUME", 14, Align::right, Paint::none, 1},
    Column{Cell::country, "CTY", 3, Align::right, Paint::none, 1},
    Column{Cell::float_shares, "FLOAT", 11, Align::right, Paint::none, 1},
    Column{Cell::reverse_split, "RS", 5, Align::right, Paint::none, 1},
    Column{Cell::tier, "T", 1, Align::as_is, Paint::tier, 1},
    Column{Cell::bar_time, "BARTIME", 8, Align::right, Paint::dim, 1},
    Column{Cell::news, "NEWS", 12, Align::as_is, Paint::none, 0},
};

// Where a cell starts in the content, in characters.
constexpr std::size_t start_of(Cell cell) {
  std::size_t at = 0;
  for (const Column& c : kColumns) {
    if (c.cell == cell) break;
    at += c.width + c.gap;
  }
  return at;
}

// The width of a content line whose cells all fit: the space after the left bar and this many
// characters fill the box.
constexpr std::size_t kRowWidth = start_of(kColumns.back().cell) + kColumns.back().width;
static_assert(kRowWidth + 1 == kContentWidth);
static_assert(kContentWidth + 2 == FrameFit::kFullWidth);

// The columns a narrower box leaves out, first to last: always the rightmost ones left.
constexpr std::array kDropOrder = {Cell::news,          Cell::bar_time,     Cell::tier,
                                   Cell::reverse_split, Cell::float_shares, Cell::country,
                                   Cell::volume};

constexpr bool is_dropped(Cell cell, std::size_t columns_dropped) {
  for (std::size_t i = 0; i < columns_dropped; ++i) {
    if (kDropOrder[i] == cell) return true;
  }
  return false;
}

// The width of a main line whose cells all fit, with the first `columns_dropped` columns of
// the drop order left out.
constexpr std::size_t row_width_without(std::size_t columns_dropped) {
  std::size_t width = 0;
  std::size_t last_gap = 0;
  for (const Column& c : kColumns) {
    if (is_dropped(c.cell, columns_dropped)) continue;
    width += c.width + c.gap;
    last_gap = c.gap;
  }
  return width - last_gap;
}

// A box is its content's width, a space before it and the two bars.
constexpr std::size_t kBoxEdges = 3;
static_assert(row_width_without(0) + kBoxEdges == FrameFit::kFullWidth);
static_assert(row_width_without(kDropOrder.size()) + kBoxEdges == FrameFit::kMinWidth);

// Inside the volume cell: the volume text and the volume ratio, each right-aligned.
constexpr std::size_t kVolumeTextWidth = 6;
constexpr std::size_t kVolumeRatioWidth = 5;
// Ratios that would show as 1000.0 or more.
constexpr double kVolumeRatioCap = 999.95;
constexpr std::string_view kOverVolumeRatioCap = ">999";

constexpr std::string_view kNoCountry = "---";
constexpr std::string_view kNoValue = "--";

// A text cut short ends in this mark, within the limit it was cut to.
constexpr std::string_view kCutMark = "...";

// The second line of a row (standard mode) starts under the symbol and runs to the closing
// bar: the headline after its mark, or the company line. Its parts are cut to these limits.
constexpr std::size_t kSecondLineIndent = start_of(Cell::symbol);
constexpr std::size_t kSecondLineWidth = kRowWidth - kSecondLineIndent;
constexpr std::string_view kHeadlineMark = ">> ";
constexpr std::size_t kHeadlineWidth = kSecondLineWidth - kHeadlineMark.size();
constexpr std::size_t kCompanyNameLimit = 30;
constexpr std::size_t kSectorsLimit = 35;
constexpr std::string_view kCompanyLineSeparator = " | ";

// Two decimal digits of 0..99.
void append_two_digits(FrameText& out, long long value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

// Texts are put together in a buffer on the stack; only the frame itself lives on the heap.
using TextBuffer = fmt::memory_buffer;

void put(TextBuffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}
void put(FrameText& out, std::string_view text) { out += text; }
std::string_view view(const TextBuffer& b) { return {b.data(), b.size()}; }

// Appends `text`, or, when it has more than `limit` characters, its first characters and the
// cut mark, `limit` characters in all; returns the number of characters appended.
template <class Out>
std::size_t put_cut(Out& out, std::string_view text, std::size_t limit) {
  const std::size_t n = char_count(text);
  if (n <= limit) {
    put(out, text);
    return n;
  }
  const std::size_t keep = limit - kCutMark.size();
  put(out, first_chars(text, keep));
  put(out, kCutMark);
  return keep + kCutMark.size();
}

// put_cut to `width` characters, then spaces up to `width`.
void append_cut_padded(FrameText& out, std::string_view text, std::size_t width) {
  const std::size_t n = put_cut(out, text, width);
  if (n < width) out.append(width - n, ' ');
}

void append_utf8(FrameText& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// "$" and two decimals.
void append_price(FrameText& out, double price) {
  out += '$';
  out += format_fixed(price, 2);
}

// Two decimals with an explicit sign; negative zero keeps its minus.
void append_signed_percent(FrameText& out, double value) {
  if (std::isnan(value)) {
    out += format_fixed(value, 2);
  } else {
    out += std::signbit(value) ? '-' : '+';
    out += format_fixed(std::fabs(value), 2);
  }
  out += '%';
}

// MM/DD in UTC.
void append_month_day_utc(FrameText& out, halvenor::Instant instant) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(instant.seconds())};
  append_two_digits(out, static_cast<unsigned>(ymd.month()));
  out += '/';
  append_two_digits(out, static_cast<unsigned>(ymd.day()));
}

// HH:MM:SS of the wall-clock time the local date-time carries.
void append_wall_clock(FrameText& out, const LocalDateTime& time) {
  using namespace std::chrono;
  const auto local = time.utc.seconds() + seconds{time.offset_seconds};
  const auto since_midnight = local - floor<days>(local);
  const auto secs = static_cast<long long>(since_midnight.count());
  append_two_digits(out, secs / 3600);
  out += ':';
  append_two_digits(out, secs / 60 % 60);
  out += ':';
  append_two_digits(out, secs % 60);
}

// The region's last line: the rule split around `status` in a box of `content` columns between
// its corners; a status of more than `room` characters is cut to that many.
void append_bottom_border(FrameText& out, std::string_view status,
                          std::size_t content = kContentWidth,
                          std::size_t room = std::string_view::npos) {
  std::size_t width = char_count(status);
  if (width > room) {
    status = first_chars(status, room);
    width = room;
  }
  const std::size_t pad = width <= content ? content - width : 0;
  const std::size_t left = pad / 2;
  start_line(out, kBottomLeft);
  append_rule(out, left);
  out += kDim;
  out += status;
  out += kCyan;  // dim stays in force for the right-hand run
  append_rule(out, pad - left);
  out += kBottomRight;
  out += kReset;
  out += '\n';
}

// How the line at the start of `text` (up to its line feed) fits in `width` characters:
// escape sequences and other control characters take no room.
struct LineFit {
  std::size_t keep;   // the bytes of its first `width` characters (and the escapes after them)
  std::size_t end;    // where the line ends (its line feed, or the end of `text`)
  std::size_t chars;  // the characters kept
  bool cut;           // characters were left out
  bool escaped;       // an escape sequence is among the bytes kept
};

LineFit fit_line(std::string_view text, std::size_t width) noexcept {
  LineFit fit{0, 0, 0, false, false};
  std::size_t i = 0;
  while (i < text.size() && text[i] != '\n') {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      // A control sequence (ESC [ ... final byte) or a two-byte escape.
      fit.escaped = true;
      std::size_t j = i + 1;
      if (j < text.size() && text[j] == '[') {
        ++j;
        while (j < text.size() && (text[j] < 0x40 || text[j] > 0x7e)) ++j;
      }
      i = std::min(j + 1, text.size());
      continue;
    }
    if (c >= 0x20 && c != 0x7f && (c & 0xC0) != 0x80) {
      if (fit.chars == width) {
        fit.keep = i;
        fit.cut = true;
        const std::size_t nl = text.find('\n', i);
        fit.end = nl == std::string_view::npos ? text.size() : nl;
        return fit;
      }
      ++fit.chars;
    }
    ++i;
  }
  fit.keep = i;
  fit.end = i;
  return fit;
}

// Appends `text` with each of its lines cut after `width` characters.
void append_cut_lines(FrameText& out, std::string_view text, std::size_t width) {
  while (!text.empty()) {
    const LineFit fit = fit_line(text, width);
    out.append(text.data(), fit.keep);
    if (fit.cut && fit.escaped) out += kReset;
    if (fit.end == text.size()) break;
    out += '\n';
    text.remove_prefix(fit.end + 1);
  }
}

// Pads the line content appended to `out` since `start` with spaces, or cuts it, to `width`
// characters.
void fit_content(FrameText& out, std::size_t start, std::size_t width) {
  const LineFit fit = fit_line(out.view().substr(start), width);
  if (fit.cut) {
    out.truncate(start + fit.keep);
    out += kReset;
  } else {
    out.append(width - fit.chars, ' ');
  }
}

// The lines above the rows, the same in every frame of a region of `height` lines laid out by
// `fit`: the blank first line, the top border and the column titles.
FrameText head_lines(std::size_t height, const FrameFit& fit) {
  FrameText f;
  f += fmt::format("\x1b[{}A", height);
  f += kLineStart;
  f += '\n';

  start_line(f, kTopLeft);
  f += kHorizontal;
  f += kBoxTitle;
  append_rule(f, fit.box_width - kBoxEdges - kBoxTitle.size());
  f += kTopRight;
  f += kReset;
  f += '\n';

  start_content_line(f);
  f += kDim;
  const std::size_t start = f.size();
  for (const Column& column : kColumns) {
    if (is_dropped(column.cell, fit.columns_dropped)) continue;
    append_aligned(f, column.title, column.width,
                   column.align == Align::right ? Align::right : Align::left);
    f.append(column.gap, ' ');
  }
  if (fit.box_width != FrameFit::kFullWidth) fit_content(f, start, fit.box_width - kBoxEdges);
  f += kReset;
  end_content_line(f);
  return f;
}

// A line of the region with no row on it, in a box `box_width` wide.
FrameText filler_line(std::size_t box_width) {
  FrameText f;
  start_line(f, kVertical);
  f.append(box_width - 2, ' ');
  f += kVertical;
  f += kReset;
  f += '\n';
  return f;
}

std::string_view paint_of(Paint paint, const AlertRow& row) {
  switch (paint) {
    case Paint::none:
      return {};
    case Paint::dim:
      return kDim;
    case Paint::kind:
      return kind_colour(row.alert_type);
    case Paint::tier:
      return tier_colour(row.tier);
  }
  return {};
}

// The news cell: the breaking news keywords joined with commas, padded to the column's width
// when the joined text fits in that many bytes, else cut to the width in characters (fewer
// when the keywords have fewer characters than are kept).
void append_news_cell(FrameText& out, const AlertRow& row, std::size_t width, FrameText& scratch) {
  if (!row.has_breaking_news || row.breaking_news_keywords.empty()) {
    out.append(width, ' ');
    return;
  }
  scratch.clear();
  for (std::size_t i = 0; i < row.breaking_news_keywords.size(); ++i) {
    if (i > 0) scratch += ',';
    scratch += row.breaking_news_keywords[i];
  }
  if (scratch.size() <= width) {
    append_aligned(out, scratch, width, Align::left);
    return;
  }
  out += first_chars(scratch, width - kCutMark.size());
  out += kCutMark;
}

// The volume cell's text: the volume text and the ratio, each right-aligned in its own width.
std::string_view volume_text(const AlertRow& row, FrameText& scratch) {
  scratch.clear();
  append_aligned(scratch, row.volume_display, kVolumeTextWidth, Align::right);
  scratch += '(';
  if (row.volume_ratio >= kVolumeRatioCap) {
    append_aligned(scratch, kOverVolumeRatioCap, kVolumeRatioWidth, Align::right);
  } else {
    append_aligned(scratch, format_fixed(row.volume_ratio, 1), kVolumeRatioWidth, Align::right);
  }
  scratch += "x)";
  return scratch;
}

// Appends the text of `row`'s cell in `column`, aligned as the column says, and returns the
// characters it has beyond the column's width. Texts that are not fields of the row are
// composed in `scratch`, or written in place when they have a fixed width. Inlined into each
// column's call, where the column is a constant, so that each call is the code of one cell.
[[gnu::always_inline]] inline std::size_t append_cell_text(FrameText& out, const Column& column,
                                                           const AlertRow& row,
                                                           FrameText& scratch) {
  const std::size_t start = out.size();
  switch (column.cell) {
    case Cell::time:
      out += '(';
      append_wall_clock(out, row.timestamp);
      out += ')';
      break;
    case Cell::kind:
      append_utf8(out, row.alert_type_code);
      break;
    case Cell::symbol:
      return append_aligned(out, row.symbol, column.width, column.align);
    case Cell::price:
      scratch.clear();
      append_price(scratch, row.price);
      return append_aligned(out, scratch, column.width, column.align);
    case Cell::move:
      scratch.clear();
      append_signed_percent(scratch, row.move_percent);
      return append_aligned(out, scratch, column.width, column.align);
    case Cell::volume:
      return append_aligned(out, volume_text(row, scratch), column.width, column.align);
    case Cell::country:
      return append_aligned(out, row.country ? std::string_view(*row.country) : kNoCountry,
                            column.width, column.align);
    case Cell::float_shares:
      return append_aligned(out,
                            row.float_display ? std::string_view(*row.float_display) : kNoValue,
                            column.width, column.align);
    case Cell::reverse_split:
      if (row.reverse_split_date) append_month_day_utc(out, *row.reverse_split_date);
      break;
    case Cell::tier:
      out += row.tier_display;
      if (row.tier_display.size() > column.width) {
        return std::max(char_count(row.tier_display), column.width) - column.width;
      }
      break;
    case Cell::bar_time:
      if (row.bar_timestamp) {
        append_wall_clock(out, *row.bar_timestamp);
      } else {
        out += kNoBarTime;
      }
      break;
    case Cell::news:
      append_news_cell(out, row, column.width, scratch);
      break;
  }
  return align_in_place(out, start, column.width, column.align);
}

// The cell of column I: its colour, its text, the reset and the gap after it. Returns the
// characters its text has beyond the column's width.
template <std::size_t I>
[[gnu::always_inline]] inline std::size_t append_cell(FrameText& out, const AlertRow& row,
                                                      FrameText& scratch) {
  constexpr Column column = kColumns[I];
  if constexpr (column.paint != Paint::none) out += paint_of(column.paint, row);
  const std::size_t over = append_cell_text(out, column, row, scratch);
  if constexpr (column.paint != Paint::none) out += kReset;
  if constexpr (column.gap == 1) {
    out += ' ';
  } else if constexpr (column.gap > 1) {
    out.append(column.gap, ' ');
  }
  return over;
}

// Every cell of the main line, in the table's order; returns the characters the line has
// beyond its width (kRowWidth).
template <std::size_t... I>
std::size_t append_cells(FrameText& out, const AlertRow& row, FrameText& scratch,
                         std::index_sequence<I...>) {
  return (append_cell<I>(out, row, scratch) + ...);
}

// The width of the cells a narrower box keeps, each with the gap after it.
constexpr std::size_t kept_cells_width(std::size_t columns_dropped) {
  std::size_t width = 0;
  for (const Column& c : kColumns) {
    if (!is_dropped(c.cell, columns_dropped)) width += c.width + c.gap;
  }
  return width;
}

// The cells a narrower box keeps, in the table's order, each with the gap after it; returns
// the characters the line has beyond kept_cells_width.
template <std::size_t... I>
std::size_t append_kept_cells(FrameText& out, const AlertRow& row, FrameText& scratch,
                              std::size_t columns_dropped, std::index_sequence<I...>) {
  return ((is_dropped(kColumns[I].cell, columns_dropped) ? std::size_t{0}
                                                         : append_cell<I>(out, row, scratch)) +
          ...);
}

}  // namespace

std::size_t char_count(std::string_view utf8) noexcept {
  std::size_t n = 0;
  for (const char c : utf8) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view first_chars(std::string_view utf8, std::size_t n) noexcept {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
      if (seen == n) return utf8.substr(0, i);
      ++seen;
    }
  }
  return utf8;
}

std::string wall_clock_text(const LocalDateTime& time) {
  FrameText out;
  append_wall_clock(out, time);
  return std::string(out.view());
}

std::string price_text(double price) {
  FrameText out;
  append_price(out, price);
  return std::string(out.view());
}

std::string move_text(double move_percent) {
  FrameText out;
  append_signed_percent(out, move_percent);
  return std::string(out.view());
}

std::string_view legend_label(halvenor::AlertType type) noexcept {
  using halvenor::AlertType;
  switch (type) {
    case AlertType::HodBreak:
      return "HOD Break";
    case AlertType::LodBreak:
      return "LOD Break";
    case AlertType::VolumeAcceleration:
      return "Vol Accel";
    case AlertType::TopReversal:
      return "Top Rev";
    case AlertType::BottomReversal:
      return "Bot Rev";
    case AlertType::Squeeze:
      return "Squeeze";
    case AlertType::MicroSqueeze:
      return "μSqueeze";
  }
  return {};
}

std::string bottom_border(std::string_view status) {
  FrameText out;
  append_bottom_border(out, status);
  return std::string(out.view());
}

std::string cut_lines(std::string_view text, std::size_t width) {
  FrameText out;
  append_cut_lines(out, text, width);
  return std::string(out.view());
}

FrameFit fit_frame(TerminalSize size, std::size_t display_lines,
                   std::size_t lines_per_row) noexcept {
  FrameFit fit;
  fit.rows_shown = display_lines;
  if (size.rows != 0 && lines_per_row != 0) {
    // Besides the rows: the blank first line, the top border, the titles, the bottom border,
    // and the line the cursor rests on below the region.
    constexpr std::size_t kOtherLines = 5;
    const std::size_t room = size.rows > kOtherLines ? size.rows - kOtherLines : 0;
    fit.rows_shown = std::min(display_lines, room / lines_per_row);
  }
  if (size.columns == 0) return fit;
  fit.line_limit = size.columns;
  if (size.columns >= FrameFit::kFullWidth) return fit;
  fit.box_width = std::max(size.columns, FrameFit::kMinWidth);
  while (fit.columns_dropped < kDropOrder.size() &&
         row_width_without(fit.columns_dropped) + kBoxEdges > fit.box_width) {
    ++fit.columns_dropped;
  }
  return fit;
}

DisplaySettings DisplaySettings::from_config(const Config& config) {
  DisplaySettings s;
  s.max_alerts = config.display.max_alerts;
  s.display_lines = config.display.display_lines;
  s.audio_alerts = config.display.audio_alerts;
  s.mode = config.display.display_mode;
  s.min_tier = config.min_quality_tier();
  return s;
}

void RowRing::push_front(AlertRow&& row, const SpentRows& spent) {
  if (bound_ == 0) return;
  if (slots_.size() < bound_) {
    if (slots_.empty()) slots_.reserve(std::min(bound_, kReservedRows));
    // Until the bound is first reached the oldest row is in the first slot.
    slots_.push_back(std::move(row));
    return;
  }
  if (spent) spent(std::move(slots_[oldest_]));
  slots_[oldest_] = std::move(row);
  if (++oldest_ == slots_.size()) oldest_ = 0;
}

TerminalDisplay::TerminalDisplay(const Config& config, DisplayOutput output)
    : TerminalDisplay(DisplaySettings::from_config(config), std::move(output)) {}

TerminalDisplay::TerminalDisplay(DisplaySettings settings, DisplayOutput output)
    : settings_(settings),
      output_(std::move(output)),
      rows_(settings.max_alerts),
      // No more rows are in view than are held.
      drawn_(std::min(settings.display_lines, settings.max_alerts)),
      fit_(fit_frame({}, settings.display_lines, settings.mode == DisplayMode::Standard ? 2 : 1)) {}

std::size_t TerminalDisplay::region_height() const noexcept {
  const std::size_t per_row = settings_.mode == DisplayMode::Standard ? 2 : 1;
  return fit_.rows_shown * per_row + 4;
}

void TerminalDisplay::print_header() {
  output_.err(header_text());
  output_.out(std::string(region_height(), '\n'));
  header_printed_ = true;
  drawn_height_ = region_height();
}

bool TerminalDisplay::set_terminal_size(TerminalSize size) {
  size_ = size;
  return refit();
}

bool TerminalDisplay::refit() {
  const std::size_t per_row = settings_.mode == DisplayMode::Standard ? 2 : 1;
  const FrameFit fit = fit_frame(size_, settings_.display_lines, per_row);
  if (fit == fit_) return false;
  const auto cut = [](const FrameFit& f) {
    return f.line_limit != 0 && f.line_limit < f.box_width;
  };
  // Where the terminal has reflowed the region's lines, or the region changed its height, its
  // place on screen is no longer known from here: start again from the top of the screen.
  const bool moved = fit.box_width != fit_.box_width || fit.rows_shown != fit_.rows_shown ||
                     cut(fit) != cut(fit_) || (cut(fit) && fit.line_limit != fit_.line_limit);
  fit_ = fit;
  head_.clear();
  for (DrawnRow& d : drawn_) d.arrival = 0;  // built for another layout
  if (header_printed_ && moved) redraw_screen_ = true;
  return moved;
}

bool TerminalDisplay::add_alert(AlertRow&& row) {
  if (!halvenor::tier_passes(row.tier, settings_.min_tier)) return false;
  const bool bell = settings_.audio_alerts && row.tier == halvenor::QualityTier::A;
  rows_.push_front(std::move(row), spent_rows_);
  ++arrivals_;
  write_frame(build_frame(), bell);
  return true;
}

void TerminalDisplay::write_frame(std::string_view frame, bool bell) {
  if (output_.frame) {
    // A newer frame may take this one's place, but not the screen's redraw before it: that
    // goes out whatever follows.
    if (const std::size_t redraw = std::exchange(redraw_bytes_, 0); redraw != 0) {
      output_.out(frame.substr(0, redraw));
      frame.remove_prefix(redraw);
    }
    output_.frame(frame, bell);
    return;
  }
  redraw_bytes_ = 0;
  if (!bell) {
    output_.out(frame);
    return;
  }
  // The bell goes just before the frame, in the same write.
  bell_frame_.clear();
  bell_frame_ += kBell;
  bell_frame_ += frame;
  output_.out(bell_frame_);
}

void TerminalDisplay::update_news_context(std::string_view symbol, const std::string& headline,
                                          const std::optional<std::string>& time,
                                          const std::vector<std::string>& keywords,
                                          std::optional<float> sentiment) {
  bool matched = false;
  std::uint64_t arrival = arrivals_;
  for (auto& row : rows_) {
    const std::uint64_t this_arrival = arrival--;
    if (row.symbol != symbol) continue;
    matched = true;
    if (!drawn_.empty()) {
      DrawnRow& d = drawn_entry(this_arrival);
      if (d.arrival == this_arrival) d.arrival = 0;  // built before the news: build again
    }
    row.has_breaking_news = true;
    row.news_headline = headline;
    row.latest_news_ts = time;
    row.breaking_news_keywords = keywords;
    if (sentiment) row.news_sentiment = sentiment;
  }
  if (matched) render();
}

void TerminalDisplay::render() { write_frame(build_frame(), false); }

void TerminalDisplay::hold_output() {
  if (output_.hold) output_.hold();
}

void TerminalDisplay::release_output() {
  if (output_.release) output_.release();
}

void TerminalDisplay::clear() {
  const std::size_t height = drawn_height_ != 0 ? drawn_height_ : region_height();
  std::string out = fmt::format("\x1b[{}A\r", height);
  for (std::size_t i = 0; i < height; ++i) {
    out += kEraseLine;
    out += '\n';
  }
  fmt::format_to(std::back_inserter(out), "\x1b[{}A\r", height);
  // A blank region is as much the newest state as a frame: a frame the terminal has not begun
  // to take need not go before it.
  write_frame(out, false);
}

std::string_view TerminalDisplay::build_frame() {
  FrameText& f = frame_;
  f.clear();
  const std::size_t height = region_height();
  const std::size_t per_row = settings_.mode == DisplayMode::Standard ? 2 : 1;

  if (redraw_screen_) {
    // The legend and the region's reservation as at start, from the top of a blank screen. In
    // raw mode a line feed keeps the column, so the legend's lines start with their own return.
    redraw_screen_ = false;
    f += kCursorHome;
    f += kEraseScreen;
    for (const char c : header_text()) {
      if (c == '\n') f += '\r';
      f += c;
    }
    f.append(height, '\n');
    redraw_bytes_ = f.size();
  }

  // The head only changes with the layout.
  if (head_.empty()) {
    head_ = head_lines(height, fit_);
    filler_ = filler_line(fit_.box_width);
  }
  f += head_;

  std::size_t drawn = 0;
  for (const auto& row : rows_) {
    if (drawn == fit_.rows_shown) break;
    append_row_lines(row, arrivals_ - drawn);
    ++drawn;
  }

  for (std::size_t i = 0; i < (fit_.rows_shown - drawn) * per_row; ++i) f += filler_;

  // " HH:MM:SS - N alerts (mode) - vVERSION - q ", built in the status buffer.
  FrameText& status = status_;
  status.clear();
  status += ' ';
  append_wall_clock(status, output_.now());
  status += " - ";
  const fmt::format_int count(rows_.size());
  status.append(count.data(), count.size());
  status += " alerts (";
  status += mode_name(settings_.mode);
  status += ") - v";
  status += kVersionText;
  status += " - q ";
  if (status_note_) {
    if (const std::string_view note = status_note_(); !note.empty()) {
      status.pop_back();
      status += note;
      status += ' ';
    }
  }
  const std::size_t content = fit_.box_width - 2;
  if (fit_.line_limit == 0) {
    append_bottom_border(f, status);
  } else {
    const std::size_t beside_corners = fit_.line_limit > 2 ? fit_.line_limit - 2 : 0;
    append_bottom_border(f, status, content, std::max(content, beside_corners));
  }
  drawn_height_ = height;
  if (fit_.line_limit != 0 && fit_.line_limit < fit_.box_width) {
    // Narrower than the narrowest box: every line cut at the terminal's width.
    cut_frame_.clear();
    append_cut_lines(cut_frame_, f, fit_.line_limit);
    return cut_frame_;
  }
  return f;
}

void TerminalDisplay::append_row_lines(const AlertRow& row, std::uint64_t arrival) {
  DrawnRow& d = drawn_entry(arrival);  // a row in view, so there are entries
  if (d.arrival == arrival) {
    frame_ += d.lines;
    return;
  }
  const std::size_t start = frame_.size();
  if (fit_.box_width != FrameFit::kFullWidth) {
    append_narrow_lines(row);
  } else {
    const std::size_t over = append_main_line(row);
    if (fit_.line_limit != 0 && FrameFit::kFullWidth + over > fit_.line_limit) {
      // A cell wider than its column pushed the line past the terminal's edge.
      scratch_.clear();
      scratch_ += frame_.view().substr(start);
      frame_.truncate(start);
      append_cut_lines(frame_, scratch_, fit_.line_limit);
    }
    // The second line's parts are cut to their widths: it always fits the box.
    if (settings_.mode == DisplayMode::Standard) append_second_line(row);
  }
  d.lines.clear();
  d.lines.append(frame_.data() + start, frame_.size() - start);
  d.arrival = arrival;
}

std::size_t TerminalDisplay::append_main_line(const AlertRow& row) {
  FrameText& f = frame_;
  start_content_line(f);
  const std::size_t over =
      append_cells(f, row, scratch_, std::make_index_sequence<kColumns.size()>{});
  end_content_line(f);
  return over;
}

void TerminalDisplay::append_narrow_lines(const AlertRow& row) {
  FrameText& f = frame_;
  const std::size_t inner = fit_.box_width - kBoxEdges;
  start_content_line(f);
  std::size_t start = f.size();
  const std::size_t cells = kept_cells_width(fit_.columns_dropped);
  const std::size_t width = cells + append_kept_cells(f, row, scratch_, fit_.columns_dropped,
                                                      std::make_index_sequence<kColumns.size()>{});
  // The line ends in the gap after its last cell: spaces, one byte each.
  const std::size_t last_gap = cells - row_width_without(fit_.columns_dropped);
  if (width <= inner) {
    f.append(inner - width, ' ');
  } else if (width - inner <= last_gap) {
    f.truncate(f.size() - (width - inner));
  } else {
    fit_content(f, start, inner);
  }
  end_content_line(f);
  if (settings_.mode != DisplayMode::Standard) return;
  start_content_line(f);
  start = f.size();
  append_second_content(row);
  fit_content(f, start, inner);
  end_content_line(f);
}

void TerminalDisplay::append_second_line(const AlertRow& row) {
  start_content_line(frame_);
  append_second_content(row);
  end_content_line(frame_);
}

void TerminalDisplay::append_second_content(const AlertRow& row) {
  FrameText& f = frame_;
  if (row.has_breaking_news) {
    std::string_view colour = kYellow;
    if (row.news_sentiment && *row.news_sentiment >= kPositiveSentiment) colour = kGreen;
    if (row.news_sentiment && *row.news_sentiment <= kNegativeSentiment) colour = kRed;
    f.append(kSecondLineIndent, ' ');
    f += colour;
    f += kHeadlineMark;
    append_cut_padded(f, row.news_headline ? std::string_view(*row.news_headline) : kNoNews,
                      kHeadlineWidth);
    f += kReset;
  } else {
    // company | sector/industry | source
    TextBuffer text;
    put_cut(text, row.company_name ? std::string_view(*row.company_name) : kNoValue,
            kCompanyNameLimit);
    put(text, kCompanyLineSeparator);
    if (row.sector && row.industry) {
      TextBuffer both;
      put(both, *row.sector);
      put(both, "/");
      put(both, *row.industry);
      put_cut(text, view(both), kSectorsLimit);
    } else if (row.sector) {
      put(text, *row.sector);
    } else if (row.industry) {
      put(text, *row.industry);
    } else {
      put(text, kNoValue);
    }
    put(text, kCompanyLineSeparator);
    put(text, row.data_source ? std::string_view(*row.data_source) : kNoValue);
    f += kDim;
    f.append(kSecondLineIndent, ' ');
    append_cut_padded(f, view(text), kSecondLineWidth);
    f += kReset;
  }
}

}  // namespace alert_monitor
