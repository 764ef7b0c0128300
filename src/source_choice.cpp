/*
 * Picks a ready source at random, in rounds: one already taken this round waits while another
 * ready source has not been.
 */
#include "alert_monitor_tui/source_choice.hpp"

namespace alert_monitor {

std::optional<std::size_t> SourceChoice::take() {
  if (ready_.none()) return std::nullopt;
  Set candidates = ready_ & ~chosen_this_round_;
  if (candidates.none()) {
    chosen_this_round_.reset();
    candidates = ready_;
  }
  std::size_t pick = 0;
  if (const std::size_t count = candidates.count(); count > 1) {
    pick = std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }
  for (std::size_t source = 0; source < kMaxSources; ++source) {
    if (!candidates.test(source)) continue;
    // With candidates 1, 4 and 6 and pick 1, source 1 lowers pick to 0 and source 4 is taken.
    if (pick-- == 0) {
      ready_.reset(source);
      chosen_this_round_.set(source);
      return source;
    }
  }
  return std::nullopt;  // not reached: pick < the number of candidates
}

}  // namespace alert_monitor
