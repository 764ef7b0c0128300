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
#include "display_cells.hpp"

namespace alert_monitor {

namespace display_cells {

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

namespace {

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

}  // namespace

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

}  // namespace display_cells

namespace {

using namespace display_cells;

std::string_view mode_name(DisplayMode mode) {
  return mode == DisplayMode::Standard ? "standard" : "compact";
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

DisplaySettings DisplaySettings::from_config(const Config& config) {
  DisplaySettings s;
  s.max_alerts = config.display.max_alerts;
  s.display_lines = config.display.display_lines;
  s.audio_alerts = config.display.audio_alerts;
  s.mode = config.display.display_mode;
  s.min_tier = config.min_quality_tier();
  s.interactive = config.display.interactive;
  return s;
}

void RowRing::push_front(AlertRow&& row) {
  if (bound_ == 0) return;
  if (slots_.size() < bound_) {
    if (slots_.empty()) slots_.reserve(std::min(bound_, kReservedRows));
    // Until the bound is first reached the oldest row is in the first slot.
    slots_.push_back(std::move(row));
    return;
  }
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
      fit_(fit_frame({}, settings.display_lines, settings.mode == DisplayMode::Standard ? 2 : 1)) {
  if (settings_.interactive) view_.emplace();
}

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
  rows_.push_front(std::move(row));
  ++arrivals_;
  if (view_) view_->row_added(rows_[0]);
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
  if (view_ && (view_->help_shown() || !view_->live())) {
    drawn = append_view_rows();
  } else {
    for (const auto& row : rows_) {
      if (drawn == fit_.rows_shown) break;
      append_row_lines(row, arrivals_ - drawn);
      ++drawn;
    }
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
  if (view_) {
    append_view_status();
  } else {
    status += ") - v";
    status += kVersionText;
    status += " - q ";
  }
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

}  // namespace alert_monitor
