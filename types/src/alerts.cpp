#include "halvenor_types/alerts.hpp"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "halvenor_types/decode.hpp"
#include "halvenor_types/json_events.hpp"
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

constexpr Fields kHodBreak{
    required<&HodBreak::previous_hod, read_f64>("previous_hod"),
    required<&HodBreak::percent_above_hod, read_f64>("percent_above_hod"),
    required<&HodBreak::break_count, read_u32>("break_count"),
    optional<&HodBreak::bar_timestamp, read_instant>("bar_timestamp"),
    optional<&HodBreak::first_break_ts, read_instant>("first_break_ts"),
    optional<&HodBreak::acceleration_ratio, read_f64>("acceleration_ratio"),
};

constexpr Fields kLodBreak{
    required<&LodBreak::previous_lod, read_f64>("previous_lod"),
    required<&LodBreak::percent_below_lod, read_f64>("percent_below_lod"),
    required<&LodBreak::break_count, read_u32>("break_count"),
    optional<&LodBreak::bar_timestamp, read_instant>("bar_timestamp"),
    optional<&LodBreak::first_break_ts, read_instant>("first_break_ts"),
};

constexpr Fields kVolumeAcceleration{
    required<&VolumeAcceleration::acceleration_ratio, read_f64>("acceleration_ratio"),
    required<&VolumeAcceleration::early_volume_avg, read_i64>("early_volume_avg"),
    required<&VolumeAcceleration::recent_volume_avg, read_i64>("recent_volume_avg"),
    required<&VolumeAcceleration::recent_volume_total, read_i64>("recent_volume_total"),
    required<&VolumeAcceleration::window_seconds, read_u32>("window_seconds"),
    optional<&VolumeAcceleration::price_change_pct, read_f64>("price_change_pct"),
    optional<&VolumeAcceleration::bar_timestamp, read_instant>("bar_timestamp"),
};

constexpr Fields kTopReversal{
    required<&TopReversal::tier, read_string>("tier"),
    required<&TopReversal::gain_from_recent_low_pct, read_f64>("gain_from_recent_low_pct"),
    required<&TopReversal::hod, read_f64>("hod"),
    required<&TopReversal::hod_breaks, read_u64>("hod_breaks"),
    required<&TopReversal::signals, read_string_list>("signals"),
    optional<&TopReversal::rsi, read_f64>("rsi"),
    required<&TopReversal::message, read_string>("message"),
};

constexpr Fields kBottomReversal{
    required<&BottomReversal::tier, read_string>("tier"),
    required<&BottomReversal::decline_from_recent_high_pct, read_f64>(
        "decline_from_recent_high_pct"),
    required<&BottomReversal::lod, read_f64>("lod"),
    required<&BottomReversal::lod_breaks, read_u64>("lod_breaks"),
    required<&BottomReversal::signals, read_string_list>("signals"),
    optional<&BottomReversal::rsi, read_f64>("rsi"),
    required<&BottomReversal::message, read_string>("message"),
};

// Squeeze and MicroSqueeze share these fields.
constexpr Fields kSqueeze{
    required<&SqueezeFields::apex_bars, read_u32>("apex_bars"),
    required<&SqueezeFields::apex_price, read_f64>("apex_price"),
    required<&SqueezeFields::high_slope, read_f64>("high_slope"),
    required<&SqueezeFields::low_slope, read_f64>("low_slope"),
    required<&SqueezeFields::spread_pct, read_f64>("spread_pct"),
    required<&SqueezeFields::vwap, read_f64>("vwap"),
    required<&SqueezeFields::apex_vs_vwap_pct, read_f64>("apex_vs_vwap_pct"),
    required<&SqueezeFields::candles_analyzed, read_u64>("candles_analyzed"),
    required<&SqueezeFields::shape, read_string>("shape"),
    required<&SqueezeFields::message, read_string>("message"),
    optional<&SqueezeFields::bar_timestamp, read_instant>("bar_timestamp"),
};

// `details` is the details object (its "type" member is not a field, so it is skipped) or the
// array form, whose elements after the tag are the fields. `expecting` names the alternative's
// sequence form: "struct variant AlertDetails::HodBreak with 6 elements".
template <class T, class... F>
Result<AlertDetails> decode_alternative(const Fields<F...>& fields, std::string_view expecting,
                                        const Value& details) {
  T out{};
  if (details.is_object()) {
    if (auto s = read_members(details, fields, out); !s) {
      return tl::unexpected(std::move(s.error()));
    }
  } else {
    std::span<const Value> rest{details.items.data() + 1, details.items.size() - 1};
    if (auto s = read_elements(rest, fields, expecting,
                               fmt::format("{} elements in sequence", fields.size), out);
        !s) {
      return tl::unexpected(std::move(s.error()));
    }
  }
  return AlertDetails{std::move(out)};
}

// Calls visit.template operator()<T>(fields, expecting) for the alternative `kind` names: its
// type, its field table and the name of its sequence form.
template <class Visit>
decltype(auto) with_alternative(AlertType kind, Visit&& visit) {
  switch (kind) {
    case AlertType::HodBreak:
      return visit.template operator()<HodBreak>(
          kHodBreak, "struct variant AlertDetails::HodBreak with 6 elements");
    case AlertType::LodBreak:
      return visit.template operator()<LodBreak>(
          kLodBreak, "struct variant AlertDetails::LodBreak with 5 elements");
    case AlertType::VolumeAcceleration:
      return visit.template operator()<VolumeAcceleration>(
          kVolumeAcceleration, "struct variant AlertDetails::VolumeAcceleration with 7 elements");
    case AlertType::TopReversal:
      return visit.template operator()<TopReversal>(
          kTopReversal, "struct variant AlertDetails::TopReversal with 7 elements");
    case AlertType::BottomReversal:
      return visit.template operator()<BottomReversal>(
          kBottomReversal, "struct variant AlertDetails::BottomReversal with 7 elements");
    case AlertType::Squeeze:
      return visit.template operator()<Squeeze>(
          kSqueeze, "struct variant AlertDetails::Squeeze with 11 elements");
    case AlertType::MicroSqueeze:
      break;
  }
  // The last alternative (`kind` is always one of them: it comes from the spellings).
  return visit.template operator()<MicroSqueeze>(
      kSqueeze, "struct variant AlertDetails::MicroSqueeze with 11 elements");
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
  return with_alternative(*kind, [&v]<class T>(const auto& fields, std::string_view expecting) {
    return decode_alternative<T>(fields, expecting, v);
  });
}

// ---- the three levels ----------------------------------------------------------------------

constexpr Fields kEvaluated{
    required<&EvaluatedAlert::recommendation, read_trade_recommendation>("recommendation"),
    required<&EvaluatedAlert::confidence_score, read_f64>("confidence_score"),
    defaulted<&EvaluatedAlert::total_points, read_i32>("total_points"),
    optional<&EvaluatedAlert::historical_win_rate, read_f64>("historical_win_rate"),
    optional<&EvaluatedAlert::sample_size, read_i32>("sample_size"),
    required<&EvaluatedAlert::reasoning, read_string_list>("reasoning"),
    required<&EvaluatedAlert::evaluation_latency_us, read_u64>("evaluation_latency_us"),
};

constexpr Fields kEnriched{
    required<&EnrichedAlert::quality_tier, read_quality_tier>("quality_tier"),
    optional<&EnrichedAlert::company_name, read_string>("company_name"),
    optional<&EnrichedAlert::industry, read_string>("industry"),
    optional<&EnrichedAlert::sector, read_string>("sector"),
    optional<&EnrichedAlert::avg_volume, read_u64>("avg_volume"),
    optional<&EnrichedAlert::gap_percent, read_f64>("gap_percent"),
    optional<&EnrichedAlert::previous_close, read_f64>("previous_close"),
    optional<&EnrichedAlert::session_open, read_f64>("session_open"),
    optional<&EnrichedAlert::short_percent, read_f64>("short_percent"),
    optional<&EnrichedAlert::market_cap, read_f64>("market_cap"),
    optional<&EnrichedAlert::country, read_string>("country"),
    optional<&EnrichedAlert::float_shares, read_u64>("float_shares"),
    optional<&EnrichedAlert::true_hod, read_f64>("true_hod"),
    optional<&EnrichedAlert::watchlist_source, read_string>("watchlist_source"),
    optional<&EnrichedAlert::reverse_split_date, read_instant>("reverse_split_date"),
    optional<&EnrichedAlert::is_etf, read_bool>("is_etf"),
    optional<&EnrichedAlert::shortable_indicator, read_f64>("shortable_indicator"),
    optional<&EnrichedAlert::shortable_shares, read_u64>("shortable_shares"),
    optional<&EnrichedAlert::dollar_volume, read_f64>("dollar_volume"),
    optional<&EnrichedAlert::has_breaking_news, read_bool>("has_breaking_news"),
    optional<&EnrichedAlert::breaking_news_keywords, read_string_list>("breaking_news_keywords"),
    optional<&EnrichedAlert::news_sentiment, read_f32>("news_sentiment"),
    optional<&EnrichedAlert::latest_news_ts, read_instant>("latest_news_ts"),
    optional<&EnrichedAlert::news_headline, read_string>("news_headline"),
    optional<&EnrichedAlert::is_contract_news, read_bool>("is_contract_news"),
    optional<&EnrichedAlert::subscription_type, read_string>("subscription_type"),
};

constexpr Fields kAlert{
    required<&Alert::symbol, read_string>("symbol"),
    required<&Alert::timestamp, read_instant>("timestamp"),
    required<&Alert::alert_type, read_alert_type>("alert_type"),
    required<&Alert::price, read_f64>("price"),
    required<&Alert::volume, read_i64>("volume"),
    required<&Alert::volume_ratio, read_f64>("volume_ratio"),
    required<&Alert::session, read_trading_session>("session"),
    required<&Alert::details, read_details>("details"),
    optional<&Alert::data_source, read_string>("data_source"),
};

// All three levels' names in one index, so that each member is looked up once: indexes below
// kEnrichedBase belong to EvaluatedAlert, then EnrichedAlert's, then Alert's.
constexpr std::size_t kEnrichedBase = kEvaluated.size;
constexpr std::size_t kAlertBase = kEnrichedBase + kEnriched.size;
constexpr auto kAllNames = [] {
  std::array<std::string_view, kAlertBase + kAlert.size> all{};
  std::size_t i = 0;
  for (const FieldNames* level : {&kEvaluated.names(), &kEnriched.names(), &kAlert.names()}) {
    for (std::size_t j = 0; j < level->size(); ++j) all[i++] = (*level)[j];
  }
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
  std::array<Entry, kEnriched.size + 1> entries;  // only [0, count) is read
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

template <class T, class... F>
Status decode_level(const LevelMembers& level, const Fields<F...>& fields, T& out) {
  SeenSet seen = 0;
  for (std::size_t i = 0; i < level.count; ++i) {
    const auto& e = level.entries[i];
    if ((seen & field_bit(e.index)) != 0) return duplicate_field(fields.names()[e.index]);
    seen |= field_bit(e.index);
    if (auto s = fields.assign(out, e.index, *e.value); !s) return s;
  }
  return check_required(seen, fields.required, fields.names());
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
  if (auto s = decode_level(evaluated, kEvaluated, out); !s) {
    return tl::unexpected(std::move(s.error()));
  }
  if (auto s = decode_level(enriched, kEnriched, out.enriched); !s) {
    return tl::unexpected(std::move(s.error()));
  }
  if (auto s = decode_level(alert, kAlert, out.enriched.alert); !s) {
    return tl::unexpected(std::move(s.error()));
  }
  return out;
}

// ---- straight from the parser's events -----------------------------------------------------

template <class T, class... F>
const EventTable& table_of(const Fields<F...>& fields) {
  static const EventTable table = fields.template events<T>();
  return table;
}

// The alternative of `details` that `type` names, emplaced, and the table it is read by.
std::pair<void*, const EventTable*> emplace_alternative(AlertDetails& details, AlertType type) {
  return with_alternative(type, [&details]<class T>(const auto& fields, std::string_view) {
    return std::pair<void*, const EventTable*>{&details.template emplace<T>(), &table_of<T>(fields)};
  });
}

constexpr std::size_t kDetailsField = 7;
static_assert(kAlert.names()[kDetailsField] == "details");

// Reads an evaluated alert in its object form from the parser's events, each level's members
// through that level's table and the details object through its alternative's. It gives up (an
// event returns false) on anything it cannot take exactly as decode_evaluated would: a fault of
// any kind, a repeated member, details in another form than an object whose first member is its
// "type". The caller then decodes the text the tree way, for the error.
class EvaluatedEvents {
 public:
  void start(EvaluatedAlert& out) {
    levels_[0].start(table_of<EvaluatedAlert>(kEvaluated), &out);
    levels_[1].start(table_of<EnrichedAlert>(kEnriched), &out.enriched);
    levels_[2].start(table_of<Alert>(kAlert), &out.enriched.alert);
    details_out_ = &out.enriched.alert.details;
    at_ = At::Start;
    level_ = nullptr;
    next_ = 0;
    skip_ = 0;
    depth_ = 0;
  }
  bool done() const noexcept { return at_ == At::End; }

  bool begin_object() {
    switch (at_) {
      case At::Start:
        at_ = At::Members;
        return true;
      case At::Members:
        if (level_ != &levels_[2] || !levels_[2].awaits(kDetailsField)) return false;
        at_ = At::DetailsTag;
        return true;
      case At::Details:
        ++depth_;
        return details_.begin_object();
      case At::Skip:
        ++skip_;
        return true;
      default:
        return false;
    }
  }
  bool end_object() {
    switch (at_) {
      case At::Members:
        if (!levels_[0].complete() || !levels_[1].complete() || !levels_[2].complete()) {
          return false;
        }
        at_ = At::End;
        return true;
      case At::Details:
        switch (details_.end_object()) {
          case RecordEvents::End::Inner:
            --depth_;
            return true;
          case RecordEvents::End::Record:
            levels_[2].value_taken();
            at_ = At::Members;
            return true;
          case RecordEvents::End::GiveUp:
            return false;
        }
        return false;
      case At::Skip:
        return end_skipped();
      default:
        return false;
    }
  }
  bool begin_array() {
    switch (at_) {
      case At::Members:
        return level_ != nullptr && level_->begin_array();
      case At::Details:
        ++depth_;
        return details_.begin_array();
      case At::Skip:
        ++skip_;
        return true;
      default:
        return false;
    }
  }
  bool end_array() {
    switch (at_) {
      case At::Members:
        return level_ != nullptr && level_->end_array();
      case At::Details:
        --depth_;
        return details_.end_array();
      case At::Skip:
        return end_skipped();
      default:
        return false;
    }
  }
  bool key(std::string_view name) {
    switch (at_) {
      case At::Members:
        return member(name);
      case At::DetailsTag:
        // The tag first, as the platform writes it; anything else goes the tree way.
        if (name != "type") return false;
        at_ = At::DetailsTagValue;
        return true;
      case At::Details:
        // A second tag is a duplicate field.
        if (depth_ == 0 && name == "type") return false;
        return details_.key(name);
      case At::Skip:
        return skip_ > 0;
      default:
        return false;
    }
  }
  bool string(std::string_view text) {
    switch (at_) {
      case At::Members:
        return level_ != nullptr && level_->string(text);
      case At::DetailsTagValue: {
        AlertType type{};
        if (!take_alert_type(ScalarEvent{json::Kind::String, text, false}, type)) return false;
        auto [alternative, table] = emplace_alternative(*details_out_, type);
        details_.start(*table, alternative);
        at_ = At::Details;
        return true;
      }
      case At::Details:
        return details_.string(text);
      case At::Skip:
        return skipped_scalar();
      default:
        return false;
    }
  }
  bool number(std::string_view raw, const json::NumberValue& value) {
    switch (at_) {
      case At::Members:
        return level_ != nullptr && level_->number(raw, value);
      case At::Details:
        return details_.number(raw, value);
      case At::Skip:
        return skipped_scalar();
      default:
        return false;
    }
  }
  bool boolean(bool value) {
    switch (at_) {
      case At::Members:
        return level_ != nullptr && level_->boolean(value);
      case At::Details:
        return details_.boolean(value);
      case At::Skip:
        return skipped_scalar();
      default:
        return false;
    }
  }
  bool null() {
    switch (at_) {
      case At::Members:
        return level_ != nullptr && level_->null();
      case At::Details:
        return details_.null();
      case At::Skip:
        return skipped_scalar();
      default:
        return false;
    }
  }

 private:
  enum class At { Start, Members, Skip, DetailsTag, DetailsTagValue, Details, End };

  // A member of the root: its level's field, or skipped.
  bool member(std::string_view name) {
    // Members mostly come in the order of the index: the one after the last is tried first.
    const int found = next_ < kAllNames.size() && same_name(kAllNames[next_], name)
                          ? static_cast<int>(next_)
                          : kAllFields.find(name);
    if (found < 0) {
      at_ = At::Skip;
      skip_ = 0;
      return true;
    }
    const auto g = static_cast<std::size_t>(found);
    next_ = g + 1;
    const std::size_t level = g < kEnrichedBase ? 0 : g < kAlertBase ? 1 : 2;
    const std::size_t base = level == 0 ? 0 : level == 1 ? kEnrichedBase : kAlertBase;
    level_ = &levels_[level];
    return level_->field(g - base);
  }
  bool skipped_scalar() noexcept {
    if (skip_ == 0) at_ = At::Members;
    return true;
  }
  bool end_skipped() noexcept {
    if (skip_ == 0) return false;
    if (--skip_ == 0) at_ = At::Members;
    return true;
  }

  std::array<RecordEvents, 3> levels_;  // EvaluatedAlert, EnrichedAlert, Alert
  RecordEvents details_;
  AlertDetails* details_out_ = nullptr;
  RecordEvents* level_ = nullptr;  // the level of the member being read
  At at_ = At::Start;
  std::size_t next_ = 0;
  std::size_t skip_ = 0;
  std::size_t depth_ = 0;  // of the details' own nested values
};

// Reads `text` into `out`, which must be default-constructed; false when the direct reading gave
// up, `out` then partly filled.
bool read_direct(std::string_view text, EvaluatedAlert& out) {
  // One per thread: the scalars it hands to readers keep their capacity.
  thread_local EvaluatedEvents events;
  events.start(out);
  return json::read_events(text, events) && events.done();
}

}  // namespace

std::optional<EvaluatedAlert> evaluated_alert_direct(std::string_view text) {
  std::optional<EvaluatedAlert> out{std::in_place};
  if (!read_direct(text, *out)) out.reset();
  return out;
}

tl::expected<EvaluatedAlert, DecodeError> evaluated_alert_tree(std::string_view text) {
  // One tree per thread, reused from message to message.
  thread_local json::Value root;
  if (auto r = json::parse_into(text, root); !r) return tl::unexpected(std::move(r.error()));
  return decode_evaluated(root);
}

tl::expected<EvaluatedAlert, DecodeError> EvaluatedAlert::from_json_bytes(std::string_view text) {
  // Straight from the parser's events; anything the direct reading is not sure of through the
  // tree, which gives the error texts.
  tl::expected<EvaluatedAlert, DecodeError> result{tl::in_place};
  if (!read_direct(text, *result)) result = evaluated_alert_tree(text);
  return result;
}

tl::expected<EvaluatedAlert, DecodeError> EvaluatedAlert::from_json_bytes(
    std::span<const std::byte> bytes) {
  return from_json_bytes(
      std::string_view{reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace halvenor
