#include "halvenor_types/alerts.hpp"

#include <array>

#include <fmt/format.h>

#include "halvenor_types/decode.hpp"
#include "spellings.hpp"

namespace halvenor {

std::string_view to_string(AlertType type) noexcept {
  return spellings::kAlertType[static_cast<std::size_t>(type)];
}

std::string_view to_string(TradeRecommendation rec) noexcept {
  return spellings::kTradeRecommendation[static_cast<std::size_t>(rec)];
}

std::optional<AlertType> alert_type_from_string(std::string_view text) noexcept {
  return spellings::lookup<AlertType>(spellings::kAlertType, text);
}

std::optional<TradeRecommendation> trade_recommendation_from_string(std::string_view text) noexcept {
  return spellings::lookup<TradeRecommendation>(spellings::kTradeRecommendation, text);
}

namespace {

using namespace decode;
using json::Value;

// ---- details alternatives ------------------------------------------------------------------

// One alternative of AlertDetails: its field names, which are required, the expectation text of
// its sequence form and the setter of field i.
template <class T, std::size_t N>
struct AlternativeLayout {
  std::array<std::string_view, N> names;
  SeenSet required;
  std::string_view expecting;
  Status (*set_field)(T&, std::size_t, const Value&);
  FieldNames fields{names};
};

Status set_hod_break(HodBreak& d, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(d.previous_hod, v, read_f64);
    case 1: return set(d.percent_above_hod, v, read_f64);
    case 2: return set(d.break_count, v, read_u32);
    case 3: return set_optional(d.bar_timestamp, v, read_instant);
    case 4: return set_optional(d.first_break_ts, v, read_instant);
    default: return set_optional(d.acceleration_ratio, v, read_f64);
  }
}
constexpr AlternativeLayout<HodBreak, 6> kHodBreak{
    {"previous_hod", "percent_above_hod", "break_count", "bar_timestamp", "first_break_ts",
     "acceleration_ratio"},
    0b000111,
    "struct variant AlertDetails::HodBreak with 6 elements",
    set_hod_break};

Status set_lod_break(LodBreak& d, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(d.previous_lod, v, read_f64);
    case 1: return set(d.percent_below_lod, v, read_f64);
    case 2: return set(d.break_count, v, read_u32);
    case 3: return set_optional(d.bar_timestamp, v, read_instant);
    default: return set_optional(d.first_break_ts, v, read_instant);
  }
}
constexpr AlternativeLayout<LodBreak, 5> kLodBreak{
    {"previous_lod", "percent_below_lod", "break_count", "bar_timestamp", "first_break_ts"},
    0b00111,
    "struct variant AlertDetails::LodBreak with 5 elements",
    set_lod_break};

Status set_volume_acceleration(VolumeAcceleration& d, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(d.acceleration_ratio, v, read_f64);
    case 1: return set(d.early_volume_avg, v, read_i64);
    case 2: return set(d.recent_volume_avg, v, read_i64);
    case 3: return set(d.recent_volume_total, v, read_i64);
    case 4: return set(d.window_seconds, v, read_u32);
    case 5: return set_optional(d.price_change_pct, v, read_f64);
    default: return set_optional(d.bar_timestamp, v, read_instant);
  }
}
constexpr AlternativeLayout<VolumeAcceleration, 7> kVolumeAcceleration{
    {"acceleration_ratio", "early_volume_avg", "recent_volume_avg", "recent_volume_total",
     "window_seconds", "price_change_pct", "bar_timestamp"},
    0b0011111,
    "struct variant AlertDetails::VolumeAcceleration with 7 elements",
    set_volume_acceleration};

Status set_top_reversal(TopReversal& d, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(d.tier, v, read_string);
    case 1: return set(d.gain_from_recent_low_pct, v, read_f64);
    case 2: return set(d.hod, v, read_f64);
    case 3: return set(d.hod_breaks, v, read_u64);
    case 4: return set(d.signals, v, read_string_list);
    case 5: return set_optional(d.rsi, v, read_f64);
    default: return set(d.message, v, read_string);
  }
}
constexpr AlternativeLayout<TopReversal, 7> kTopReversal{
    {"tier", "gain_from_recent_low_pct", "hod", "hod_breaks", "signals", "rsi", "message"},
    0b1011111,
    "struct variant AlertDetails::TopReversal with 7 elements",
    set_top_reversal};

Status set_bottom_reversal(BottomReversal& d, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(d.tier, v, read_string);
    case 1: return set(d.decline_from_recent_high_pct, v, read_f64);
    case 2: return set(d.lod, v, read_f64);
    case 3: return set(d.lod_breaks, v, read_u64);
    case 4: return set(d.signals, v, read_string_list);
    case 5: return set_optional(d.rsi, v, read_f64);
    default: return set(d.message, v, read_string);
  }
}
constexpr AlternativeLayout<BottomReversal, 7> kBottomReversal{
    {"tier", "decline_from_recent_high_pct", "lod", "lod_breaks", "signals", "rsi", "message"},
    0b1011111,
    "struct variant AlertDetails::BottomReversal with 7 elements",
    set_bottom_reversal};

template <class T>
Status set_squeeze(T& d, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(d.apex_bars, v, read_u32);
    case 1: return set(d.apex_price, v, read_f64);
    case 2: return set(d.high_slope, v, read_f64);
    case 3: return set(d.low_slope, v, read_f64);
    case 4: return set(d.spread_pct, v, read_f64);
    case 5: return set(d.vwap, v, read_f64);
    case 6: return set(d.apex_vs_vwap_pct, v, read_f64);
    case 7: return set(d.candles_analyzed, v, read_u64);
    case 8: return set(d.shape, v, read_string);
    case 9: return set(d.message, v, read_string);
    default: return set_optional(d.bar_timestamp, v, read_instant);
  }
}
constexpr std::array<std::string_view, 11> kSqueezeNames = {
    "apex_bars", "apex_price", "high_slope", "low_slope", "spread_pct", "vwap",
    "apex_vs_vwap_pct", "candles_analyzed", "shape", "message", "bar_timestamp"};
constexpr AlternativeLayout<Squeeze, 11> kSqueeze{
    kSqueezeNames, 0b01111111111, "struct variant AlertDetails::Squeeze with 11 elements",
    set_squeeze<Squeeze>};
constexpr AlternativeLayout<MicroSqueeze, 11> kMicroSqueeze{
    kSqueezeNames, 0b01111111111, "struct variant AlertDetails::MicroSqueeze with 11 elements",
    set_squeeze<MicroSqueeze>};

// `fields` is the details object (its "type" member is not among the names, so it is skipped)
// or the elements of the array form after the tag.
template <class T, std::size_t N>
Result<AlertDetails> decode_alternative(const AlternativeLayout<T, N>& layout, const Value& details) {
  T out{};
  auto on_field = [&](std::size_t i, const Value& v) { return layout.set_field(out, i, v); };
  if (details.is_object()) {
    auto seen = visit_members(details.members, layout.fields, on_field);
    if (!seen) return tl::unexpected(std::move(seen.error()));
    if (auto s = check_required(*seen, layout.required, layout.fields); !s) {
      return tl::unexpected(std::move(s.error()));
    }
  } else {
    std::span<const Value> rest{details.items.data() + 1, details.items.size() - 1};
    if (auto s = visit_elements(rest, N, layout.expecting,
                                fmt::format("{} elements in sequence", N), on_field);
        !s) {
      return tl::unexpected(std::move(s.error()));
    }
  }
  return AlertDetails{std::move(out)};
}

Result<AlertDetails> read_details(const Value& v) {
  const Value* tag = nullptr;
  if (v.is_object()) {
    for (const json::Member& m : v.members) {
      if (m.name != "type") continue;
      if (tag != nullptr) return duplicate_field("type");
      tag = &m.value;
    }
    if (tag == nullptr) return missing_field("type");
  } else if (v.is_array()) {
    if (v.items.empty()) return missing_field("type");
    tag = &v.items.front();
  } else {
    return invalid_type(v, "internally tagged enum AlertDetails");
  }
  if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
  auto kind = alert_type_from_string(tag->text);
  if (!kind) return unknown_variant(tag->text, spellings::kAlertType);
  switch (*kind) {
    case AlertType::HodBreak: return decode_alternative(kHodBreak, v);
    case AlertType::LodBreak: return decode_alternative(kLodBreak, v);
    case AlertType::VolumeAcceleration: return decode_alternative(kVolumeAcceleration, v);
    case AlertType::TopReversal: return decode_alternative(kTopReversal, v);
    case AlertType::BottomReversal: return decode_alternative(kBottomReversal, v);
    case AlertType::Squeeze: return decode_alternative(kSqueeze, v);
    case AlertType::MicroSqueeze: return decode_alternative(kMicroSqueeze, v);
  }
  return unknown_variant(tag->text, spellings::kAlertType);
}

// ---- the three levels ----------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kEvaluatedNames = {
    "recommendation", "confidence_score", "total_points", "historical_win_rate",
    "sample_size",    "reasoning",        "evaluation_latency_us"};
constexpr SeenSet kEvaluatedRequired = 0b1100011;

Status set_evaluated(EvaluatedAlert& e, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(e.recommendation, v, read_trade_recommendation);
    case 1: return set(e.confidence_score, v, read_f64);
    case 2: return set(e.total_points, v, read_i32);
    case 3: return set_optional(e.historical_win_rate, v, read_f64);
    case 4: return set_optional(e.sample_size, v, read_i32);
    case 5: return set(e.reasoning, v, read_string_list);
    default: return set(e.evaluation_latency_us, v, read_u64);
  }
}

constexpr std::array<std::string_view, 26> kEnrichedNames = {
    "quality_tier",     "company_name",       "industry",
    "sector",           "avg_volume",         "gap_percent",
    "previous_close",   "session_open",       "short_percent",
    "market_cap",       "country",            "float_shares",
    "true_hod",         "watchlist_source",   "reverse_split_date",
    "is_etf",           "shortable_indicator", "shortable_shares",
    "dollar_volume",    "has_breaking_news",  "breaking_news_keywords",
    "news_sentiment",   "latest_news_ts",     "news_headline",
    "is_contract_news", "subscription_type"};
constexpr SeenSet kEnrichedRequired = 0b1;

Status set_enriched(EnrichedAlert& e, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(e.quality_tier, v, read_quality_tier);
    case 1: return set_optional(e.company_name, v, read_string);
    case 2: return set_optional(e.industry, v, read_string);
    case 3: return set_optional(e.sector, v, read_string);
    case 4: return set_optional(e.avg_volume, v, read_u64);
    case 5: return set_optional(e.gap_percent, v, read_f64);
    case 6: return set_optional(e.previous_close, v, read_f64);
    case 7: return set_optional(e.session_open, v, read_f64);
    case 8: return set_optional(e.short_percent, v, read_f64);
    case 9: return set_optional(e.market_cap, v, read_f64);
    case 10: return set_optional(e.country, v, read_string);
    case 11: return set_optional(e.float_shares, v, read_u64);
    case 12: return set_optional(e.true_hod, v, read_f64);
    case 13: return set_optional(e.watchlist_source, v, read_string);
    case 14: return set_optional(e.reverse_split_date, v, read_instant);
    case 15: return set_optional(e.is_etf, v, read_bool);
    case 16: return set_optional(e.shortable_indicator, v, read_f64);
    case 17: return set_optional(e.shortable_shares, v, read_u64);
    case 18: return set_optional(e.dollar_volume, v, read_f64);
    case 19: return set_optional(e.has_breaking_news, v, read_bool);
    case 20: return set_optional(e.breaking_news_keywords, v, read_string_list);
    case 21: return set_optional(e.news_sentiment, v, read_f32);
    case 22: return set_optional(e.latest_news_ts, v, read_instant);
    case 23: return set_optional(e.news_headline, v, read_string);
    case 24: return set_optional(e.is_contract_news, v, read_bool);
    default: return set_optional(e.subscription_type, v, read_string);
  }
}

constexpr std::array<std::string_view, 9> kAlertNames = {
    "symbol", "timestamp", "alert_type", "price",      "volume",
    "volume_ratio", "session", "details", "data_source"};
constexpr SeenSet kAlertRequired = 0b011111111;

Status set_alert(Alert& a, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(a.symbol, v, read_string);
    case 1: return set(a.timestamp, v, read_instant);
    case 2: return set(a.alert_type, v, read_alert_type);
    case 3: return set(a.price, v, read_f64);
    case 4: return set(a.volume, v, read_i64);
    case 5: return set(a.volume_ratio, v, read_f64);
    case 6: return set(a.session, v, read_trading_session);
    case 7: return set(a.details, v, read_details);
    default: return set_optional(a.data_source, v, read_string);
  }
}

// All three levels' names in one table, so that each member is looked up once: indexes below
// kEnrichedBase belong to EvaluatedAlert, then EnrichedAlert's, then Alert's.
constexpr std::size_t kEnrichedBase = kEvaluatedNames.size();
constexpr std::size_t kAlertBase = kEnrichedBase + kEnrichedNames.size();
constexpr auto kAllNames = [] {
  std::array<std::string_view, kAlertBase + kAlertNames.size()> all{};
  std::size_t i = 0;
  for (auto n : kEvaluatedNames) all[i++] = n;
  for (auto n : kEnrichedNames) all[i++] = n;
  for (auto n : kAlertNames) all[i++] = n;
  return all;
}();
constexpr FieldNames kAllFields{kAllNames};

// One level's own members in document order. Recording stops after the first repeated name:
// decoding that level ends there at the latest.
struct LevelMembers {
  struct Entry {
    std::size_t index;
    const Value* value;
  };
  std::array<Entry, kEnrichedNames.size() + 1> entries;  // only [0, count) is read
  std::size_t count = 0;
  SeenSet seen = 0;
  bool repeated = false;

  void add(std::size_t index, const Value& value) {
    if (repeated) return;
    entries[count++] = Entry{index, &value};
    if ((seen & field_bit(index)) != 0) repeated = true;
    seen |= field_bit(index);
  }
};

template <class T, std::size_t N>
Status decode_level(const LevelMembers& level, const std::array<std::string_view, N>& names,
                    SeenSet required, T& out,
                    Status (*setter)(T&, std::size_t, const Value&)) {
  SeenSet seen = 0;
  for (std::size_t i = 0; i < level.count; ++i) {
    const auto& e = level.entries[i];
    if ((seen & field_bit(e.index)) != 0) return duplicate_field(names[e.index]);
    seen |= field_bit(e.index);
    if (auto s = setter(out, e.index, *e.value); !s) return s;
  }
  return check_required(seen, required, std::span<const std::string_view>{names});
}

Result<EvaluatedAlert> decode_evaluated(const Value& root) {
  if (!root.is_object()) return invalid_type(root, "struct EvaluatedAlert");
  // Each level decodes its own members in document order; EvaluatedAlert's faults come first,
  // then EnrichedAlert's, then Alert's. Members no level claims are ignored.
  LevelMembers evaluated;
  LevelMembers enriched;
  LevelMembers alert;
  for (const json::Member& m : root.members) {
    const int found = kAllFields.find(m.name);
    if (found < 0) continue;
    const auto g = static_cast<std::size_t>(found);
    if (g < kEnrichedBase) {
      evaluated.add(g, m.value);
    } else if (g < kAlertBase) {
      enriched.add(g - kEnrichedBase, m.value);
    } else {
      alert.add(g - kAlertBase, m.value);
    }
  }
  EvaluatedAlert out;
  if (auto s = decode_level(evaluated, kEvaluatedNames, kEvaluatedRequired, out, set_evaluated);
      !s) {
    return tl::unexpected(std::move(s.error()));
  }
  if (auto s = decode_level(enriched, kEnrichedNames, kEnrichedRequired, out.enriched,
                            set_enriched);
      !s) {
    return tl::unexpected(std::move(s.error()));
  }
  if (auto s = decode_level(alert, kAlertNames, kAlertRequired, out.enriched.alert, set_alert);
      !s) {
    return tl::unexpected(std::move(s.error()));
  }
  return out;
}

}  // namespace

tl::expected<EvaluatedAlert, DecodeError> EvaluatedAlert::from_json_bytes(std::string_view text) {
  // One tree per thread, reused from message to message.
  thread_local json::Value root;
  if (auto r = json::parse_into(text, root); !r) return tl::unexpected(std::move(r.error()));
  return decode_evaluated(root);
}

tl::expected<EvaluatedAlert, DecodeError> EvaluatedAlert::from_json_bytes(
    std::span<const std::byte> bytes) {
  return from_json_bytes(
      std::string_view{reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace halvenor
