// Which of the main loop's ready sources it handles next.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>

namespace alert_monitor {

// The sources that are ready, and the choice of the next one to handle: at random among them,
// so that none can starve the others. A source is chosen at most once a round, a round lasting
// until every source ready in it has been chosen: one that stays ready is chosen within twice
// as many passes as there are sources, however busy the others are.
class SourceChoice {
 public:
  static constexpr std::size_t kMaxSources = 16;

  explicit SourceChoice(std::uint32_t seed) : random_(seed) {}

  // `source` < kMaxSources.
  void set_ready(std::size_t source) { ready_.set(source); }
  // Withdraws a source that is no longer ready (nothing happens when it is not).
  void clear(std::size_t source) { ready_.reset(source); }
  bool ready(std::size_t source) const { return ready_.test(source); }
  bool any_ready() const { return ready_.any(); }

  // Takes one of the ready sources, which is no longer ready afterwards; nothing when none is.
  // A lone candidate is taken without a draw.
  std::optional<std::size_t> take();

 private:
  using Set = std::bitset<kMaxSources>;
  Set ready_;
  Set chosen_this_round_;
  std::minstd_rand random_;
};

}  // namespace alert_monitor
