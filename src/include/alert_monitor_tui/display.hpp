// The terminal view: the newest alert rows drawn as a boxed table, redrawn in place below a
// legend with plain ANSI escape sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alert_monitor_core/config.hpp"
#include "alert_monitor_core/formatter.hpp"
#include "alert_monitor_tui/frame_text.hpp"
#include "alert_monitor_tui/key_press.hpp"
#include "alert_monitor_tui/row_ring.hpp"
#include "alert_monitor_tui/view_state.hpp"
#include "halvenor_types/alerts.hpp"
#include "halvenor_types/core.hpp"

namespace alert_monitor {

class TerminalWriter;

// Where the display's bytes go. Every call is one complete piece (the legend, the bell, a
// frame) and must not throw; a writer that cannot write drops the piece.
using OutputWriter = std::function<void(std::string_view)>;
// The current time in the local zone, for the status line.
using WallClock = std::function<LocalDateTime()>;
// A note for the status line, asked for as each frame is built: shown after the status text
// when not empty. The view must stay valid until the next call.
using StatusNote = std::function<std::string_view()>;

struct DisplayOutput {
  OutputWriter out;  // the table (standard output)
  OutputWriter err;  // the legend (standard error)
  WallClock now;
  // Optional. Between `hold` and `release`, `out` may keep the pieces it is given and write
  // them at `release`, in order and together: the same bytes, in fewer writes.
  std::function<void()> hold = {};
  std::function<void()> release = {};
  // Optional. Where frames go when set (else to `out`, after the bell when asked for): a frame
  // may then be replaced by a newer one that the terminal takes first, the bell kept.
  std::function<void(std::string_view frame, bool bell)> frame = {};
  // Optional. The writer behind `out` and `frame` when output it could not write at once is
  // left for the main loop to finish as the terminal makes room.
  std::shared_ptr<TerminalWriter> writer = {};

  // Standard output and standard error and the system clock in the process's local zone.
  static DisplayOutput standard();
  // `out_fd` through a TerminalWriter (a write(2) per piece or frame, or per held run of them,
  // that never waits for a terminal or pipe; failures ignored, SIGPIPE ignored process-wide),
  // `err_fd` (one write per piece) and the system clock.
  static DisplayOutput descriptors(int out_fd, int err_fd);
};

// Writes all of `bytes` to `fd`, retrying after interruptions and short writes; gives up
// silently on any other failure (a closed pipe, a vanished terminal).
void write_all_ignoring_errors(int fd, std::string_view bytes) noexcept;

// Texts in the view are measured and cut in characters (Unicode scalar values of UTF-8 text).
std::size_t char_count(std::string_view utf8) noexcept;
// The first `n` characters of `utf8` (all of it when shorter).
std::string_view first_chars(std::string_view utf8, std::size_t n) noexcept;
// "HH:MM:SS" of the wall-clock time the local date-time carries.
std::string wall_clock_text(const LocalDateTime& time);

// Texts of a row's cells as the table draws them, without the cell's padding, for whatever
// else shows an alert: the price ("$4.12"), the move ("+1.23%", "-0.00%") and the alert kind's
// name in the legend ("HOD Break", "Vol Accel").
std::string price_text(double price);
std::string move_text(double move_percent);
std::string_view legend_label(halvenor::AlertType type) noexcept;

// The region's last line: the rule split around `status` (none when it is over 100 characters).
std::string bottom_border(std::string_view status);

// Every line of `text` cut after its first `width` characters; escape sequences and other
// control characters take no room, and a line cut after one gets a reset at the cut.
std::string cut_lines(std::string_view text, std::size_t width);

// The terminal's size in character cells; 0 where it is not known.
struct TerminalSize {
  std::size_t columns = 0;
  std::size_t rows = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

// How the region is laid out in a terminal of a given size.
struct FrameFit {
  // The box as drawn in a terminal wide enough for it, and the narrowest box drawn. A narrower
  // box leaves main line columns out, in this order: NEWS, BARTIME, the tier's T, RS, FLOAT,
  // CTY, VOLUME (the box keeps the alert time, kind, SYMBOL, PRICE and MOVE%).
  static constexpr std::size_t kFullWidth = 102;
  static constexpr std::size_t kMinWidth = 41;

  std::size_t box_width = kFullWidth;
  std::size_t columns_dropped = 0;  // the first this many of the drop order are left out
  std::size_t line_limit = 0;       // no line is longer than this many characters; 0: no limit
  std::size_t rows_shown = 0;       // rows drawn at most

  friend bool operator==(const FrameFit&, const FrameFit&) = default;
};

// The layout of the region for `size` (the whole box, every row, without a known size): the
// widest box that fits the width with the columns that fit in it, every line cut at the width
// below the narrowest box, and as many of `display_lines` rows of `lines_per_row` lines as
// leave the region, and the line the cursor rests on below it, on screen.
FrameFit fit_frame(TerminalSize size, std::size_t display_lines,
                   std::size_t lines_per_row) noexcept;

struct DisplaySettings {
  std::size_t max_alerts = 1000;
  std::size_t display_lines = 3;
  bool audio_alerts = true;
  DisplayMode mode = DisplayMode::Standard;
  halvenor::QualityTier min_tier = halvenor::QualityTier::C;
  // The interactive view (see ViewState): keys pause, scroll, filter and reorder the table.
  bool interactive = false;

  static DisplaySettings from_config(const Config& config);
};

class TerminalDisplay {
 public:
  explicit TerminalDisplay(const Config& config, DisplayOutput output = DisplayOutput::standard());
  explicit TerminalDisplay(DisplaySettings settings,
                           DisplayOutput output = DisplayOutput::standard());

  // The legend on standard error, then the region's height in line feeds on standard output.
  void print_header();
  // Tier filter, bell for tier A when enabled, newest first, trimmed to max_alerts, redraw.
  // Returns false when the tier filter dropped the row.
  bool add_alert(AlertRow&& row);
  bool add_alert(const AlertRow& row) { return add_alert(AlertRow(row)); }
  // Marks every buffered row of `symbol` (exact, case-sensitive) with the news; redraws when
  // any row matched. Without a sentiment the rows keep the one they had.
  void update_news_context(std::string_view symbol, const std::string& headline,
                           const std::optional<std::string>& time,
                           const std::vector<std::string>& keywords,
                           std::optional<float> sentiment);
  // Writes one frame (one write call).
  void render();
  // Until `release_output`, the frames drawn may be kept and written together at the release
  // (see DisplayOutput): a burst of alerts then costs one write, with the same bytes.
  void hold_output();
  void release_output();
  // From the next frame on, the status text ends with the note's text (before its closing
  // space) whenever that text is not empty. Without a note, the status line is unchanged.
  void set_status_note(StatusNote note) { status_note_ = std::move(note); }
  // A key press. Without the interactive view: its action. With it: applied to the view, and
  // the frame drawn again when the view changed; Quit for the keys that quit.
  KeyAction press_key(const KeyPress& key);
  // The interactive view's state; null without the view.
  const ViewState* view_state() const noexcept { return view_ ? &*view_ : nullptr; }
  // Blanks the region and leaves the cursor on its first line.
  void clear();
  // The terminal's size from now on (unknown at first: the whole box, every row). When the
  // layout changes after the header was printed, the next frame clears the screen and draws
  // the legend, reserves the region again and then draws it, from the top of the screen.
  // Returns true when the layout changed (a wider terminal with the whole box is the same
  // layout: only a line a cell pushed past the old edge may change, from the next frame on).
  bool set_terminal_size(TerminalSize size);
  const FrameFit& fit() const noexcept { return fit_; }

  // The bytes of the next frame, built in the display's reused buffer (valid until the next
  // call that draws).
  std::string_view build_frame();
  std::string header_text() const;
  std::size_t region_height() const noexcept;
  const RowRing& rows() const noexcept { return rows_; }
  const DisplaySettings& settings() const noexcept { return settings_; }
  // The writer of the display's output, when it has one (see DisplayOutput).
  TerminalWriter* writer() const noexcept { return output_.writer.get(); }

 private:
  // The lines of `row`, the `arrival`th row taken in: built, or copied when they were built for
  // an earlier frame.
  void append_row_lines(const AlertRow& row, std::uint64_t arrival);
  // Returns the characters the line has beyond the box.
  std::size_t append_main_line(const AlertRow& row);
  void append_second_line(const AlertRow& row);
  void write_frame(std::string_view frame, bool bell);
  void append_second_content(const AlertRow& row);
  // The lines of a box narrower than the full one: the columns it keeps, each content line
  // padded or cut to the box.
  void append_narrow_lines(const AlertRow& row);
  bool refit();
  // The interactive view's rows (or its help) in place of the newest rows; returns the rows'
  // worth of lines drawn.
  std::size_t append_view_rows();
  void append_help_lines(std::size_t lines);
  // The status text's end with the view: its parts, or the version, then the help key.
  void append_view_status();
  void switch_mode();

  // A row's lines depend on the row alone, so while it stays in view they are built once: one
  // entry per row that can be in view, the row at arrival n in entry n modulo their number (the
  // rows in view arrived one after another, so each has its own).
  struct DrawnRow {
    std::uint64_t arrival = 0;  // none
    FrameText lines;
  };
  // The entry for the row at `arrival` (there must be entries); it holds that row's lines when
  // its arrival is the row's.
  DrawnRow& drawn_entry(std::uint64_t arrival) noexcept { return drawn_[arrival % drawn_.size()]; }

  DisplaySettings settings_;
  DisplayOutput output_;
  RowRing rows_;
  FrameText frame_;
  FrameText head_;        // the frame's first three lines, built once per layout
  FrameText filler_;      // a line with no row on it, built with the head
  FrameText cut_frame_;   // the frame with every line cut, below the narrowest box
  FrameText status_;      // the status text, rebuilt in place for each frame
  FrameText scratch_;     // a cell's text, composed before it is aligned
  FrameText bell_frame_;  // a tier A alert's bell and frame, written together
  StatusNote status_note_;
  std::optional<ViewState> view_;
  std::vector<std::size_t> view_rows_;  // the rows the view draws, as indices into rows_
  std::uint64_t arrivals_ = 0;  // rows taken in so far; the newest row's arrival
  std::vector<DrawnRow> drawn_;  // one per row that can be in view
  TerminalSize size_;
  FrameFit fit_;
  bool header_printed_ = false;
  bool redraw_screen_ = false;    // the next frame starts from a cleared screen
  // How much of the frame just built is the cleared screen and legend before the region: bytes
  // that must reach the terminal even when the frame itself gives way to a newer one.
  std::size_t redraw_bytes_ = 0;
  std::size_t drawn_height_ = 0;  // the region's height as last reserved or drawn
};

}  // namespace alert_monitor
