/*
 * Turns the JSON of one alert into an EvaluatedAlert, which nests an EnrichedAlert, which nests an
 * Alert, although all three levels share one flat JSON object. Field tables list each record's
 * members once, and both ways of reading use them: the direct one fills the record from parser
 * events through shapes, the tree one parses into a json::Value and decodes that. from_json_bytes
 * tries the direct way first and falls back to the tree, which either succeeds or supplies the
 * error text. The details variant is chosen by its type tag, through tables that all follow the
 * numeric order of AlertType.
 */
#include "halvenor_types/alerts.hpp"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "halvenor_types/decode.hpp"
#include "halvenor_types/decode_events.hpp"
#include "spellings.hpp"

namespace halvenor {

// The enumerator's number is the index into the spelling table, with no range check, so the enum
// and the table must keep the same order and length. Reordering one alone would also shift the
// alternatives that the direct reading picks by number.
std::string_view to_string(AlertType type) noexcept {
  return spellings::kAlertType[static_cast<std::size_t>(type)];
}

std::string_view to_string(TradeRecommendation rec) noexcept {
  return spellings::kTradeRecommendation[static_cast<std::size_t>(rec)];
}

// Gives nothing for a text that is not among the spellings; read_details relies on that to report
// an unknown variant.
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

// Entry order matters as well as the names, because the array form is read by position: after the
// tag at element 0, previous_lod is element 1 and first_break_ts element 5. Inserting an entry in
// the middle changes the meaning of existing arrays.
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

// The optional rsi stands before the required message because position counts in the array form:
// rsi is element 6 and message element 7 after the tag. Grouping the optional entries at the end
// would swap the two.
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
  // T is the variant's own alternative, while the table may belong to a base of it: Squeeze and
  // MicroSqueeze are both filled through the SqueezeFields table.
  T out{};
  if (details.is_object()) {
    if (auto s = read_members(details, fields, out); !s) {
      return tl::unexpected(std::move(s.error()));
    }
  } else {
    // Drops the tag. The array has at least one element here, since read_details has already
    // refused an empty one; without that check the size would wrap around. An array of 7 elements
    // for HodBreak leaves 6, one for each of its fields.
    std::span<const Value> rest{details.items.data() + 1, details.items.size() - 1};
    if (auto s = read_elements(rest, fields, expecting,
                               fmt::format("{} elements in sequence", fields.size), out);
        !s) {
      return tl::unexpected(std::move(s.error()));
    }
  }
  // The type of `out` selects the variant's alternative, which is how Squeeze and MicroSqueeze
  // stay apart although their fields are the same.
  return AlertDetails{std::move(out)};
}

// Calls visit.template operator()<T>(fields, expecting) for the alternative `kind` names: its
// type, its field table and the name of its sequence form.
template <class Visit>
decltype(auto) with_alternative(AlertType kind, Visit&& visit) {
  // Every branch must return the same type, as the return type is deduced from all of them. The
  // element counts in the texts are written by hand and must follow the size of the table beside
  // them, for example 6 for kHodBreak.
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
    // Leaves the switch so that the function ends in a return on every path. A new alert type
    // needs its own case above, otherwise it would be decoded as a MicroSqueeze.
    case AlertType::MicroSqueeze:
      break;
  }
  // The last alternative (`kind` is always one of them: it comes from the spellings).
  return visit.template operator()<MicroSqueeze>(
      kSqueeze, "struct variant AlertDetails::MicroSqueeze with 11 elements");
}

// The details read straight from the parser's events: an object whose first member is its
// "type", the alternative's fields after it.
constexpr Shape kHodBreakShape = record_shape(kHodBreak);
constexpr Shape kLodBreakShape = record_shape(kLodBreak);
constexpr Shape kVolumeAccelerationShape = record_shape(kVolumeAcceleration);
constexpr Shape kTopReversalShape = record_shape(kTopReversal);
constexpr Shape kBottomReversalShape = record_shape(kBottomReversal);
constexpr Shape kSqueezeShape = record_shape(kSqueeze);
// Indexed by the alternative's number, so the order must be that of AlertType and of its
// spellings. Entries 5 and 6, Squeeze and MicroSqueeze, share one shape because emplace_details
// hands both over as SqueezeFields.
constexpr const Shape* kAlternativeShapes[] = {
    &kHodBreakShape,      &kLodBreakShape,       &kVolumeAccelerationShape, &kTopReversalShape,
    &kBottomReversalShape, &kSqueezeShape, &kSqueezeShape};
// A name's index here becomes the alternative's number, which selects the entry of
// kAlternativeShapes and is cast back to AlertType in emplace_details.
constexpr FieldNames kAlternativeNames{spellings::kAlertType};

// Puts a fresh alternative in place, discarding whatever the variant held, and passes back the
// address its fields are read into. It takes every alternative, so it returns true throughout.
bool emplace_details(void* out, std::size_t alternative, void** payload) {
  auto& details = *static_cast<AlertDetails*>(out);
  // The pointer is converted to the table's record type before it becomes a void*, because the
  // field entries will treat it as exactly that type. For Squeeze this is the SqueezeFields base,
  // whose address need not equal that of the whole object.
  with_alternative(static_cast<AlertType>(alternative),
                   [&]<class T>(const auto& fields, std::string_view) {
                     using Record = typename std::decay_t<decltype(fields)>::record_type;
                     *payload = static_cast<Record*>(&details.template emplace<T>());
                   });
  return true;
}

// An object whose type member comes later than first is still valid, but this shape does not take
// it; such a message goes through read_details instead, which finds the tag at any position.
constexpr Shape kDetailsShape = tagged_shape(Shape::Kind::Internal, "type", {}, kAlternativeNames,
                                             kAlternativeShapes, &emplace_details);

// Settles the tag completely before any field is decoded, so a missing, repeated or unknown type
// is reported ahead of faults in the fields, wherever the tag stands in the object.
Result<AlertDetails> read_details(const Value& v) {
  const Value* tag = nullptr;
  if (v.is_object()) {
    for (const json::Member& m : v.members) {
      if (m.name != "type") continue;
      // A second type is refused even if it repeats the same value, so the scan has to run through
      // all members rather than stop at the first match.
      if (tag != nullptr) return duplicate_field("type");
      tag = &m.value;
    }
    if (tag == nullptr) return missing_field("type");
  } else if (v.is_array()) {
    // Guards both front() below and the subtraction in decode_alternative, which removes the tag
    // from the element count.
    if (v.items.empty()) return missing_field("type");
    tag = &v.items.front();
  } else {
    return invalid_type(v, "internally tagged enum AlertDetails");
  }
  if (!tag->is_string()) return invalid_type(*tag, "variant identifier");
  auto kind = alert_type_from_string(tag->text);
  if (!kind) return unknown_variant(tag->text, spellings::kAlertType);
  // Capturing `v` by reference is fine because the visitor runs before this function returns.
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

// Only quality_tier must be present. This is the largest of the three level tables, with 26
// entries, and LevelMembers takes its capacity from it.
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

// details carries two readers: read_details for the tree and kDetailsShape for the direct reading.
// They must agree on what they accept, so a change to one needs the matching change to the other.
constexpr Fields kAlert{
    required<&Alert::symbol, read_string>("symbol"),
    required<&Alert::timestamp, read_instant>("timestamp"),
    required<&Alert::alert_type, read_alert_type>("alert_type"),
    required<&Alert::price, read_f64>("price"),
    required<&Alert::volume, read_i64>("volume"),
    required<&Alert::volume_ratio, read_f64>("volume_ratio"),
    required<&Alert::session, read_trading_session>("session"),
    required<&Alert::details, read_details>("details", &kDetailsShape),
    optional<&Alert::data_source, read_string>("data_source"),
};

// All three levels' fields in one index, so that each member is looked up once: indexes below
// base(1) belong to EvaluatedAlert, then EnrichedAlert's, then Alert's.
constexpr FlatFields<kEvaluated.size + kEnriched.size + kAlert.size, 3> kAllFields{
    {[](void* out) -> void* { return out; },
     [](void* out) -> void* { return &static_cast<EvaluatedAlert*>(out)->enriched; },
     [](void* out) -> void* { return &static_cast<EvaluatedAlert*>(out)->enriched.alert; }},
    kEvaluated, kEnriched, kAlert};
// With 7 fields in kEvaluated and 26 in kEnriched, the bases are 7 and 33, and the 42 fields in
// total fit the 64 that FlatFields allows. A name may occur in only one of the three tables, since
// a lookup yields a single index.
constexpr std::size_t kEnrichedBase = kAllFields.base(1);
constexpr std::size_t kAlertBase = kAllFields.base(2);
constexpr Shape kEvaluatedShape = kAllFields.shape();

// One level's own members in document order. Recording stops after the first repeated name:
// decoding that level ends there at the latest.
struct LevelMembers {
  // `index` counts within the level's own table, not in kAllFields. `value` points into the parsed
  // tree, which must outlive the entry.
  struct Entry {
    std::size_t index;
    const Value* value;
  };
  // Room for each field of the largest level once, plus the one repetition that ends recording: 26
  // + 1 = 27. If another level outgrew kEnriched, this size would have to follow it. The array is
  // left uninitialised, hence the limit on what may be read.
  std::array<Entry, kEnriched.size + 1> entries;  // only [0, count) is read
  std::size_t count = 0;
  SeenSet seen = 0;
  bool repeated = false;

  // The repeated member is stored before the flag is set, so that decode_level meets it and can
  // report it. Indexes 1, 0, 1 are all recorded; whatever follows is dropped.
  void add(std::size_t index, const Value& value) {
    if (repeated) return;
    entries[count++] = Entry{index, &value};
    if ((seen & field_bit(index)) != 0) repeated = true;
    seen |= field_bit(index);
  }
};

// Stops at the first fault in document order, leaving `out` partly filled. A bad value ahead of a
// repeated name is therefore reported instead of the repetition, and missing fields are reported
// only when every recorded member decoded.
template <class T, class... F>
Status decode_level(const LevelMembers& level, const Fields<F...>& fields, T& out) {
  // Tracked afresh rather than taken from level.seen, which already holds all recorded members and
  // would make the first one look like a duplicate.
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
  // Unlike the details, the outer record has no array form.
  if (!root.is_object()) return invalid_type(root, "struct EvaluatedAlert");
  // Each level decodes its own members in document order; EvaluatedAlert's faults come first,
  // then EnrichedAlert's, then Alert's. Members no level claims are ignored.
  LevelMembers evaluated;
  LevelMembers enriched;
  LevelMembers alert;
  // One pass sorts the members by level without decoding them, so that the levels can then be
  // decoded in their fixed order even when their members are interleaved in the text.
  for (const json::Member& m : root.members) {
    const int found = kAllFields.names().find(m.name);
    if (found < 0) continue;
    const auto g = static_cast<std::size_t>(found);
    if (g < kEnrichedBase) {
      evaluated.add(g, m.value);
    } else if (g < kAlertBase) {
      // Turns the shared index into the level's own: 10 becomes 3, which is sector in kEnriched.
      // Likewise 40 becomes 7, details, in kAlert.
      enriched.add(g - kEnrichedBase, m.value);
    } else {
      alert.add(g - kAlertBase, m.value);
    }
  }
  EvaluatedAlert out;
  // The order of these three calls decides which fault is reported when several levels have one.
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

// Reads `text` into `out`, which must be default-constructed; false when the direct reading gave
// up, `out` then partly filled.
bool read_direct(std::string_view text, EvaluatedAlert& out) {
  // The type is lost in the conversion to void*, and the part functions of kAllFields cast it back
  // to EvaluatedAlert, so nothing but an EvaluatedAlert may be passed with this shape.
  return decode::read_direct(text, kEvaluatedShape, &out);
}

}  // namespace

// Gives nothing both for faulty text and for a valid form the direct reading leaves to the tree; a
// caller cannot conclude from an empty result that the message is bad.
std::optional<EvaluatedAlert> evaluated_alert_direct(std::string_view text) {
  std::optional<EvaluatedAlert> out{std::in_place};
  if (!read_direct(text, *out)) out.reset();
  return out;
}

tl::expected<EvaluatedAlert, DecodeError> evaluated_alert_tree(std::string_view text) {
  // One tree per thread, reused from message to message.
  thread_local json::Value root;
  // After a failure the tree holds only part of a document, so it is not decoded; the next call on
  // this thread parses over it.
  if (auto r = json::parse_into(text, root); !r) return tl::unexpected(std::move(r.error()));
  // The tree is read as const and stays in place for the next message, so the decoded record must
  // not keep references into it.
  return decode_evaluated(root);
}

tl::expected<EvaluatedAlert, DecodeError> EvaluatedAlert::from_json_bytes(std::string_view text) {
  // Straight from the parser's events; anything the direct reading is not sure of through the
  // tree, which gives the error texts.
  tl::expected<EvaluatedAlert, DecodeError> result{tl::in_place};
  // The assignment replaces the whole result, so nothing the direct reading had filled in before
  // giving up survives. The outcome may still be a success, for instance when type is not the
  // first member of details.
  if (!read_direct(text, *result)) result = evaluated_alert_tree(text);
  return result;
}

tl::expected<EvaluatedAlert, DecodeError> EvaluatedAlert::from_json_bytes(
    std::span<const std::byte> bytes) {
  // Views the same bytes as characters without copying them; they need to stay valid only for the
  // duration of the call.
  return from_json_bytes(
      std::string_view{reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace halvenor
