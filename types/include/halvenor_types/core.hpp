// Shared vocabulary of the platform: quality tiers, trading sessions, instants.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace halvenor {

// A point in time held in UTC, to the nanosecond: whole seconds since 1970-01-01T00:00:00Z and
// the nanoseconds into that second. A single 64-bit count of nanoseconds would reach only from
// 1677 to 2262; this holds every date-time of the years 0001-9999 and more.
//
// Every system-clock time point converts to it implicitly (sys_days, sys_seconds,
// sys_time<nanoseconds>, ...), as a coarser time point converts to a finer one.
class Instant {
 public:
  constexpr Instant() noexcept = default;

  // `subsecond` may lie outside [0, 1 s); whole seconds are carried into `seconds`.
  constexpr Instant(std::chrono::sys_seconds seconds, std::chrono::nanoseconds subsecond) noexcept
      : seconds_(seconds.time_since_epoch().count()) {
    std::int64_t nanos = subsecond.count();
    seconds_ += nanos / kNanosPerSecond;
    nanos %= kNanosPerSecond;
    if (nanos < 0) {
      nanos += kNanosPerSecond;
      --seconds_;
    }
    nanos_ = static_cast<std::uint32_t>(nanos);
  }

  template <class Duration>
  requires std::is_convertible_v<Duration, std::chrono::nanoseconds>
  constexpr Instant(std::chrono::sys_time<Duration> time) noexcept  // NOLINT: implicit
      : Instant(std::chrono::floor<std::chrono::seconds>(time),
                std::chrono::duration_cast<std::chrono::nanoseconds>(
                    time - std::chrono::floor<std::chrono::seconds>(time))) {}

  // The whole second the instant lies in (rounded down) and the nanoseconds into it, [0, 1 s).
  constexpr std::chrono::sys_seconds seconds() const noexcept {
    return std::chrono::sys_seconds{std::chrono::seconds{seconds_}};
  }
  constexpr std::chrono::nanoseconds subsecond() const noexcept {
    return std::chrono::nanoseconds{nanos_};
  }

  // This instant minus `earlier` in whole seconds, truncated toward zero.
  constexpr std::chrono::seconds whole_seconds_since(Instant earlier) const noexcept {
    std::int64_t secs = seconds_ - earlier.seconds_;
    const std::int64_t nanos = std::int64_t{nanos_} - std::int64_t{earlier.nanos_};
    if (secs > 0 && nanos < 0) --secs;
    if (secs < 0 && nanos > 0) ++secs;
    return std::chrono::seconds{secs};
  }

  template <class Rep, class Period>
  friend constexpr Instant operator+(Instant t, std::chrono::duration<Rep, Period> d) noexcept {
    const auto whole = std::chrono::floor<std::chrono::seconds>(d);
    return Instant{t.seconds() + whole,
                   t.subsecond() + std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole)};
  }
  template <class Rep, class Period>
  friend constexpr Instant operator-(Instant t, std::chrono::duration<Rep, Period> d) noexcept {
    return t + (-d);
  }

  friend constexpr bool operator==(const Instant&, const Instant&) noexcept = default;
  friend constexpr std::strong_ordering operator<=>(const Instant&,
                                                    const Instant&) noexcept = default;

 private:
  static constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;  // [0, 1e9)
};

// Grade of an alert. A is the best tier, C the lowest; the enumerators are declared
// best first, so "at least as good as min" is `tier <= min`.
enum class QualityTier : std::uint8_t { A, B, C };

enum class TradingSession : std::uint8_t { Premarket, Regular, Afterhours, Unknown };

// JSON spellings ("A", "premarket", ...), and the reverse lookups (exact, case-sensitive).
std::string_view to_string(QualityTier tier) noexcept;
std::string_view to_string(TradingSession session) noexcept;
std::optional<QualityTier> quality_tier_from_string(std::string_view text) noexcept;
std::optional<TradingSession> trading_session_from_string(std::string_view text) noexcept;

// True when `tier` is at least as good as `minimum`.
constexpr bool tier_passes(QualityTier tier, QualityTier minimum) noexcept {
  return static_cast<int>(tier) <= static_cast<int>(minimum);
}

}  // namespace halvenor
