// The frame as the display drew it before its columns were put in a table, kept here unchanged
// as the reference that every frame of the table-driven display must equal byte for byte.
// Do not edit this code to follow a change of the display: a deliberate change of the frame
// needs its own tests, and this file then retires.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_core/formatter.hpp"
#include "alert_monitor_tui/display.hpp"
#include "alert_monitor_tui/version.hpp"

namespace alert_monitor::reference_display {
namespace {

// Widths and cuts, in Unicode scalar values of UTF-8 text.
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

// ECMA-48 sequences, named once.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[93m";
constexpr std::string_view kLineStart = "\r\x1b[K";

constexpr std::string_view kTopLeft = "┌";
constexpr std::string_view kHorizontal = "─";
constexpr std::string_view kTopRight = "┐";
constexpr std::string_view kVertical = "│";
constexpr std::string_view kBottomLeft = "└";
constexpr std::string_view kBottomRight = "┘";

constexpr std::size_t kContentWidth = 100;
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
void append_rule(std::string& out, std::size_t times) {
  static const std::string run = [] {
    std::string r;
    for (std::size_t i = 0; i < kContentWidth; ++i) r += kHorizontal;
    return r;
  }();
  while (times > 0) {
    const std::size_t n = std::min(times, kContentWidth);
    out.append(run, 0, n * kHorizontal.size());
    times -= n;
  }
}

// Two decimal digits of 0..99.
void append_two_digits(std::string& out, long long value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

void append_padded_right(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  const std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
}

void append_padded_left(std::string& out, std::string_view text, std::size_t width) {
  const std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  out += text;
}

// Texts are put together in a buffer on the stack; only the frame itself lives on the heap.
using TextBuffer = fmt::memory_buffer;

void put(TextBuffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}
void put(std::string& out, std::string_view text) { out += text; }
std::string_view view(const TextBuffer& b) { return {b.data(), b.size()}; }

// Appends `text`, or its first `keep` characters and "..." when it has more than `limit`
// characters; returns the number of characters appended.
template <class Out>
std::size_t put_cut(Out& out, std::string_view text, std::size_t limit, std::size_t keep) {
  const std::size_t n = char_count(text);
  if (n <= limit) {
    put(out, text);
    return n;
  }
  put(out, first_chars(text, keep));
  put(out, "...");
  return keep + 3;
}

// put_cut, then spaces up to `width` characters.
void append_cut_padded(std::string& out, std::string_view text, std::size_t limit, std::size_t keep,
                       std::size_t width) {
  const std::size_t n = put_cut(out, text, limit, keep);
  if (n < width) out.append(width - n, ' ');
}

void append_utf8(std::string& out, char32_t c) {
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

// Two decimals with an explicit sign; negative zero keeps its minus.
std::string signed_percent(double value) {
  if (std::isnan(value)) return format_fixed(value, 2) + "%";
  std::string out = std::signbit(value) ? "-" : "+";
  out += format_fixed(std::fabs(value), 2);
  out += '%';
  return out;
}

// MM/DD in UTC.
void append_month_day_utc(std::string& out, halvenor::Instant instant) {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(instant.seconds())};
  append_two_digits(out, static_cast<unsigned>(ymd.month()));
  out += '/';
  append_two_digits(out, static_cast<unsigned>(ymd.day()));
}

// HH:MM:SS of the wall-clock time the local date-time carries.
void append_wall_clock(std::string& out, const LocalDateTime& time) {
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

// The region's last line: the rule split around `status`.
void append_bottom_border(std::string& out, std::string_view status) {
  const std::size_t width = char_count(status);
  const std::size_t pad = width <= kContentWidth ? kContentWidth - width : 0;
  const std::size_t left = pad / 2;
  out += kLineStart;
  out += kCyan;
  out += kBottomLeft;
  append_rule(out, left);
  out += kDim;
  out += status;
  out += kCyan;  // dim stays in force for the right-hand run
  append_rule(out, pad - left);
  out += kBottomRight;
  out += kReset;
  out += '\n';
}

// The lines above the rows, the same in every frame of a region of `height` lines: the blank
// first line, the top border and the column titles.
std::string head_lines(std::size_t height) {
  std::string f = fmt::format("\x1b[{}A", height);
  f += kLineStart;
  f += '\n';

  f += kLineStart;
  f += kCyan;
  f += kTopLeft;
  f += kHorizontal;
  f += " ALERTS ";
  append_rule(f, 91);
  f += kTopRight;
  f += kReset;
  f += '\n';

  f += kLineStart;
  f += kCyan;
  f += kVertical;
  f += kReset;
  f += ' ';
  f += kDim;
  f += "(ALRT)      T ";
  append_padded_right(f, "SYMBOL", 6);
  f += ' ';
  append_padded_left(f, "PRICE", 8);
  f += ' ';
  append_padded_left(f, "MOVE%", 8);
  f += ' ';
  append_padded_left(f, "VOLUME", 14);
  f += ' ';
  append_padded_left(f, "CTY", 3);
  f += ' ';
  append_padded_left(f, "FLOAT", 11);
  f += ' ';
  append_padded_left(f, "RS", 5);
  f += " T ";
  append_padded_left(f, "BARTIME", 8);
  f += ' ';
  append_padded_right(f, "NEWS", 12);
  f += kReset;
  f += kCyan;
  f += kVertical;
  f += kReset;
  f += '\n';
  return f;
}

// A line of the region with no row on it.
std::string filler_line() {
  std::string f;
  f += kLineStart;
  f += kCyan;
  f += kVertical;
  f.append(kContentWidth, ' ');
  f += kVertical;
  f += kReset;
  f += '\n';
  return f;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

void append_main_line(std::string& f, const AlertRow& row) {
  f += kLineStart;
  f += kCyan;
  f += kVertical;
  f += kReset;
  f += ' ';

  f += kDim;
  f += '(';
  append_wall_clock(f, row.timestamp);
  f += ')';
  f += kReset;
  f += "  ";

  f += kind_colour(row.alert_type);
  append_utf8(f, row.alert_type_code);
  f += kReset;
  f += ' ';

  f += tier_colour(row.tier);
  append_padded_right(f, row.symbol, 6);
  f += kReset;
  f += ' ';

  append_padded_left(f, "$" + format_fixed(row.price, 2), 8);
  f += ' ';
  append_padded_left(f, signed_percent(row.move_percent), 8);
  f += ' ';

  std::string volume;
  append_padded_left(volume, row.volume_display, 6);
  volume += '(';
  append_padded_left(
      volume, row.volume_ratio >= 999.95 ? std::string(">999") : format_fixed(row.volume_ratio, 1),
      5);
  volume += "x)";
  append_padded_left(f, volume, 14);
  f += ' ';

  append_padded_left(f, row.country ? std::string_view(*row.country) : "---", 3);
  f += ' ';
  append_padded_left(f, row.float_display ? std::string_view(*row.float_display) : "--", 11);
  f += ' ';
  if (row.reverse_split_date) {
    append_month_day_utc(f, *row.reverse_split_date);
  } else {
    f.append(5, ' ');
  }
  f += ' ';

  f += tier_colour(row.tier);
  f += row.tier_display;
  f += kReset;
  f += ' ';

  f += kDim;
  if (row.bar_timestamp) {
    append_wall_clock(f, *row.bar_timestamp);
  } else {
    f += kNoBarTime;
  }
  f += kReset;
  f += ' ';

  if (row.has_breaking_news && !row.breaking_news_keywords.empty()) {
    const std::string keywords = joined(row.breaking_news_keywords);
    if (keywords.size() <= 12) {
      append_padded_right(f, keywords, 12);
    } else {
      f += first_chars(keywords, 9);
      f += "...";
    }
  } else {
    f.append(12, ' ');
  }

  f += kCyan;
  f += kVertical;
  f += kReset;
  f += '\n';
}

void append_second_line(std::string& f, const AlertRow& row) {
  f += kLineStart;
  f += kCyan;
  f += kVertical;
  f += kReset;
  f += ' ';

  if (row.has_breaking_news) {
    std::string_view colour = kYellow;
    if (row.news_sentiment && *row.news_sentiment >= kPositiveSentiment) colour = kGreen;
    if (row.news_sentiment && *row.news_sentiment <= kNegativeSentiment) colour = kRed;
    f.append(14, ' ');
    f += colour;
    f += ">> ";
    append_cut_padded(f, row.news_headline ? std::string_view(*row.news_headline) : kNoNews, 82, 79,
                      82);
    f += kReset;
  } else {
    TextBuffer text;
    put_cut(text, row.company_name ? std::string_view(*row.company_name) : "--", 30, 27);
    put(text, " | ");
    if (row.sector && row.industry) {
      TextBuffer both;
      put(both, *row.sector);
      put(both, "/");
      put(both, *row.industry);
      put_cut(text, view(both), 35, 32);
    } else if (row.sector) {
      put(text, *row.sector);
    } else if (row.industry) {
      put(text, *row.industry);
    } else {
      put(text, "--");
    }
    put(text, " | ");
    put(text, row.data_source ? std::string_view(*row.data_source) : "--");
    f += kDim;
    f.append(14, ' ');
    append_cut_padded(f, view(text), 85, 82, 85);
    f += kReset;
  }

  f += kCyan;
  f += kVertical;
  f += kReset;
  f += '\n';
}

// The frame of a display with `settings` whose buffer holds `rows` (newest first), drawn at
// `now`.
std::string frame(const DisplaySettings& settings_, const std::deque<AlertRow>& rows_,
                  LocalDateTime now) {
  std::string f;
  const std::size_t per_row = settings_.mode == DisplayMode::Standard ? 2 : 1;
  const std::size_t height = settings_.display_lines * per_row + 4;
  f += head_lines(height);

  std::size_t drawn = 0;
  for (const auto& row : rows_) {
    if (drawn == settings_.display_lines) break;
    append_main_line(f, row);
    if (settings_.mode == DisplayMode::Standard) append_second_line(f, row);
    ++drawn;
  }

  static const std::string filler = filler_line();
  for (std::size_t i = 0; i < (settings_.display_lines - drawn) * per_row; ++i) f += filler;

  // " HH:MM:SS - N alerts (mode) - vVERSION - q ", built in the status buffer.
  std::string status;
  status += ' ';
  append_wall_clock(status, now);
  status += " - ";
  const fmt::format_int count(rows_.size());
  status.append(count.data(), count.size());
  status += " alerts (";
  status += mode_name(settings_.mode);
  status += ") - v";
  status += kVersionText;
  status += " - q ";
  append_bottom_border(f, status);
  return f;
}

}  // namespace
}  // namespace alert_monitor::reference_display
