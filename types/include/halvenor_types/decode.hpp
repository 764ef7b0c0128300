// Typed reading of parsed JSON values, with the platform's decode error texts:
//   invalid type: string "x", expected u32
//   invalid value: integer `-1`, expected u64
//   missing field `symbol`            duplicate field `symbol`
//   unknown variant `Squeeze`, expected one of `hod_break`, `lod_break`, ...
//   invalid length 5, expected struct variant AlertDetails::HodBreak with 6 elements
// Every reader treats JSON null as "not this kind"; wrap it in `optional` where null means
// nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "halvenor_types/alerts.hpp"
#include "halvenor_types/core.hpp"
#include "halvenor_types/json.hpp"

namespace halvenor::decode {

template <class T>
using Result = tl::expected<T, DecodeError>;
using Status = tl::expected<void, DecodeError>;

// ---- error texts ---------------------------------------------------------------------------

// What a value is, as error texts name it: null, boolean `true`, integer `5`,
// floating point `1.5`, string "abc", sequence, map.
std::string describe(const json::Value& value);
tl::unexpected<DecodeError> invalid_type(const json::Value& value, std::string_view expected);
tl::unexpected<DecodeError> invalid_value(const json::Value& value, std::string_view expected);
tl::unexpected<DecodeError> missing_field(std::string_view name);
tl::unexpected<DecodeError> duplicate_field(std::string_view name);
tl::unexpected<DecodeError> unknown_variant(std::string_view got,
                                            std::span<const std::string_view> expected);
tl::unexpected<DecodeError> invalid_length(std::size_t length, std::string_view expected);

// ---- scalar readers ------------------------------------------------------------------------

Result<std::string> read_string(const json::Value& value);
Result<bool> read_bool(const json::Value& value);
// Any JSON number, integers included.
Result<double> read_f64(const json::Value& value);
// Any JSON number, rounded from the double.
Result<float> read_f32(const json::Value& value);
// Integers only (no fraction, no exponent), within the kind's range.
Result<std::int32_t> read_i32(const json::Value& value);
Result<std::int64_t> read_i64(const json::Value& value);
Result<std::uint32_t> read_u32(const json::Value& value);
Result<std::uint64_t> read_u64(const json::Value& value);
// An RFC 3339 date-time text with Z or a numeric offset, held in UTC (see parse_rfc3339).
Result<Instant> read_instant(const json::Value& value);
// A JSON string holding exactly one Unicode scalar value.
Result<char32_t> read_char(const json::Value& value);
// A JSON array of strings.
Result<std::vector<std::string>> read_string_list(const json::Value& value);

// Strict RFC 3339 date-time: YYYY-MM-DD, then T, t or a space, hh:mm:ss, an optional fraction
// (digits beyond nanoseconds are ignored) and Z, z or +hh:mm / -hh:mm. The whole text must be
// used, and the instant must fall in the years 0001-9999 in UTC ("0001-01-01T00:00:00+01:00",
// in year 0, is out of range). On failure, the date parser's description ("premature end of
// input", "input is out of range", ...).
tl::expected<Instant, std::string> parse_rfc3339(std::string_view text);

// ---- enumerations --------------------------------------------------------------------------

// A string equal to one of `spellings`, or an object with one member named after a spelling
// whose value is null. Returns the spelling's index.
Result<std::size_t> read_variant_index(const json::Value& value, std::string_view enum_name,
                                       std::span<const std::string_view> spellings);

Result<AlertType> read_alert_type(const json::Value& value);
Result<TradeRecommendation> read_trade_recommendation(const json::Value& value);
Result<QualityTier> read_quality_tier(const json::Value& value);
Result<TradingSession> read_trading_session(const json::Value& value);

// ---- scalars straight from the parser's events ---------------------------------------------

// One scalar as the parser's events give it: its kind, and a string's contents or a number's
// raw text (always a valid JSON number) and its value where the parser's is exact, or a
// boolean's value.
struct ScalarEvent {
  json::Kind kind = json::Kind::Null;
  std::string_view text;
  bool boolean = false;
  json::NumberValue number{};
};

// Each takes a scalar into `out` as the reader of the same name reads the same value; false
// (`out` then unspecified) wherever that reader would refuse it.
bool take_bool(const ScalarEvent& e, bool& out) noexcept;
bool take_f64(const ScalarEvent& e, double& out) noexcept;
bool take_f32(const ScalarEvent& e, float& out) noexcept;
bool take_i32(const ScalarEvent& e, std::int32_t& out) noexcept;
bool take_i64(const ScalarEvent& e, std::int64_t& out) noexcept;
bool take_u32(const ScalarEvent& e, std::uint32_t& out) noexcept;
bool take_u64(const ScalarEvent& e, std::uint64_t& out) noexcept;
bool take_instant(const ScalarEvent& e, Instant& out) noexcept;
bool take_char(const ScalarEvent& e, char32_t& out) noexcept;
// The string forms only; a map form is left to the reader.
bool take_alert_type(const ScalarEvent& e, AlertType& out) noexcept;
bool take_trade_recommendation(const ScalarEvent& e, TradeRecommendation& out) noexcept;
bool take_quality_tier(const ScalarEvent& e, QualityTier& out) noexcept;
bool take_trading_session(const ScalarEvent& e, TradingSession& out) noexcept;

// The taker of a reader (`EventReader<read>::take`), where it has one: a field read by it is
// taken straight from its event, without a json::Value between. Specialise it beside a reader of
// your own; a field whose reader has none is read through a scratch value.
template <auto Read>
struct EventReader {};
#define HV_EVENT_READER(reader, taker)        \
  template <>                                  \
  struct EventReader<&reader> {                \
    static constexpr auto take = &taker;       \
  }
HV_EVENT_READER(read_bool, take_bool);
HV_EVENT_READER(read_f64, take_f64);
HV_EVENT_READER(read_f32, take_f32);
HV_EVENT_READER(read_i32, take_i32);
HV_EVENT_READER(read_i64, take_i64);
HV_EVENT_READER(read_u32, take_u32);
HV_EVENT_READER(read_u64, take_u64);
HV_EVENT_READER(read_instant, take_instant);
HV_EVENT_READER(read_char, take_char);
HV_EVENT_READER(read_alert_type, take_alert_type);
HV_EVENT_READER(read_trade_recommendation, take_trade_recommendation);
HV_EVENT_READER(read_quality_tier, take_quality_tier);
HV_EVENT_READER(read_trading_session, take_trading_session);
#undef HV_EVENT_READER

template <auto Read>
concept HasEventReader = requires { EventReader<Read>::take; };

// ---- optional values and assignment --------------------------------------------------------

template <class T>
using Reader = Result<T> (*)(const json::Value&);

// Null gives nothing; anything else must be read by `read`.
template <class T>
Result<std::optional<T>> read_optional(const json::Value& value, Reader<T> read) {
  if (value.is_null()) return std::optional<T>{};
  auto r = read(value);
  if (!r) return tl::unexpected(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

// Reads `value` into `out`.
template <class T, class R>
Status set(T& out, const json::Value& value, R&& read) {
  auto r = read(value);
  if (!r) return tl::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// Reads `value` into an optional `out`: null gives nothing.
template <class T, class R>
Status set_optional(std::optional<T>& out, const json::Value& value, R&& read) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  auto r = read(value);
  if (!r) return tl::unexpected(std::move(r.error()));
  out.emplace(std::move(*r));
  return {};
}

// ---- records -------------------------------------------------------------------------------

// a == b for the short texts of field names, without a call into the C library: eight bytes
// at a time, the last eight overlapping the ones before (four and four below eight).
[[gnu::always_inline]] constexpr bool same_name(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  if (std::is_constant_evaluated()) return a == b;
  const auto load = [](const char* p) {
    std::uint64_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  };
  const auto load4 = [](const char* p) {
    std::uint32_t v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  };
  const std::size_t n = a.size();
  if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  if (n < 8) {
    return load4(a.data()) == load4(b.data()) &&
           load4(a.data() + n - 4) == load4(b.data() + n - 4);
  }
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (load(a.data() + i) != load(b.data() + i)) return false;
  }
  return load(a.data() + n - 8) == load(b.data() + n - 8);
}

// The field names of one record, in declaration order (at most 64).
class FieldNames {
 public:
  constexpr explicit FieldNames(std::span<const std::string_view> names) noexcept
      : names_(names) {
    slots_.fill(kEmpty);
    for (std::size_t i = 0; i < names.size() && i < 64; ++i) {
      std::size_t slot = hash(names[i]);
      while (slots_[slot] != kEmpty) slot = (slot + 1) % kSlots;
      slots_[slot] = static_cast<std::uint8_t>(i);
    }
  }
  // Index of `name`, or -1.
  constexpr int find(std::string_view name) const noexcept {
    if (name.empty()) return -1;
    for (std::size_t slot = hash(name); slots_[slot] != kEmpty; slot = (slot + 1) % kSlots) {
      if (same_name(names_[slots_[slot]], name)) return slots_[slot];
    }
    return -1;
  }
  constexpr std::string_view operator[](std::size_t i) const noexcept { return names_[i]; }
  constexpr std::size_t size() const noexcept { return names_.size(); }

 private:
  static constexpr std::size_t kSlots = 128;  // at least twice the largest record
  static constexpr std::uint8_t kEmpty = 0xFF;

  static constexpr std::size_t hash(std::string_view n) noexcept {
    if (n.empty()) return 0;
    const auto first = static_cast<unsigned char>(n.front());
    const auto last = static_cast<unsigned char>(n.back());
    const auto middle = static_cast<unsigned char>(n[n.size() / 2]);
    return (n.size() * 131 + first * 31 + last * 7 + middle * 3) % kSlots;
  }

  std::span<const std::string_view> names_;
  std::array<std::uint8_t, kSlots> slots_{};
};

// Bit i set: field i was seen.
using SeenSet = std::uint64_t;
constexpr SeenSet field_bit(std::size_t i) noexcept { return SeenSet{1} << i; }

namespace detail {
inline const json::Member& member_ref(const json::Member& m) noexcept { return m; }
inline const json::Member& member_ref(const json::Member* m) noexcept { return *m; }
}  // namespace detail

// Walks `members` (json::Member or const json::Member*) in order. A member named in `names` is
// handed at once to `on_field(index, value)`, which returns a Status; a name seen a second time
// is a duplicate field. Other members are appended to `rest` when given, else ignored.
// Returns the set of fields seen.
template <class Members, class OnField>
Result<SeenSet> visit_members(const Members& members, const FieldNames& names, OnField&& on_field,
                              std::vector<const json::Member*>* rest = nullptr) {
  SeenSet seen = 0;
  for (const auto& item : members) {
    const json::Member& m = detail::member_ref(item);
    int i = names.find(m.name);
    if (i < 0) {
      if (rest != nullptr) rest->push_back(&m);
      continue;
    }
    const auto index = static_cast<std::size_t>(i);
    if ((seen & field_bit(index)) != 0) return duplicate_field(names[index]);
    seen |= field_bit(index);
    Status s = on_field(index, m.value);
    if (!s) return tl::unexpected(std::move(s.error()));
  }
  return seen;
}

// The first field (in declaration order) of `required` that is not in `seen` is missing.
Status check_required(SeenSet seen, SeenSet required, const FieldNames& names);

// The sequence form of a record: `items` are the fields in declaration order, each handed to
// `on_field(index, value)`. Fewer than `count` is an invalid length with `expecting` ("struct
// NewsContext with 7 elements"); more is an invalid length expecting `too_many`.
template <class OnField>
Status visit_elements(std::span<const json::Value> items, std::size_t count,
                      std::string_view expecting, std::string_view too_many, OnField&& on_field) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= items.size()) return invalid_length(i, expecting);
    Status s = on_field(i, items[i]);
    if (!s) return s;
  }
  if (items.size() > count) return invalid_length(items.size(), too_many);
  return {};
}

// ---- reading from parser events ------------------------------------------------------------

struct Shape;  // decode_events.hpp

// How a field takes its value from the parser's events: a string field or a list of strings
// straight into its member, a nested value (a record, a list of records, a tagged variant) as
// its shape says, anything else through its reader from a scalar value.
enum class EventHook : std::uint8_t { Scalar, String, StringList, Nested };

// One field of a record as the direct reading takes it, with the record's type erased: every
// function is given the record (or, in a flattened record, the part that holds the field).
struct FieldEntry {
  // Takes a scalar into the field (through `scratch` where its reader has no taker); false
  // where the field's reader would refuse it.
  using Take = bool (*)(void* out, const ScalarEvent& e, json::Value& scratch);
  // The (emptied) member of a String, StringList or Nested field.
  using StringSlot = std::string* (*)(void* out);
  using ListSlot = std::vector<std::string>* (*)(void* out);
  using NestedSlot = void* (*)(void* out);
  // Empties an optional field (null).
  using Reset = void (*)(void* out);

  EventHook hook = EventHook::Scalar;
  bool optional = false;
  std::uint8_t part = 0;
  Take take = nullptr;
  StringSlot string_slot = nullptr;
  ListSlot list_slot = nullptr;
  NestedSlot nested_slot = nullptr;
  Reset reset = nullptr;
  const Shape* shape = nullptr;  // of a Nested field
};

// ---- field tables --------------------------------------------------------------------------

// What an absent member means for a field.
enum class Presence : std::uint8_t {
  Required,   // a missing field; null is read like any other value
  Defaulted,  // the member keeps its default; null is read like any other value
  Optional,   // nothing, as null does (the member is a std::optional)
};

namespace detail {
template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using value_type = T;
  using record_type = C;
};
}  // namespace detail

// One field of a record: its name, and in its type the member it fills, the reader of its
// value and what its absence means. Made by `required`, `defaulted` and `optional` below.
template <auto Member, auto Read, Presence P>
struct Field {
  static_assert(detail::is_optional<typename detail::member_traits<decltype(Member)>::value_type> ==
                    (P == Presence::Optional),
                "a field is optional exactly when its member is a std::optional");

  static constexpr Presence presence = P;
  using member_type = typename detail::member_traits<decltype(Member)>::value_type;
  using record_type = typename detail::member_traits<decltype(Member)>::record_type;
  static constexpr EventHook hook = [] {
    if constexpr (std::is_same_v<decltype(Read), Reader<std::string>>) {
      if (Read == &read_string &&
          (std::is_same_v<member_type, std::string> ||
           std::is_same_v<member_type, std::optional<std::string>>)) {
        return EventHook::String;
      }
    } else if constexpr (std::is_same_v<decltype(Read), Reader<std::vector<std::string>>>) {
      if (Read == &read_string_list &&
          (std::is_same_v<member_type, std::vector<std::string>> ||
           std::is_same_v<member_type, std::optional<std::vector<std::string>>>)) {
        return EventHook::StringList;
      }
    }
    return EventHook::Scalar;
  }();
  std::string_view name;
  const Shape* shape = nullptr;  // how a nested value is read from events; none for a scalar

  // The member of a field taken as `Hook`, empty (an optional one engaged); nullptr for a field
  // taken otherwise.
  template <EventHook Hook, class Slot, class T>
  static Slot* emptied_member(T& out) {
    if constexpr (hook != Hook) {
      return nullptr;
    } else if constexpr (P == Presence::Optional) {
      return &(out.*Member).emplace();
    } else {
      (out.*Member).clear();
      return &(out.*Member);
    }
  }
  // The field's FieldEntry functions, for a record `out` of type T.
  template <class T>
  static std::string* string_slot(void* out) {
    return emptied_member<EventHook::String, std::string>(*static_cast<T*>(out));
  }
  template <class T>
  static std::vector<std::string>* list_slot(void* out) {
    return emptied_member<EventHook::StringList, std::vector<std::string>>(*static_cast<T*>(out));
  }
  template <class T>
  static void* nested_slot(void* out) {
    auto& member = static_cast<T*>(out)->*Member;
    if constexpr (P == Presence::Optional) {
      return &member.emplace();
    } else {
      return &member;
    }
  }
  template <class T>
  static void reset(void* out) {
    if constexpr (P == Presence::Optional) (static_cast<T*>(out)->*Member).reset();
  }
  // Straight through the reader's taker, or through `scratch` and the reader.
  template <class T>
  static bool take(void* out, const ScalarEvent& e, json::Value& scratch) {
    auto& member = static_cast<T*>(out)->*Member;
    if constexpr (HasEventReader<Read>) {
      if constexpr (P == Presence::Optional) {
        return EventReader<Read>::take(e, member.emplace());
      } else {
        return EventReader<Read>::take(e, member);
      }
    } else {
      scratch.kind = e.kind;
      scratch.boolean = e.boolean;
      scratch.text.assign(e.text.data(), e.text.size());
      return assign(*static_cast<T*>(out), scratch).has_value();
    }
  }

  // The field's entry, for the record that declares its member.
  constexpr FieldEntry entry() const noexcept {
    using T = record_type;
    FieldEntry e;
    e.hook = shape != nullptr ? EventHook::Nested : hook;
    e.optional = P == Presence::Optional;
    e.take = &take<T>;
    e.string_slot = &string_slot<T>;
    e.list_slot = &list_slot<T>;
    e.nested_slot = &nested_slot<T>;
    e.reset = &reset<T>;
    e.shape = shape;
    return e;
  }

  // Reads `value` into the member of `out` (the record, or a type derived from it).
  template <class T>
  static Status assign(T& out, const json::Value& value) {
    if constexpr (P == Presence::Optional) {
      return set_optional(out.*Member, value, Read);
    } else {
      return set(out.*Member, value, Read);
    }
  }
};

// `required<&Record::member, reader>("name")`; a nested value also names the shape it is read
// from events by: `required<&Record::member, reader>("name", &kShape)`.
template <auto Member, auto Read>
constexpr Field<Member, Read, Presence::Required> required(std::string_view name,
                                                           const Shape* shape = nullptr) noexcept {
  return {name, shape};
}
template <auto Member, auto Read>
constexpr Field<Member, Read, Presence::Defaulted> defaulted(std::string_view name,
                                                             const Shape* shape = nullptr) noexcept {
  return {name, shape};
}
template <auto Member, auto Read>
constexpr Field<Member, Read, Presence::Optional> optional(std::string_view name,
                                                           const Shape* shape = nullptr) noexcept {
  return {name, shape};
}

// A record's fields in declaration order (at most 64), the one description that both its object
// and its sequence form are decoded from. Declare it constexpr; it is neither copied nor moved,
// since its name index refers to its own names.
template <class... F>
class Fields {
 public:
  static constexpr std::size_t size = sizeof...(F);
  static_assert(size > 0 && size <= 64);
  // The record that declares the members (a base of the type decoded, for shared fields).
  using record_type = typename std::tuple_element_t<0, std::tuple<F...>>::record_type;
  static_assert((std::is_same_v<typename F::record_type, record_type> && ...));

  // The fields that must be present, by bit.
  static constexpr SeenSet required = [] {
    SeenSet bits = 0;
    std::size_t i = 0;
    ((bits |= F::presence == Presence::Required ? field_bit(i) : SeenSet{0}, ++i), ...);
    return bits;
  }();

  constexpr explicit Fields(F... fields) noexcept
      : names_{fields.name...}, index_{names_}, entries_{fields.entry()...} {}
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  constexpr const FieldNames& names() const noexcept { return index_; }
  // The fields as the direct reading takes them (see decode_events.hpp).
  constexpr std::span<const FieldEntry> entries() const noexcept { return entries_; }

  // Reads `value` into field `i` of `out`.
  template <class T>
  static Status assign(T& out, std::size_t i, const json::Value& value) {
    using Assign = Status (*)(T&, const json::Value&);
    static constexpr Assign kAssign[] = {&F::template assign<T>...};
    return kAssign[i](out, value);
  }

 private:
  std::array<std::string_view, size> names_;
  FieldNames index_;
  std::array<FieldEntry, size> entries_;
};

// The object form of a record: members are read in document order into `out`; a name seen a
// second time is a duplicate field, other names are ignored. Then the first required field (in
// declaration order) that was absent is missing.
template <class T, class... F>
Status read_members(const json::Value& object, const Fields<F...>& fields, T& out) {
  auto seen =
      visit_members(object.members, fields.names(),
                    [&](std::size_t i, const json::Value& v) { return fields.assign(out, i, v); });
  if (!seen) return tl::unexpected(std::move(seen.error()));
  return check_required(*seen, fields.required, fields.names());
}

// The sequence form of a record: `items` are its fields in declaration order (see
// visit_elements for `expecting` and `too_many`).
template <class T, class... F>
Status read_elements(std::span<const json::Value> items, const Fields<F...>& fields,
                     std::string_view expecting, std::string_view too_many, T& out) {
  return visit_elements(
      items, fields.size, expecting, too_many,
      [&](std::size_t i, const json::Value& v) { return fields.assign(out, i, v); });
}

}  // namespace halvenor::decode
