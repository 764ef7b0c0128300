/*
 * Converts single JSON values into numbers, strings, instants and enumerators, by two parallel
 * routes. The read_ functions take a node of the parsed tree and return the value or a worded
 * error; the take_ functions take a parser event and answer with true or false, which spares them
 * building any text. Both rest on the same helpers for integer ranges, doubles and dates and on
 * the same spelling tables, and that is what keeps their results equal. A change to what one route
 * accepts therefore has to be weighed against the other. The error builders and check_required
 * serve the code that puts whole records together.
 */
#include "halvenor_types/decode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

#include "spellings.hpp"

namespace halvenor::decode {
namespace {

// A JSON integer as the reader classifies it: within i64 when negative, within u64 otherwise.
// Integers beyond that are taken as floating point numbers.
struct Integer {
  // Tells which of the two values below counts; the other one stays 0.
  bool negative = false;
  std::uint64_t magnitude_or_value = 0;  // value when !negative
  std::int64_t signed_value = 0;         // value when negative
};

// `text` is a valid JSON number; a fraction or an exponent makes it no integer.
std::optional<Integer> as_integer(std::string_view text) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  Integer out;
  if (p != end && *p == '-') {
    out.negative = true;
    ++p;
  }
  // A lone minus has no digits and must not pass as zero.
  if (p == end) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (; p != end; ++p) {
    // Characters below '0' wrap round to very large unsigned numbers, so the single comparison
    // with 9 catches those on both sides of the digits.
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9) return std::nullopt;  // '.', 'e' or 'E'
    // Tests for overflow before it can happen. With v at 1844674407370955161, a next digit of 5
    // gives exactly the u64 maximum and passes; for 6 the bound drops to 1844674407370955160 and
    // the number is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!out.negative) {
    out.magnitude_or_value = v;
    return out;
  }
  // The magnitude of the smallest i64, 9223372036854775808, is one more than the largest i64, so
  // it is kept unsigned.
  constexpr std::uint64_t kMinMagnitude =
      std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1;
  if (v > kMinMagnitude) return std::nullopt;
  // That one magnitude cannot be cast to a signed value and then negated, because the cast would
  // already be out of range. It is mapped to the minimum directly.
  out.signed_value = v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(v);
  return out;
}

// Powers of ten that a double holds exactly.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Number texts come from the reader, so they are valid JSON numbers. Short decimals such as
// 12.35 take the fast path: digits and power of ten are both exact doubles, so one multiply or
// divide gives the correctly rounded result. Everything else goes to from_chars.
double to_double(std::string_view text) noexcept {
  const char* p = text.data();
  const char* end = p + text.size();
  bool negative = false;
  if (p != end && *p == '-') {
    negative = true;
    ++p;
  }
  // May wrap round on a long number. That does no harm, as more than 15 digits rule out the fast
  // path and the value is then not used.
  std::uint64_t mantissa = 0;
  int digits = 0;
  int scale = 0;
  bool fast = true;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
    // Leading zeros do not count as digits: 0.00125 has a mantissa of 125 and 3 digits, while its
    // scale is still -5.
    if (mantissa != 0) ++digits;
  }
  if (p != end && *p == '.') {
    for (++p; p != end && *p >= '0' && *p <= '9'; ++p) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      if (mantissa != 0) ++digits;
      --scale;
    }
  }
  if (p != end) fast = false;  // an exponent
  // Up to 15 digits stay below 2^53 and are exact as a double. The bound on the scale also keeps
  // the table index below within 0 to 22.
  if (fast && digits <= 15 && scale >= -22) {
    double d = static_cast<double>(mantissa);
    // For 12.35 this is 1235 / 100. The scale is never above zero, so there is nothing to
    // multiply.
    d = scale < 0 ? d / kExactPowers[-scale] : d;
    // The sign is applied last, to the double, so that -0.0 keeps its sign; an integer mantissa
    // could not carry it.
    return negative ? -d : d;
  }
  double d = 0.0;
  // Starts again from the beginning of the text, not from p, since from_chars reads the minus sign
  // itself.
  std::from_chars(text.data(), text.data() + text.size(), d);
  return d;
}

std::string describe_double(double d) {
  std::string s = fmt::format("{}", d);
  // Marks a whole number as floating point, so 1.5e6 is shown as 1500000.0. The letters e, E and n
  // stand for texts that are already unmistakable, such as 1.8446744073709552e+19.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// The integer as a T, when it is within T's range.
template <class T>
std::optional<T> in_range(const Integer& integer) noexcept {
  if (integer.negative) {
    // An unsigned T has no branch for negative input and falls through to the empty result. The
    // test is made at compile time, so no signed value is compared with an unsigned minimum.
    if constexpr (std::is_signed_v<T>) {
      if (integer.signed_value >= std::numeric_limits<T>::min()) {
        return static_cast<T>(integer.signed_value);
      }
    }
  } else if (integer.magnitude_or_value <=
             static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    return static_cast<T>(integer.magnitude_or_value);
  }
  return std::nullopt;
}

// Separates two errors. Text that is no integer, which includes integers beyond u64, is an invalid
// type; an integer outside T is an invalid value. For i32, 1.0 gives the first and 3000000000 the
// second.
template <class T>
Result<T> read_integer(const json::Value& value, std::string_view kind) {
  if (!value.is_number()) return invalid_type(value, kind);
  auto integer = as_integer(value.text);
  if (!integer) return invalid_type(value, kind);
  if (auto v = in_range<T>(*integer)) return *v;
  return invalid_value(value, kind);
}

// A number event as the reader classifies its text, from the parser's value where it has one.
std::optional<Integer> event_integer(const ScalarEvent& e) noexcept {
  using Form = json::NumberValue::Form;
  switch (e.number.form) {
    case Form::Signed:
      // The signed form can also hold numbers that are not negative. Those go into the unsigned
      // slot on the next line, because in_range picks its comparison by the sign flag.
      if (e.number.exact.signed_value < 0) return Integer{true, 0, e.number.exact.signed_value};
      return Integer{false, static_cast<std::uint64_t>(e.number.exact.signed_value), 0};
    case Form::Unsigned:
      return Integer{false, e.number.exact.unsigned_value, 0};
    // A number the parser holds as a decimal is no integer even when its value is whole, in line
    // with as_integer, which refuses a point or an exponent.
    case Form::Decimal:
      return std::nullopt;
    // No converted value is at hand in this form, so the text is read after the switch.
    case Form::Text:
      break;
  }
  return as_integer(e.text);
}

// A number event as to_double reads its text; an integer's double is its correctly rounded
// value, as from_chars gives.
double event_double(const ScalarEvent& e) noexcept {
  using Form = json::NumberValue::Form;
  switch (e.number.form) {
    case Form::Signed:
      return static_cast<double>(e.number.exact.signed_value);
    case Form::Unsigned:
      return static_cast<double>(e.number.exact.unsigned_value);
    case Form::Decimal:
      return e.number.exact.decimal;
    case Form::Text:
      break;
  }
  return to_double(e.text);
}

// Accepts what read_integer accepts by going through the same in_range, but reports failure
// without a reason. On failure out is left as it was.
template <class T>
bool take_integer(const ScalarEvent& e, T& out) noexcept {
  if (e.kind != json::Kind::Number) return false;
  auto integer = event_integer(e);
  if (!integer) return false;
  auto v = in_range<T>(*integer);
  if (!v) return false;
  out = *v;
  return true;
}

// The index of `name` among `spellings`.
std::optional<std::size_t> spelling_index(std::string_view name,
                                          std::span<const std::string_view> spellings) noexcept {
  // The position found is later cast to an enumerator, so the order of the spellings carries
  // meaning.
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (same_name(spellings[i], name)) return i;
  }
  return std::nullopt;
}

// The spellings of each enumeration, indexed for the readers straight from events.
constexpr FieldNames kAlertTypeIndex{spellings::kAlertType};
constexpr FieldNames kTradeRecommendationIndex{spellings::kTradeRecommendation};
constexpr FieldNames kQualityTierIndex{spellings::kQualityTier};
constexpr FieldNames kTradingSessionIndex{spellings::kTradingSession};

// Takes the plain string form alone. The form with a one-member object is no scalar event, so it
// is left to read_variant_index and the tree.
template <class E>
bool take_spelling(const ScalarEvent& e, const FieldNames& spellings, E& out) noexcept {
  if (e.kind != json::Kind::String) return false;
  const int i = spellings.find(e.text);
  if (i < 0) return false;
  out = static_cast<E>(i);
  return true;
}

// Calendar checks and arithmetic for the RFC 3339 reader.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool at_end() const noexcept { return pos >= text.size(); }
  // Does not check for the end, so ask at_end first.
  char peek() const noexcept { return text[pos]; }
};

// Carries the kind of fault as a plain value. It becomes text in the callers that report it, so
// take_instant can fail without building a string.
enum class Fault { TooShort, Invalid, OutOfRange };

std::string fault_text(Fault f) {
  switch (f) {
    case Fault::TooShort:
      return "premature end of input";
    case Fault::Invalid:
      return "input contains invalid characters";
    case Fault::OutOfRange:
      return "input is out of range";
  }
  // Reached by no named fault; it gives the function a result on every path.
  return "input contains invalid characters";
}

// Reads exactly `n` digits.
tl::expected<int, Fault> digits(Cursor& c, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (c.at_end()) return tl::unexpected(Fault::TooShort);
    char ch = c.peek();
    if (ch < '0' || ch > '9') return tl::unexpected(Fault::Invalid);
    v = v * 10 + (ch - '0');
    ++c.pos;
  }
  return v;
}

tl::expected<void, Fault> expect(Cursor& c, char want) {
  if (c.at_end()) return tl::unexpected(Fault::TooShort);
  if (c.peek() != want) return tl::unexpected(Fault::Invalid);
  ++c.pos;
  return {};
}

// Declares var in the surrounding scope, so it cannot be wrapped in a block of its own. It expands
// to several statements and must not be the body of an if without braces.
#define HV_TRY_ASSIGN(var, expr)                         \
  auto var##_r = (expr);                                 \
  if (!var##_r) return tl::unexpected(var##_r.error()); \
  int var = *var##_r
// The loop that runs once makes this a single statement and keeps _r local, so it can be used
// repeatedly in one scope.
#define HV_TRY(expr)                            \
  do {                                          \
    auto _r = (expr);                           \
    if (!_r) return tl::unexpected(_r.error()); \
  } while (0)

// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in seconds since the epoch.
constexpr std::int64_t kFirstSecond =
    std::int64_t{date::sys_days{date::year{1} / 1 / 1}.time_since_epoch().count()} * 86400;
// Midnight of the last day plus 86399 seconds gives 23:59:59, so the bound itself is still a valid
// second.
constexpr std::int64_t kLastSecond =
    std::int64_t{date::sys_days{date::year{9999} / 12 / 31}.time_since_epoch().count()} * 86400 +
    86399;

// The digits at text[at, at + n), or -1 when one of them is not a digit.
inline int fixed_digits(std::string_view text, std::size_t at, std::size_t n) noexcept {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    const unsigned d = static_cast<unsigned char>(text[i]) - unsigned{'0'};
    if (d > 9) return -1;
    v = v * 10 + static_cast<int>(d);
  }
  return v;
}

tl::expected<Instant, Fault> parse_rfc3339_fault(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  // The condition below assigns these as it goes, so when it fails half-way some may be set or
  // hold -1. The other branch either returns a fault or sets all six again.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // "YYYY-MM-DDThh:mm:ss" read in place when it is all there; anything else is read step by
  // step below, which tells what is wrong.
  if (const char sep = text.size() >= 19 ? text[10] : '\0';
      (sep == 'T' || sep == 't' || sep == ' ') && text[4] == '-' && text[7] == '-' &&
      text[13] == ':' && text[16] == ':' && (year = fixed_digits(text, 0, 4)) >= 0 &&
      (month = fixed_digits(text, 5, 2)) >= 0 && (day = fixed_digits(text, 8, 2)) >= 0 &&
      (hour = fixed_digits(text, 11, 2)) >= 0 && (minute = fixed_digits(text, 14, 2)) >= 0 &&
      (second = fixed_digits(text, 17, 2)) >= 0) {
    // The cursor skips the 19 characters already read and stands on the fraction or the zone, the
    // same place the step-by-step branch leads to.
    c.pos = 19;
  } else {
    // Reads strictly from left to right, so the fault is that of the first place that does not
    // fit. For 2024-05-01 the text ends where the separator is due, which gives the premature end.
    HV_TRY_ASSIGN(y, digits(c, 4));
    HV_TRY(expect(c, '-'));
    HV_TRY_ASSIGN(mo, digits(c, 2));
    HV_TRY(expect(c, '-'));
    HV_TRY_ASSIGN(d, digits(c, 2));
    // Three separators are allowed, so expect cannot be used and the end has to be tested by hand
    // before peek.
    if (c.at_end()) return tl::unexpected(Fault::TooShort);
    if (char sep2 = c.peek(); sep2 == 'T' || sep2 == 't' || sep2 == ' ') {
      ++c.pos;
    } else {
      return tl::unexpected(Fault::Invalid);
    }
    HV_TRY_ASSIGN(h, digits(c, 2));
    HV_TRY(expect(c, ':'));
    HV_TRY_ASSIGN(mi, digits(c, 2));
    HV_TRY(expect(c, ':'));
    HV_TRY_ASSIGN(se, digits(c, 2));
    year = y;
    month = mo;
    day = d;
    hour = h;
    minute = mi;
    second = se;
  }
  std::int64_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    ++c.pos;
    int count = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits after the ninth are read past but dropped, so finer fractions are cut off and not
      // rounded.
      if (count < 9) {
        nanos = nanos * 10 + (c.peek() - '0');
        ++count;
      }
      ++c.pos;
    }
    // A point needs at least one digit: text that ends after it is too short, while a zone
    // directly after it is an invalid character.
    if (count == 0) {
      return tl::unexpected(c.at_end() ? Fault::TooShort : Fault::Invalid);
    }
    // Scales shorter fractions up to nanoseconds: .25 gives 25 after two digits, and seven more
    // factors of ten make it 250000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  // The zone is required. A time without one could not be placed in UTC, so 2024-05-01T13:30:05 is
  // refused as too short.
  if (c.at_end()) return tl::unexpected(Fault::TooShort);
  int offset_seconds = 0;
  char zone = c.peek();
  if (zone == 'Z' || zone == 'z') {
    ++c.pos;
  } else if (zone == '+' || zone == '-') {
    ++c.pos;
    HV_TRY_ASSIGN(off_h, digits(c, 2));
    HV_TRY(expect(c, ':'));
    HV_TRY_ASSIGN(off_m, digits(c, 2));
    // Tested before the sign is applied, and it keeps the offset below one day in either
    // direction.
    if (off_h > 23 || off_m > 59) return tl::unexpected(Fault::OutOfRange);
    offset_seconds = (off_h * 60 + off_m) * 60;
    if (zone == '-') offset_seconds = -offset_seconds;
  } else {
    return tl::unexpected(Fault::Invalid);
  }
  // Whatever follows the zone makes the text invalid, even white space.
  if (!c.at_end()) return tl::unexpected(Fault::Invalid);

  // Ranges are judged after the whole text has been read, so a misplaced character is reported
  // ahead of a month of 13. A second of 60 is out of range, so leap seconds are refused.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) {
    return tl::unexpected(Fault::OutOfRange);
  }
  date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                           date::day{static_cast<unsigned>(day)}};
  // Catches days that the month does not have, such as 30 February, or 29 February outside a leap
  // year. It must come before the conversion to days, which needs a real date.
  if (!ymd.ok()) return tl::unexpected(Fault::OutOfRange);
  const date::sys_days days{ymd};
  // Four-digit years and offsets below a day keep these far inside 64 bits.
  const std::int64_t total_seconds = std::int64_t{days.time_since_epoch().count()} * 86400 +
                                     hour * 3600 + minute * 60 + second - offset_seconds;
  // Years 0001-9999 in UTC: an offset may not carry the instant past either end, so that every
  // instant has a four-digit UTC year.
  if (total_seconds < kFirstSecond || total_seconds > kLastSecond) {
    return tl::unexpected(Fault::OutOfRange);
  }
  // The nanoseconds count forward from the whole second even before 1970, so a fraction is not
  // negated for early dates.
  return Instant{sys_seconds{seconds{total_seconds}}, nanoseconds{nanos}};
}

#undef HV_TRY_ASSIGN
#undef HV_TRY

// Decodes one UTF-8 scalar from valid UTF-8; returns the number of bytes used.
std::size_t utf8_decode(std::string_view s, char32_t& out) noexcept {
  // The string must not be empty, as its first byte is read without a test. Both callers check
  // that beforehand.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  // The mask leaves the payload bits of the first byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
  // For the bytes C3 A9 that gives 3, and adding six bits from A9 gives 0xE9.
  char32_t cp = b0 & (0x7F >> len);
  // Stops at the end of a short string. The length returned is then greater than the string, so
  // the callers' comparison with its size fails.
  for (std::size_t i = 1; i < len && i < s.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  }
  out = cp;
  return len;
}

}  // namespace

// ---- error texts ---------------------------------------------------------------------------

std::string describe(const json::Value& value) {
  switch (value.kind) {
    case json::Kind::Null:
      return "null";
    case json::Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case json::Kind::Number:
      // An integer is quoted just as the message wrote it, while other numbers are formatted anew,
      // so 1.5e6 does not appear in its original form.
      if (as_integer(value.text)) return fmt::format("integer `{}`", value.text);
      return fmt::format("floating point `{}`", describe_double(to_double(value.text)));
    case json::Kind::String:
      return fmt::format("string \"{}\"", value.text);
    case json::Kind::Array:
      return "sequence";
    case json::Kind::Object:
      return "map";
  }
  return "value";
}

// Returns the unexpected wrapper rather than a Result, so that readers of any value type can
// return it directly.
tl::unexpected<DecodeError> invalid_type(const json::Value& value, std::string_view expected) {
  return tl::unexpected(
      DecodeError{fmt::format("invalid type: {}, expected {}", describe(value), expected)});
}

// For a value of the right JSON type whose content does not fit; invalid_type is for the wrong
// type.
tl::unexpected<DecodeError> invalid_value(const json::Value& value, std::string_view expected) {
  return tl::unexpected(
      DecodeError{fmt::format("invalid value: {}, expected {}", describe(value), expected)});
}

tl::unexpected<DecodeError> missing_field(std::string_view name) {
  return tl::unexpected(DecodeError{fmt::format("missing field `{}`", name)});
}

tl::unexpected<DecodeError> duplicate_field(std::string_view name) {
  return tl::unexpected(DecodeError{fmt::format("duplicate field `{}`", name)});
}

// The wording depends on the number of spellings: one stands alone, two are joined by or, and from
// three on they are listed with commas after one of.
tl::unexpected<DecodeError> unknown_variant(std::string_view got,
                                            std::span<const std::string_view> expected) {
  std::string text = fmt::format("unknown variant `{}`, ", got);
  switch (expected.size()) {
    case 0:
      text += "there are no variants";
      break;
    case 1:
      text += fmt::format("expected `{}`", expected[0]);
      break;
    case 2:
      text += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
      break;
    default:
      text += "expected one of ";
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", expected[i]);
      }
  }
  return tl::unexpected(DecodeError{std::move(text)});
}

tl::unexpected<DecodeError> invalid_length(std::size_t length, std::string_view expected) {
  return tl::unexpected(
      DecodeError{fmt::format("invalid length {}, expected {}", length, expected)});
}

// ---- scalar readers ------------------------------------------------------------------------

Result<std::string> read_string(const json::Value& value) {
  // The phrase is part of the error text that the tests compare word for word.
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.text;
}

Result<bool> read_bool(const json::Value& value) {
  if (!value.is_bool()) return invalid_type(value, "a boolean");
  return value.boolean;
}

Result<double> read_f64(const json::Value& value) {
  // Integers are numbers too, so 12 is accepted and gives 12.0.
  if (!value.is_number()) return invalid_type(value, "f64");
  return to_double(value.text);
}

Result<float> read_f32(const json::Value& value) {
  if (!value.is_number()) return invalid_type(value, "f32");
  // Rounds to double first and then to single, as take_f32 does. Parsing straight to float in one
  // of them could give a different last bit.
  return static_cast<float>(to_double(value.text));
}

Result<std::int32_t> read_i32(const json::Value& value) {
  return read_integer<std::int32_t>(value, "i32");
}
Result<std::int64_t> read_i64(const json::Value& value) {
  return read_integer<std::int64_t>(value, "i64");
}
Result<std::uint32_t> read_u32(const json::Value& value) {
  return read_integer<std::uint32_t>(value, "u32");
}
Result<std::uint64_t> read_u64(const json::Value& value) {
  return read_integer<std::uint64_t>(value, "u64");
}

// The public form, with the fault already put into words; read_instant and take_instant use the
// inner function themselves.
tl::expected<Instant, std::string> parse_rfc3339(std::string_view text) {
  auto r = parse_rfc3339_fault(text);
  if (!r) return tl::unexpected(fault_text(r.error()));
  return *r;
}

Result<Instant> read_instant(const json::Value& value) {
  if (!value.is_string()) {
    // Numbers are refused as well, although the phrase mentions a unix timestamp; a string is the
    // sole accepted form.
    return invalid_type(value, "a formatted date and time string or a unix timestamp");
  }
  auto r = parse_rfc3339_fault(value.text);
  if (!r) return tl::unexpected(DecodeError{fault_text(r.error())});
  return *r;
}

Result<char32_t> read_char(const json::Value& value) {
  if (value.is_string() && !value.text.empty()) {
    char32_t cp = 0;
    // The one scalar has to use up the whole string, so ab is refused, and so is a letter followed
    // by a separate combining accent.
    if (utf8_decode(value.text, cp) == value.text.size()) return cp;
  }
  // An empty or longer string has the right type and the wrong content, hence the invalid value;
  // anything but a string is an invalid type.
  if (value.is_string()) return invalid_value(value, "a character");
  return invalid_type(value, "a character");
}

Result<std::vector<std::string>> read_string_list(const json::Value& value) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<std::string> out;
  out.reserve(value.items.size());
  for (const json::Value& item : value.items) {
    // The error describes the item and not the list, and the strings gathered so far are given up
    // with it.
    if (!item.is_string()) return invalid_type(item, "a string");
    out.push_back(item.text);
  }
  return out;
}

// ---- scalars straight from the parser's events ---------------------------------------------

bool take_bool(const ScalarEvent& e, bool& out) noexcept {
  if (e.kind != json::Kind::Bool) return false;
  out = e.boolean;
  return true;
}

bool take_f64(const ScalarEvent& e, double& out) noexcept {
  if (e.kind != json::Kind::Number) return false;
  out = event_double(e);
  return true;
}

bool take_f32(const ScalarEvent& e, float& out) noexcept {
  if (e.kind != json::Kind::Number) return false;
  out = static_cast<float>(event_double(e));
  return true;
}

// The type of out selects the range, so these four differ in nothing but their limits.
bool take_i32(const ScalarEvent& e, std::int32_t& out) noexcept { return take_integer(e, out); }
bool take_i64(const ScalarEvent& e, std::int64_t& out) noexcept { return take_integer(e, out); }
bool take_u32(const ScalarEvent& e, std::uint32_t& out) noexcept { return take_integer(e, out); }
bool take_u64(const ScalarEvent& e, std::uint64_t& out) noexcept { return take_integer(e, out); }

bool take_instant(const ScalarEvent& e, Instant& out) noexcept {
  if (e.kind != json::Kind::String) return false;
  auto r = parse_rfc3339_fault(e.text);
  // The reason is dropped here. A caller that needs it has to read the value again through
  // read_instant.
  if (!r) return false;
  out = *r;
  return true;
}

bool take_char(const ScalarEvent& e, char32_t& out) noexcept {
  // On a string that is too long or cut short, out has already been written when this returns
  // false, so it must not be used then.
  return e.kind == json::Kind::String && !e.text.empty() && utf8_decode(e.text, out) == e.text.size();
}

bool take_alert_type(const ScalarEvent& e, AlertType& out) noexcept {
  return take_spelling(e, kAlertTypeIndex, out);
}
bool take_trade_recommendation(const ScalarEvent& e, TradeRecommendation& out) noexcept {
  return take_spelling(e, kTradeRecommendationIndex, out);
}
bool take_quality_tier(const ScalarEvent& e, QualityTier& out) noexcept {
  return take_spelling(e, kQualityTierIndex, out);
}
bool take_trading_session(const ScalarEvent& e, TradingSession& out) noexcept {
  return take_spelling(e, kTradingSessionIndex, out);
}

// ---- enumerations --------------------------------------------------------------------------

Result<std::size_t> read_variant_index(const json::Value& value, std::string_view enum_name,
                                       std::span<const std::string_view> spellings) {
  // Points into the value and copies nothing, so it is valid for as long as the value is.
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.text;
  } else if (value.is_object()) {
    // Settled before front() is called below, which an empty object would not allow.
    if (value.members.size() != 1) {
      return tl::unexpected(DecodeError{"invalid value: map, expected map with a single key"});
    }
    name = &value.members.front().name;
  } else {
    return invalid_type(value, "string or map");
  }
  const auto found = spelling_index(*name, spellings);
  // The name is checked before the member's value, so {"x":1} is reported as an unknown variant
  // and not for its 1.
  if (!found) return unknown_variant(*name, spellings);
  const std::size_t index = *found;
  // These variants carry no data, so null is the one value allowed beside the name.
  if (value.is_object() && !value.members.front().value.is_null()) {
    return invalid_type(value.members.front().value,
                        fmt::format("unit variant {}::{}", enum_name, spellings[index]));
  }
  return index;
}

Result<AlertType> read_alert_type(const json::Value& value) {
  auto i = read_variant_index(value, "AlertType", spellings::kAlertType);
  if (!i) return tl::unexpected(std::move(i.error()));
  // The cast relies on the index having been found in the table and on the table following the
  // order of the enumerators. The same holds for the three readers below.
  return static_cast<AlertType>(*i);
}

Result<TradeRecommendation> read_trade_recommendation(const json::Value& value) {
  auto i = read_variant_index(value, "TradeRecommendation", spellings::kTradeRecommendation);
  if (!i) return tl::unexpected(std::move(i.error()));
  return static_cast<TradeRecommendation>(*i);
}

Result<QualityTier> read_quality_tier(const json::Value& value) {
  auto i = read_variant_index(value, "QualityTier", spellings::kQualityTier);
  if (!i) return tl::unexpected(std::move(i.error()));
  return static_cast<QualityTier>(*i);
}

Result<TradingSession> read_trading_session(const json::Value& value) {
  auto i = read_variant_index(value, "TradingSession", spellings::kTradingSession);
  if (!i) return tl::unexpected(std::move(i.error()));
  return static_cast<TradingSession>(*i);
}

// ---- records -------------------------------------------------------------------------------

Status check_required(SeenSet seen, SeenSet required, const FieldNames& names) {
  // Bit i stands for names[i]. With required 0111 and seen 0101, absent is 0010, and the field at
  // index 1 is reported.
  SeenSet absent = required & ~seen;
  if (absent == 0) return {};
  // Runs upwards, so of several missing fields the one listed first is named, whatever the order
  // of the members in the message. Bits of required beyond the list of names would go unreported,
  // so the two must match.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if ((absent & field_bit(i)) != 0) return missing_field(names[i]);
  }
  return {};
}

}  // namespace halvenor::decode
