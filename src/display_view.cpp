// The display's side of the interactive view: the rows it chose, the help in their place, and
// the view's part of the status line.
#include <algorithm>

#include "alert_monitor_tui/display.hpp"
#include "alert_monitor_tui/version.hpp"
#include "display_cells.hpp"

namespace alert_monitor {

using namespace display_cells;

namespace {

// Between two keys on a line of the help.
constexpr std::string_view kHelpGap = "  ";

}  // namespace

KeyAction TerminalDisplay::press_key(const KeyPress& key) {
  if (!view_) return key.action;
  switch (view_->press(key, rows_, std::max<std::size_t>(fit_.rows_shown, 1))) {
    case ViewState::Effect::Quit:
      return KeyAction::Quit;
    case ViewState::Effect::None:
      return KeyAction::Ignore;
    case ViewState::Effect::SwitchMode:
      switch_mode();
      break;
    case ViewState::Effect::Redraw:
      break;
  }
  render();
  return KeyAction::Ignore;
}

void TerminalDisplay::switch_mode() {
  settings_.mode =
      settings_.mode == DisplayMode::Standard ? DisplayMode::Compact : DisplayMode::Standard;
  const std::size_t per_row = settings_.mode == DisplayMode::Standard ? 2 : 1;
  fit_ = fit_frame(size_, settings_.display_lines, per_row);
  head_.clear();
  for (DrawnRow& d : drawn_) d.arrival = 0;  // built for the other mode
  // The region changes its height: draw it again from the top of the screen.
  if (header_printed_) redraw_screen_ = true;
}

std::size_t TerminalDisplay::append_view_rows() {
  if (view_->help_shown()) {
    const std::size_t per_row = settings_.mode == DisplayMode::Standard ? 2 : 1;
    append_help_lines(fit_.rows_shown * per_row);
    return fit_.rows_shown;
  }
  view_->select(rows_, fit_.rows_shown, view_rows_);
  for (const std::size_t i : view_rows_) append_row_lines(rows_[i], arrivals_ - i);
  return view_rows_.size();
}

void TerminalDisplay::append_help_lines(std::size_t lines) {
  // The keys flow over the lines, as many on each as fit; a key too long for a line is cut.
  const std::size_t inner = fit_.box_width - kBoxEdges;
  const auto& items = ViewState::help_items();
  std::size_t next = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    start_content_line(frame_);
    const std::size_t start = frame_.size();
    std::size_t used = 0;
    while (next < items.size()) {
      const std::size_t n = char_count(items[next]);
      if (used != 0 && used + kHelpGap.size() + n > inner) break;
      if (used != 0) {
        frame_ += kHelpGap;
        used += kHelpGap.size();
      }
      frame_ += items[next++];
      used += n;
    }
    fit_content(frame_, start, inner);
    end_content_line(frame_);
  }
}

void TerminalDisplay::append_view_status() {
  FrameText& status = status_;
  status += ')';
  if (const std::string parts = view_->status(); parts.empty()) {
    status += " - v";
    status += kVersionText;
  } else {
    status += " - ";
    status += parts;
  }
  status += " - ? keys ";
}

}  // namespace alert_monitor
