// The display-ready alert row, its JSON form, and the number formats of the terminal view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "halvenor_types/alerts.hpp"
#include "halvenor_types/core.hpp"
#include "halvenor_types/json.hpp"

namespace halvenor::decode {
struct Shape;
}

namespace alert_monitor {

// An instant together with the local zone offset in force when it was converted, so its
// wall-clock time can be shown.
struct LocalDateTime {
  halvenor::Instant utc{};
  std::int32_t offset_seconds = 0;  // local = utc + offset

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// Converts an instant to the process's local zone (as localtime_r sees it; TZ honoured).
LocalDateTime to_local(halvenor::Instant instant);

struct AlertRow {
  LocalDateTime timestamp;
  std::optional<LocalDateTime> bar_timestamp;
  std::string symbol;
  halvenor::AlertType alert_type{};
  char32_t alert_type_code = U'?';
  std::string alert_type_display;
  double price = 0.0;
  double move_amount = 0.0;
  double move_percent = 0.0;
  std::int64_t volume = 0;
  std::string volume_display;
  double volume_ratio = 0.0;
  halvenor::QualityTier tier{};
  std::string tier_display;
  std::string details;
  std::optional<std::string> country;
  std::optional<std::string> float_display;
  std::optional<std::int64_t> float_shares;
  std::optional<double> short_percent;
  std::optional<halvenor::Instant> reverse_split_date;
  std::optional<std::string> market_cap_display;
  std::optional<std::string> company_name;
  std::optional<std::string> sector;
  std::optional<std::string> industry;
  std::optional<std::string> data_source;
  halvenor::TradeRecommendation recommendation = halvenor::TradeRecommendation::Caution;
  double confidence_score = 0.0;
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::vector<std::string> reversal_signals;
  std::vector<std::string> breaking_news_keywords;
  bool has_breaking_news = false;
  std::optional<float> news_sentiment;
  std::optional<std::string> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<std::string> subscription_type;
  std::optional<std::uint32_t> break_count;
  std::optional<double> acceleration_ratio;
  std::optional<double> break_velocity;
  std::optional<double> move_from_close;

  static AlertRow from_enriched(const halvenor::EnrichedAlert& enriched);
  static AlertRow from_evaluated(const halvenor::EvaluatedAlert& evaluated);
  // Decodes a row from a JSON object whose members are the row's fields.
  static tl::expected<AlertRow, halvenor::DecodeError> from_json(const halvenor::json::Value& object);
  // How a row is read straight from the parser's events (halvenor_types/decode_events.hpp).
  static const halvenor::decode::Shape& json_shape();

  friend bool operator==(const AlertRow&, const AlertRow&) = default;
};

// Fixed-point text with `decimals` digits, nearest with ties to even on the exact binary value.
// NaN gives "NaN", infinities "inf" / "-inf".
std::string format_fixed(double value, int decimals);
std::string format_float(std::int64_t count);
std::string format_market_cap(double value);
std::string format_volume(std::int64_t volume);
// RFC 3339 in UTC with "+00:00" and 0, 3, 6 or 9 fraction digits (the fewest that hold them).
std::string format_utc_rfc3339(halvenor::Instant instant);

}  // namespace alert_monitor
