/*
 * Turns link and message events into two texts: a log line covering the time since the previous
 * report, and a short note for when the link is down or silent. Durations come from the steady
 * clock; the wall clock serves only for alert delays. News and alerts both pass through
 * on_message, which also marks the link connected. Connected time is added up piecewise, whenever
 * a connection ends or a report is made. A report then clears the period's counters but keeps the
 * link state and the time of the last message.
 */
#include "alert_monitor_tui/feed_health.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "alert_monitor_core/log.hpp"

namespace alert_monitor {

namespace {

using namespace std::chrono;

// Beyond it the note could never show; keeps the comparisons in nanoseconds within 64 bits.
constexpr seconds kLongestStaleTime = hours(24 * 365 * 10);

// Far beyond any real delay; keeps the arithmetic in microseconds within 64 bits.
constexpr std::int64_t kDelayLimitSeconds = 1'000'000'000;

// Whole seconds, rounded to nearest.
long long rounded_seconds(steady_clock::duration d) {
  // Adding half a second before the truncating division does the rounding: 34.8s becomes 35.3s and
  // gives 35, while 1.4s becomes 1.9s and gives 1.
  return static_cast<long long>(duration_cast<milliseconds>(d + milliseconds(500)).count() / 1000);
}

// Whole seconds, rounded down (and never below zero).
long long whole_seconds(steady_clock::duration d) {
  return std::max<long long>(0, static_cast<long long>(duration_cast<seconds>(d).count()));
}

double as_seconds(std::int64_t microseconds) { return static_cast<double>(microseconds) / 1e6; }

// The nearest-rank percentile `p` (0 to 100) of a non-empty set; reorders it.
std::int64_t percentile(std::vector<std::int64_t>& values, std::size_t p) {
  // Rank is p% of the size rounded up, counted from 1: for 20 values p50 takes the 10th smallest
  // and p95 the 19th, for 4 values the 2nd and the 4th.
  const std::size_t rank = std::max<std::size_t>(1, (p * values.size() + 99) / 100);
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

}  // namespace

FeedHealth::Clocks FeedHealth::Clocks::system() {
  return Clocks{[] { return steady_clock::now(); }, [] { return system_clock::now(); }};
}

// A negative limit becomes zero. The link counts as changed at construction, so a note shown
// before the first connection measures from here.
FeedHealth::FeedHealth(std::chrono::seconds stale_after, Clocks clocks,
                       std::chrono::milliseconds report_period)
    : stale_after_(std::clamp(stale_after, seconds::zero(), kLongestStaleTime)),
      clocks_(std::move(clocks)),
      report_period_(std::max(report_period, milliseconds(1))) {
  started_ = clocks_.steady();
  link_changed_ = started_;
  period_start_ = started_;
  connected_counted_until_ = started_;
}

void FeedHealth::on_alert(halvenor::Instant alert_time) {
  on_message();
  ++alerts_;
  const auto received = time_point_cast<nanoseconds>(clocks_.wall());
  const auto received_seconds = floor<seconds>(received);
  // Whole seconds are subtracted and clamped apart from the fraction, so a wildly wrong timestamp
  // cannot overflow the multiplication below.
  const std::int64_t whole = std::clamp<std::int64_t>(
      (received_seconds - alert_time.seconds()).count(), -kDelayLimitSeconds, kDelayLimitSeconds);
  // May be negative: received at 5.000s and stamped 4.970s gives 1 whole second and -970000us,
  // together 30000us.
  const std::int64_t fraction_us =
      duration_cast<microseconds>((received - received_seconds) - alert_time.subsecond()).count();
  delays_us_.push_back(whole * 1'000'000 + fraction_us);
}

void FeedHealth::on_news() {
  on_message();
  ++news_;
}

void FeedHealth::on_message() {
  const SteadyTime now = clocks_.steady();
  last_message_ = now;
  // Whatever the feed last said of its state, a message arriving means it is live. Not a
  // reconnection: the connection under it never went (a real one is announced by on_connected).
  if (link_ != Link::Connected) {
    link_ = Link::Connected;
    link_changed_ = now;
    connected_counted_until_ = now;
  }
}

void FeedHealth::on_connected() {
  // A repeated connected status must not move link_changed_, or it would restart the silence that
  // stale_note measures.
  if (link_ == Link::Connected) return;
  const SteadyTime now = clocks_.steady();
  // The first connection is not counted, because the link has not been Disconnected before it.
  if (link_ == Link::Disconnected) ++reconnections_;
  link_ = Link::Connected;
  link_changed_ = now;
  connected_counted_until_ = now;
}

void FeedHealth::on_disconnected() {
  // A failed attempt while not connected changes nothing, so the time shown as disconnected keeps
  // running from the original loss.
  if (link_ != Link::Connected) return;
  const SteadyTime now = clocks_.steady();
  // Must come before link_ changes, since time is added only while the link is still Connected.
  count_connected_time(now);
  link_ = Link::Disconnected;
  link_changed_ = now;
}

void FeedHealth::count_connected_time(SteadyTime now) {
  if (link_ == Link::Connected) connected_in_period_ += now - connected_counted_until_;
  connected_counted_until_ = now;
}

// Not repeatable: each call ends the period and starts the next. `undecodable_total` is a running
// total, of which only the growth since the last report is printed.
std::string FeedHealth::report(std::uint64_t undecodable_total, bool at_exit) {
  const SteadyTime now = clocks_.steady();
  count_connected_time(now);
  const std::uint64_t kept = alerts_ - std::min(filtered_, alerts_);
  const std::uint64_t undecodable =
      undecodable_total - std::min(undecodable_reported_, undecodable_total);

  std::string line = "Feed health (";
  if (at_exit) line += "at exit, ";
  fmt::format_to(std::back_inserter(line),
                 "last {}s): {} alerts, {} news, {} kept, {} filtered, {} undecodable, "
                 "{} reconnections, connected {}s, ",
                 rounded_seconds(now - period_start_), alerts_, news_, kept, filtered_, undecodable,
                 reconnections_, rounded_seconds(connected_in_period_));
  if (last_message_) {
    fmt::format_to(std::back_inserter(line), "newest message {:.1f}s ago, ",
                   duration<double>(now - *last_message_).count());
  } else {
    line += "no message yet, ";
  }
  if (delays_us_.empty()) {
    line += "alert delay n/a (no alerts)";
  } else {
    const std::int64_t p50 = percentile(delays_us_, 50);
    const std::int64_t p95 = percentile(delays_us_, 95);
    const std::int64_t max = *std::max_element(delays_us_.begin(), delays_us_.end());
    fmt::format_to(std::back_inserter(line), "alert delay p50 {:.3f}s p95 {:.3f}s max {:.3f}s",
                   as_seconds(p50), as_seconds(p95), as_seconds(max));
  }

  period_start_ = now;
  connected_in_period_ = {};
  alerts_ = news_ = filtered_ = reconnections_ = 0;
  // Keeps the highest total seen, so a smaller one reports 0 and does not lower the baseline.
  undecodable_reported_ = std::max(undecodable_reported_, undecodable_total);
  delays_us_.clear();  // keeps its capacity for the next period
  return line;
}

void FeedHealth::log_report(std::uint64_t undecodable_total, bool at_exit) {
  log::get("alert_monitor_tui")->info("{}", report(undecodable_total, at_exit));
}

// The view refers to note_, which the next call rewrites.
std::string_view FeedHealth::stale_note() {
  note_.clear();
  if (!stale_note_enabled()) return note_;
  const SteadyTime now = clocks_.steady();
  if (link_ != Link::Connected) {
    fmt::format_to(std::back_inserter(note_), " - DISCONNECTED {}s",
                   whole_seconds(now - link_changed_));
    return note_;
  }
  // Silence runs from the later of the last message and the link change, so a fresh connection
  // gets the full limit even if the last message is old.
  const SteadyTime since = last_message_ ? std::max(*last_message_, link_changed_) : link_changed_;
  if (now - since >= stale_after_) {
    fmt::format_to(std::back_inserter(note_), " - NO DATA {}s", whole_seconds(now - since));
  }
  return note_;
}

}  // namespace alert_monitor
