// What the main loop learns about the feed from the events it handles: counts and timings for
// the health line it logs every minute and at exit, and the connection state behind the
// stale-feed note on the status line.
//
//   Feed health (last 60s): 1200 alerts, 3 news, 1100 kept, 100 filtered, 0 undecodable,
//   0 reconnections, connected 60s, newest message 0.2s ago,
//   alert delay p50 0.012s p95 0.030s max 0.120s
//
// (one line). An alert's delay runs from its own time stamp to its receipt here, so it includes
// any difference between the clocks of the machines on the way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvenor_types/core.hpp"

namespace alert_monitor {

class FeedHealth {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;
  struct Clocks {
    std::function<SteadyTime()> steady;
    std::function<WallTime()> wall;
    static Clocks system();
  };

  static constexpr std::chrono::milliseconds kReportPeriod{60'000};

  // `stale_after` of zero turns the stale-feed note off. The first period starts now.
  explicit FeedHealth(std::chrono::seconds stale_after = {}, Clocks clocks = Clocks::system(),
                      std::chrono::milliseconds report_period = kReportPeriod);

  // An alert arrives now; `alert_time` is its own time stamp. An alert or a news context marks
  // the feed live (connected) whatever the last connection event said, so that a server
  // reporting itself disconnected while its alerts keep coming shows no DISCONNECTED note.
  void on_alert(halvenor::Instant alert_time);
  // The tier filter dropped the alert counted last.
  void on_filtered() noexcept { ++filtered_; }
  void on_news();
  // The consumer's connection state. A Connected while connected (the server reporting itself
  // connected) changes nothing; one after a Disconnected is a reconnection.
  void on_connected();
  void on_disconnected();

  std::chrono::milliseconds report_period() const noexcept { return report_period_; }
  // The health line of the period since the last one (or since the start), and a new period.
  // `undecodable_total` is the consumer's count of undecodable messages since the start.
  std::string report(std::uint64_t undecodable_total, bool at_exit);
  // report(), written to the log at INFO.
  void log_report(std::uint64_t undecodable_total, bool at_exit);

  bool stale_note_enabled() const noexcept { return stale_after_.count() > 0; }
  // " - NO DATA 42s" when connected and nothing has arrived for at least the stale time (42
  // seconds since the last message, or since connecting), " - DISCONNECTED 12s" while not
  // connected and nothing has arrived since (12 seconds since the disconnect, or since the start
  // before the first connection or message); else,
  // and always when the note is off, empty. Valid until the next call.
  std::string_view stale_note();

 private:
  enum class Link { NeverConnected, Connected, Disconnected };

  void on_message();
  void count_connected_time(SteadyTime now);

  std::chrono::seconds stale_after_;
  Clocks clocks_;
  std::chrono::milliseconds report_period_;

  Link link_ = Link::NeverConnected;
  SteadyTime started_;
  SteadyTime link_changed_;  // the last connect or disconnect
  std::optional<SteadyTime> last_message_;

  // The current period.
  SteadyTime period_start_;
  SteadyTime connected_counted_until_;
  std::chrono::steady_clock::duration connected_in_period_{};
  std::uint64_t alerts_ = 0;
  std::uint64_t news_ = 0;
  std::uint64_t filtered_ = 0;
  std::uint64_t reconnections_ = 0;
  std::uint64_t undecodable_reported_ = 0;
  std::vector<std::int64_t> delays_us_;

  std::string note_;
};

}  // namespace alert_monitor
