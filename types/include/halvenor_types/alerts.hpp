// Alert records as the platform publishes them: Alert, EnrichedAlert and EvaluatedAlert.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "halvenor_types/core.hpp"
#include "halvenor_types/json.hpp"

namespace halvenor {

// Models an alert as three records that grow by containment: an EvaluatedAlert holds an
// EnrichedAlert, which holds the Alert itself, so a symbol is reached as `enriched.alert.symbol`.
// Alert carries its kind twice, as this enumeration and as the active alternative of its details
// variant, and the two must be set together. The enumerators' order is therefore part of the
// contract: a new kind needs the same position in the variant. Decoding from JSON yields the
// outermost record, and equality compares all the levels member by member.
enum class AlertType : std::uint8_t {
  HodBreak,
  LodBreak,
  VolumeAcceleration,
  TopReversal,
  BottomReversal,
  Squeeze,
  MicroSqueeze,
};

enum class TradeRecommendation : std::uint8_t { Take, Caution, Pass };

std::string_view to_string(AlertType type) noexcept;
std::string_view to_string(TradeRecommendation rec) noexcept;
std::optional<AlertType> alert_type_from_string(std::string_view text) noexcept;
std::optional<TradeRecommendation> trade_recommendation_from_string(std::string_view text) noexcept;

struct HodBreak {
  double previous_hod{};
  double percent_above_hod{};
  std::uint32_t break_count{};
  // An optional tells "no time given" from a real time; a default Instant is 1970-01-01T00:00:00Z,
  // not an empty value.
  std::optional<Instant> bar_timestamp;
  std::optional<Instant> first_break_ts;
  std::optional<double> acceleration_ratio;

  // Doubles compare exactly, so a NaN in either one makes two otherwise identical records unequal;
  // two empty optionals are equal.
  friend bool operator==(const HodBreak&, const HodBreak&) = default;
};

struct LodBreak {
  double previous_lod{};
  double percent_below_lod{};
  std::uint32_t break_count{};
  std::optional<Instant> bar_timestamp;
  std::optional<Instant> first_break_ts;

  friend bool operator==(const LodBreak&, const LodBreak&) = default;
};

struct VolumeAcceleration {
  double acceleration_ratio{};
  std::int64_t early_volume_avg{};
  std::int64_t recent_volume_avg{};
  std::int64_t recent_volume_total{};
  std::uint32_t window_seconds{};
  std::optional<double> price_change_pct;
  std::optional<Instant> bar_timestamp;

  friend bool operator==(const VolumeAcceleration&, const VolumeAcceleration&) = default;
};

struct TopReversal {
  std::string tier;  // free text, not a QualityTier
  double gain_from_recent_low_pct{};
  double hod{};
  // 64 bits wide, whereas HodBreak::break_count has 32, so copying this count there can narrow it.
  std::uint64_t hod_breaks{};
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;

  friend bool operator==(const TopReversal&, const TopReversal&) = default;
};

struct BottomReversal {
  std::string tier;  // free text, not a QualityTier
  double decline_from_recent_high_pct{};
  double lod{};
  std::uint64_t lod_breaks{};
  std::vector<std::string> signals;
  std::optional<double> rsi;
  std::string message;

  friend bool operator==(const BottomReversal&, const BottomReversal&) = default;
};

// Shared members of the two squeeze kinds. A pointer to one of them, even when named through
// Squeeze, has this base as its class, which lets one field table serve both derived types.
struct SqueezeFields {
  std::uint32_t apex_bars{};
  double apex_price{};
  double high_slope{};
  double low_slope{};
  double spread_pct{};
  double vwap{};
  double apex_vs_vwap_pct{};
  std::uint64_t candles_analyzed{};
  std::string shape;
  std::string message;
  std::optional<Instant> bar_timestamp;

  // Also serves the derived types, through conversion to this base. Compared directly, a Squeeze
  // and a MicroSqueeze with the same fields are equal; inside AlertDetails they differ, because
  // the variant compares the active index first.
  friend bool operator==(const SqueezeFields&, const SqueezeFields&) = default;
};
// Distinct empty types let `std::get` and visitors tell the two kinds apart by type.
struct Squeeze : SqueezeFields {};
struct MicroSqueeze : SqueezeFields {};

// Alternatives in declaration order; index i matches AlertType(i).
using AlertDetails = std::variant<HodBreak, LodBreak, VolumeAcceleration, TopReversal,
                                  BottomReversal, Squeeze, MicroSqueeze>;

struct Alert {
  std::string symbol;
  Instant timestamp{};
  // Defaults to HodBreak, matching the first alternative that a default `details` holds.
  AlertType alert_type{};
  double price{};
  std::int64_t volume{};
  double volume_ratio{};
  // Defaults to Premarket, the zero enumerator, not to Unknown.
  TradingSession session{};
  AlertDetails details;
  std::optional<std::string> data_source;

  friend bool operator==(const Alert&, const Alert&) = default;
};

struct EnrichedAlert {
  Alert alert;
  // Defaults to A, which meets every minimum in `tier_passes`, so a record built by hand needs
  // this set explicitly.
  QualityTier quality_tier{};
  std::optional<std::string> company_name;
  std::optional<std::string> industry;
  std::optional<std::string> sector;
  std::optional<std::uint64_t> avg_volume;
  std::optional<double> gap_percent;
  std::optional<double> previous_close;
  std::optional<double> session_open;
  std::optional<double> short_percent;
  std::optional<double> market_cap;
  std::optional<std::string> country;
  std::optional<std::uint64_t> float_shares;
  std::optional<double> true_hod;
  std::optional<std::string> watchlist_source;
  std::optional<Instant> reverse_split_date;
  // Three states: testing the optional itself asks whether the answer is known, not whether it is
  // true.
  std::optional<bool> is_etf;
  std::optional<double> shortable_indicator;
  std::optional<std::uint64_t> shortable_shares;
  std::optional<double> dollar_volume;
  std::optional<bool> has_breaking_news;
  // An engaged but empty list is distinct from no list, and equality keeps them apart.
  std::optional<std::vector<std::string>> breaking_news_keywords;
  std::optional<float> news_sentiment;
  std::optional<Instant> latest_news_ts;
  std::optional<std::string> news_headline;
  std::optional<bool> is_contract_news;
  std::optional<std::string> subscription_type;

  friend bool operator==(const EnrichedAlert&, const EnrichedAlert&) = default;
};

struct EvaluatedAlert {
  EnrichedAlert enriched;
  // Defaults to Take, so a default-constructed record already reads as a recommendation.
  TradeRecommendation recommendation{};
  double confidence_score{};
  std::int32_t total_points{};
  std::optional<double> historical_win_rate;
  std::optional<std::int32_t> sample_size;
  std::vector<std::string> reasoning;
  std::uint64_t evaluation_latency_us{};


  friend bool operator==(const EvaluatedAlert&, const EvaluatedAlert&) = default;

  // Decodes one AMQP message body. Never logs; the error names the fault.
  static tl::expected<EvaluatedAlert, DecodeError> from_json_bytes(std::span<const std::byte> bytes);
  // The record owns its strings, so the buffer behind `text` need not outlive the call.
  static tl::expected<EvaluatedAlert, DecodeError> from_json_bytes(std::string_view text);
};

// The two readings from_json_bytes combines: straight from the parser's events (nothing where
// it is not sure of the text), and through a tree (every error text).
std::optional<EvaluatedAlert> evaluated_alert_direct(std::string_view text);
// An empty result from the direct reading is no verdict on the text; this reading decides whether
// it is an error and which one.
tl::expected<EvaluatedAlert, DecodeError> evaluated_alert_tree(std::string_view text);

}  // namespace halvenor
