#include "alert_monitor_tui/frame_schedule.hpp"

#include <algorithm>

namespace alert_monitor {

void FrameSchedule::add_piece(std::string_view bytes) {
  if (bytes.empty()) return;
  units_.push_back(Unit{bytes_.size(), false, false});
  bytes_ += bytes;
}

void FrameSchedule::add_frame(std::string_view frame, bool bell) {
  if (behind_) {
    // The newest frame wins over the ones not begun at the end of the queue.
    while (!units_.empty() && units_.back().frame && units_.back().start >= sent_) {
      bell = bell || units_.back().bell;
      bytes_.resize(units_.back().start);
      units_.pop_back();
    }
  }
  units_.push_back(Unit{bytes_.size(), true, bell});
  if (bell) bytes_ += kBell;
  bytes_ += frame;
}

void FrameSchedule::taken(std::size_t n) {
  n = std::min(n, waiting());
  sent_ += n;
  if (sent_ == bytes_.size()) {
    drop();
    return;
  }
  behind_ = true;
  // Units wholly gone out are forgotten; the one in progress stays first.
  const auto first_waiting =
      std::find_if(units_.begin(), units_.end(), [this](const Unit& u) { return u.start > sent_; });
  if (first_waiting != units_.begin()) units_.erase(units_.begin(), first_waiting - 1);
  // What has gone out before the unit in progress is given back once it is most of what is
  // held.
  const std::size_t done = units_.front().start;
  if (done >= 4096 && done * 2 >= bytes_.size()) {
    bytes_.erase(0, done);
    for (Unit& u : units_) u.start -= done;
    sent_ -= done;
  }
}

void FrameSchedule::drop() noexcept {
  bytes_.clear();
  units_.clear();
  sent_ = 0;
  behind_ = false;
}

}  // namespace alert_monitor
