// JSON spellings of the platform's enumerations, in declaration order.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace halvenor::spellings {

// A spelling's index is the numeric value of its enumerator, so a new entry has to take the same
// place here as in the enumeration.
inline constexpr std::array<std::string_view, 7> kAlertType = {
    "hod_break",       "lod_break", "volume_acceleration", "top_reversal",
    "bottom_reversal", "squeeze",   "micro_squeeze"};
inline constexpr std::array<std::string_view, 3> kTradeRecommendation = {"TAKE", "CAUTION",
                                                                         "PASS"};
inline constexpr std::array<std::string_view, 3> kQualityTier = {"A", "B", "C"};
inline constexpr std::array<std::string_view, 4> kTradingSession = {"premarket", "regular",
                                                                    "afterhours", "unknown"};

// Compares exactly, case included, and gives nullopt for unknown text. "squeeze" is found at index
// 5 and cast to the enumerator with value 5, which requires enumerators numbered from zero without
// gaps.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace halvenor::spellings
