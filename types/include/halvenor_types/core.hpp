// Shared vocabulary of the platform: quality tiers, trading sessions, instants.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor {

// A point in time held in UTC.
using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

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
