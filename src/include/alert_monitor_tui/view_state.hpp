// The interactive view's state: what the keys changed, and from it which of the kept rows the
// table shows, in what order, and what the status line says about it. No I/O: the display asks
// and draws.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_core/formatter.hpp"
#include "alert_monitor_tui/key_press.hpp"
#include "alert_monitor_tui/row_ring.hpp"

namespace alert_monitor {

// The least tier the view shows, on top of the display's own minimum.
enum class ViewTier : std::uint8_t { All, BAndAbove, AOnly };
// The order of the rows in view; ties keep newest first.
enum class ViewOrder : std::uint8_t { Newest, Tier, Move, Symbol };

class ViewState {
 public:
  // Characters a filter holds at most; the rest of what is typed is left out.
  static constexpr std::size_t kFilterLimit = 32;

  // What a key press asks of the display.
  enum class Effect : std::uint8_t {
    None,        // nothing changed
    Redraw,      // the view changed: draw a frame
    SwitchMode,  // switch between compact and standard, then draw
    Quit,
  };

  // Applies one key press. `rows` are the display's rows, `page` the rows a frame shows.
  Effect press(const KeyPress& key, const RowRing& rows, std::size_t page);
  // `row` has just been taken in (it is the display's newest row now).
  void row_added(const AlertRow& row);

  // The rows to draw, as indices into `rows` (0 the newest), at most `shown` of them, from the
  // view's position. Remembers how many rows match, for the status line.
  void select(const RowRing& rows, std::size_t shown, std::vector<std::size_t>& out);
  // The view's parts of the status line ("PAUSED +3", "21-30 of 412", ...), joined by " - ",
  // as of the last `select`; empty for the live view.
  std::string status() const;

  // Whether a row is in view by the view's tier and filter.
  bool matches(const AlertRow& row) const;
  // Not paused, at the newest row, unfiltered and no filter being typed, every tier, newest
  // first: the rows in view are the newest ones, as without the view.
  bool live() const noexcept;

  bool paused() const noexcept { return paused_; }
  std::size_t arrived_since_pause() const noexcept { return since_pause_; }
  std::size_t offset() const noexcept { return offset_; }
  const std::string& filter() const noexcept { return filter_; }
  bool editing() const noexcept { return editing_; }
  ViewTier tier() const noexcept { return tier_; }
  ViewOrder order() const noexcept { return order_; }
  bool help_shown() const noexcept { return help_; }

  // The keys, as the help lists them.
  static const std::array<std::string_view, 12>& help_items() noexcept;

 private:
  Effect press_editing(const KeyPress& key);
  Effect press_viewing(const KeyPress& key, const RowRing& rows, std::size_t page);
  // The rows a paused view leaves out: the ones that arrived since the pause.
  std::size_t first_candidate(const RowRing& rows) const noexcept;
  std::size_t count_matching(const RowRing& rows, std::size_t from, std::size_t to) const;
  void resume(const RowRing& rows);

  bool paused_ = false;
  std::size_t since_pause_ = 0;
  std::size_t offset_ = 0;  // rows in view above the first one drawn
  std::string filter_;      // as typed
  std::string folded_;      // the filter with ASCII letters in lower case
  bool editing_ = false;
  ViewTier tier_ = ViewTier::All;
  ViewOrder order_ = ViewOrder::Newest;
  bool help_ = false;
  std::size_t matching_ = 0;  // as of the last select
  std::size_t drawn_ = 0;     // as of the last select
  std::vector<std::size_t> candidates_;
};

}  // namespace alert_monitor
