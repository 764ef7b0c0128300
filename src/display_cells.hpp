// What the display's sources share to draw the region: the box's width and edges, the wall
// clock, and the fitting of lines to a width.
#pragma once

#include <cstddef>
#include <string_view>

#include "alert_monitor_tui/display.hpp"
#include "alert_monitor_tui/frame_text.hpp"
#include "display_escapes.hpp"

namespace alert_monitor::display_cells {

using namespace display_text;

constexpr std::size_t kContentWidth = 100;
// A box is its content's width, a space before it and the two bars.
constexpr std::size_t kBoxEdges = 3;


// `times` horizontal rules, copied from one run built once.
void append_rule(FrameText& out, std::size_t times);

// Every line of the region starts at the left margin with the line erased, then the box's
// edge (a corner or the vertical bar) in cyan.
inline void start_line(FrameText& out, std::string_view edge) {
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

// The UTF-8 bytes of `c`.
void append_utf8(FrameText& out, char32_t c);

// HH:MM:SS of the wall-clock time the local date-time carries.
void append_wall_clock(FrameText& out, const LocalDateTime& time);

// Appends `text` with each of its lines cut after `width` characters.
void append_cut_lines(FrameText& out, std::string_view text, std::size_t width);

// Pads the line content appended to `out` since `start` with spaces, or cuts it, to `width`
// characters.
void fit_content(FrameText& out, std::size_t start, std::size_t width);

// The lines above the rows, the same in every frame of a region of `height` lines laid out by
// `fit`: the blank first line, the top border and the column titles.
FrameText head_lines(std::size_t height, const FrameFit& fit);

// A line of the region with no row on it, in a box `box_width` wide.
FrameText filler_line(std::size_t box_width);

}  // namespace alert_monitor::display_cells
