#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "alert_monitor_tui/display.hpp"
#include "display_cells.hpp"

namespace alert_monitor {

namespace {

using namespace display_cells;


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
}  // namespace

namespace display_cells {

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

}  // namespace display_cells

namespace {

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
