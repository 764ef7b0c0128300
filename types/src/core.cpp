/*
 * Converts two enums to and from text through shared spelling tables, with the enum value as index
 * into the table.
 */
#include "halvenor_types/core.hpp"

#include "spellings.hpp"

namespace halvenor {

std::string_view to_string(QualityTier tier) noexcept {
  // Table order must follow enumerator order; the index is not range-checked here.
  return spellings::kQualityTier[static_cast<std::size_t>(tier)];
}

std::string_view to_string(TradingSession session) noexcept {
  return spellings::kTradingSession[static_cast<std::size_t>(session)];
}

std::optional<QualityTier> quality_tier_from_string(std::string_view text) noexcept {
  return spellings::lookup<QualityTier>(spellings::kQualityTier, text);
}

std::optional<TradingSession> trading_session_from_string(std::string_view text) noexcept {
  return spellings::lookup<TradingSession>(spellings::kTradingSession, text);
}

}  // namespace halvenor
