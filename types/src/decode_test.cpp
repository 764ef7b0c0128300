/*
 * Checks the readers that turn text and JSON values into typed values: timestamps, numbers, single
 * characters and whole records described by field tables. Most tests walk a table of inputs paired
 * with the wanted value or the exact fault text, so changing the wording of an error breaks them
 * as surely as changing a result. Records are parsed into a tree first and then read from it by
 * member name or by position. The number test also sends the same text through the direct reading
 * and holds both results against each other. The tests share no mutable fixture; each case builds
 * its own output unless keeping earlier contents is the point.
 */
#include "halvenor_types/decode.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "halvenor_types/decode_events.hpp"

namespace halvenor::decode {
namespace {

using namespace std::chrono;

// The offset is subtracted to reach UTC: 09:30:05-04:00 and 19:00:05+05:30 both give 13:30:05.
// Fraction digits after the ninth are cut off, so .1234567891234 counts as 123456789ns. The cases
// in 1677 and 2262 lie one nanosecond outside what a signed 64-bit count of nanoseconds from 1970
// can hold.
TEST(Rfc3339, AcceptedForms) {
  const Instant base = sys_days{2024y / May / 1} + 13h + 30min + 5s;
  // Far dates with a nanosecond part use the two-argument Instant, seconds and fraction apart.
  // Adding nanoseconds to a sys_days directly would convert the whole sum to nanoseconds, which
  // overflows 64 bits some 292 years away from 1970.
  const std::pair<const char*, Instant> cases[] = {
      {"2024-05-01T13:30:05Z", base},
      {"2024-05-01T13:30:05z", base},
      {"2024-05-01t13:30:05Z", base},
      {"2024-05-01 13:30:05Z", base},
      {"2024-05-01T09:30:05-04:00", base},
      {"2024-05-01T19:00:05+05:30", base},
      {"2024-05-01T13:30:05+00:00", base},
      {"2024-05-01T13:30:05-00:00", base},
      {"2024-05-01T13:30:05.25Z", base + 250ms},
      {"2024-05-01T09:30:05.250-04:00", base + 250ms},
      {"2024-05-01T13:30:05.123456789Z", base + 123456789ns},
      {"2024-05-01T13:30:05.1234567891234Z", base + 123456789ns},
      {"2024-04-30T23:30:05-14:00", base},
      {"2024-02-29T00:00:00Z", sys_days{2024y / February / 29}},
      {"1969-12-31T23:59:59.5Z", sys_days{1970y / January / 1} - 500ms},
      // Every year 0001-9999, nanoseconds kept, far from the epoch too.
      {"0001-01-01T00:00:00Z", sys_days{year{1} / January / 1}},
      {"0000-12-31T23:00:00-01:00", sys_days{year{1} / January / 1}},
      {"0001-12-31T23:30:00Z", sys_days{year{2} / January / 1} - 30min},
      {"0002-01-01T00:30:00+01:00", sys_days{year{2} / January / 1} - 30min},
      {"0004-02-29T12:00:00Z", sys_days{year{4} / February / 29} + 12h},
      {"1600-01-01T00:00:00Z", sys_days{1600y / January / 1}},
      {"1600-01-01T00:00:00.000000001Z", Instant{sys_days{1600y / January / 1}, 1ns}},
      {"1600-02-29T00:00:00Z", sys_days{1600y / February / 29}},
      {"1677-09-21T00:12:43.145224191Z",
       Instant{sys_days{1677y / September / 21} + 12min + 43s, 145224191ns}},
      {"2262-04-11T23:47:16.854775808Z",
       Instant{sys_days{2262y / April / 11} + 23h + 47min + 16s, 854775808ns}},
      {"2000-12-31T23:30:00-01:00", sys_days{2001y / January / 1} + 30min},
      {"7204-05-01T13:30:05Z", sys_days{7204y / May / 1} + 13h + 30min + 5s},
      {"9999-12-31T00:00:00Z", sys_days{9999y / December / 31}},
      {"9999-12-31T23:59:59.999999999Z",
       Instant{sys_days{9999y / December / 31} + 23h + 59min + 59s, 999999999ns}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_rfc3339(text);
    // Stops the test on a refusal, since the next line dereferences the result.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, want);
  }
}

// Three faults are told apart: text that ends too early, a character that doesn't fit its place,
// and well-formed digits with an impossible value. The range of years is judged after the offset
// is applied: 0001-01-01T00:00:00+01:00 is refused because it falls in year 0000 in UTC, while
// 0000-12-31T23:00:00-01:00 is accepted above. Second 60 is out of range, so leap seconds are
// refused.
TEST(Rfc3339, RejectedForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T13:30:05", "premature end of input"},
      {"2024-05-01T13:30:05.Z", "input contains invalid characters"},
      {"2024-05-01T13:30Z", "input contains invalid characters"},
      {"2024-05-01T13:30:05ZZ", "input contains invalid characters"},
      {"2024-05-01T13:30:05+0000", "input contains invalid characters"},
      {"2024-05-01T13:30:05+00", "premature end of input"},
      {"2024-5-01T13:30:05Z", "input contains invalid characters"},
      {"2024-05-01X13:30:05Z", "input contains invalid characters"},
      {" 2024-05-01T13:30:05Z", "input contains invalid characters"},
      {"2024-05-01T13:30:05Z ", "input contains invalid characters"},
      {"2024-13-01T13:30:05Z", "input is out of range"},
      {"2024-05-45T13:30:05Z", "input is out of range"},
      {"2024-05-01T99:30:05Z", "input is out of range"},
      {"2024-13-45T99:99:99Z", "input is out of range"},
      {"2023-02-29T13:30:05Z", "input is out of range"},
      {"2024-04-31T13:30:05Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T13:60:05Z", "input is out of range"},
      {"2024-05-01T13:30:60Z", "input is out of range"},
      {"2024-05-01T13:30:05+24:00", "input is out of range"},
      {"1700-02-29T00:00:00Z", "input is out of range"},
      {"10000-01-01T00:00:00Z", "input contains invalid characters"},
      // Valid texts whose instant falls outside the years 0001-9999 in UTC.
      {"0000-01-01T00:00:00Z", "input is out of range"},
      {"0000-12-31T23:59:59.999999999Z", "input is out of range"},
      {"0001-01-01T00:00:00+01:00", "input is out of range"},
      {"0001-01-01T00:00:00+00:01", "input is out of range"},
      {"9999-12-31T23:59:59.999999999-00:01", "input is out of range"},
      {"9999-12-31T23:30:00-01:00", "input is out of range"},
      {"", "premature end of input"},
      // The whole date and time there but one character off, at each step.
      {"2024-05-01T13:3x:05Z", "input contains invalid characters"},
      {"2024-05-01T13:30:5Z", "input contains invalid characters"},
      {"2024-05-01T13:30-05Z", "input contains invalid characters"},
      {"2024-05-0xT13:30:05Z", "input contains invalid characters"},
      {"2024/05-01T13:30:05Z", "input contains invalid characters"},
      {"2024-05-01T13:30:0", "premature end of input"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_rfc3339(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
}

// Parsed instants compare by time, whatever their year or the side of the epoch they lie on.
TEST(Rfc3339, InstantsOrderAcrossTheWholeRange) {
  // Must stay strictly ascending, as each entry is compared only with the one before it. Some
  // neighbours differ by a single nanosecond, others lie on either side of 1970.
  const char* ascending[] = {
      "0001-01-01T00:00:00Z",           "0001-01-01T00:00:00.000000001Z",
      "1600-01-01T00:00:00Z",           "1677-09-21T00:12:43.145224191Z",
      "1969-12-31T23:59:59.5Z",         "1970-01-01T00:00:00Z",
      "1970-01-01T00:00:00.000000001Z", "2262-04-11T23:47:16.854775808Z",
      "9999-12-31T23:59:59.999999998Z", "9999-12-31T23:59:59.999999999Z",
  };
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    SCOPED_TRACE(ascending[i]);
    const Instant before = parse_rfc3339(ascending[i - 1]).value();
    const Instant after = parse_rfc3339(ascending[i]).value();
    EXPECT_LT(before, after);
    EXPECT_GT(after, before);
    EXPECT_NE(before, after);
  }
}

// From 13:28:05.9 to 13:30:05.2 is 119.3 seconds, giving 119, and the reverse gives -119 where
// rounding down would give -120. Subtracting the seconds alone would answer 120, so the fractions
// have to be taken into account. The longest span is one nanosecond short of 315537897600 seconds,
// hence the 599 at its end.
TEST(InstantArithmetic, WholeSecondsTruncateTowardZero) {
  struct Case {
    const char* later;
    const char* earlier;
    // The longest span needs more than 32 bits.
    long long seconds;
  };
  const Case cases[] = {
      {"2024-05-01T13:30:05Z", "2024-05-01T13:28:05Z", 120},
      {"2024-05-01T13:30:05.2Z", "2024-05-01T13:28:05.9Z", 119},
      {"2024-05-01T13:28:05.9Z", "2024-05-01T13:30:05.2Z", -119},
      {"2024-05-01T13:30:05.9Z", "2024-05-01T13:30:05.2Z", 0},
      {"1970-01-01T00:00:00.25Z", "1969-12-31T23:59:59.75Z", 0},
      {"9999-12-31T23:59:59.999999999Z", "0001-01-01T00:00:00Z", 315537897599},
      {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", -315537897599},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string{c.later} + " - " + c.earlier);
    const Instant later = parse_rfc3339(c.later).value();
    const Instant earlier = parse_rfc3339(c.earlier).value();
    EXPECT_EQ(later.whole_seconds_since(earlier), seconds{c.seconds});
  }
  // Shifting carries nanoseconds into seconds both ways.
  const Instant t = parse_rfc3339("0001-01-01T00:00:00.75Z").value();
  // 0.75s and 0.5s make 1.25s, so one whole second moves over and 250ms remain.
  EXPECT_EQ(t + 500ms, parse_rfc3339("0001-01-01T00:00:01.25Z").value());
  // 0.75s less 1.5s is -0.75s, held as second -1 plus 250ms: the fraction stays non-negative. The
  // result lies before year 0001, which the parser refuses, so it is checked through its parts and
  // not against a parsed text.
  const Instant before_year_one = t - 1500ms;
  EXPECT_EQ(before_year_one.seconds(), sys_days{year{1} / January / 1} - 1s);
  EXPECT_EQ(before_year_one.subsecond(), 250ms);
}

// Makes a number as the tree holds it, with its digits as written. The reader for each kind
// interprets the text, so range and form are judged there.
json::Value number(const char* text) {
  json::Value v;
  v.kind = json::Kind::Number;
  v.text = text;
  return v;
}

// The wording of a fault depends on how the number would be classed. 9223372036854775808 still
// fits u64 and is reported as an integer out of range for i64; -9223372036854775809 fits no 64-bit
// integer and is reported as floating point. 1e3 is floating point by its form, though its value
// is whole.
TEST(IntegerKinds, RangeAndFractionChecks) {
  EXPECT_EQ(read_u32(number("4294967295")).value(), 4294967295u);
  EXPECT_EQ(read_u32(number("4294967296")).error().description,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_i64(number("-9223372036854775808")).value(), INT64_MIN);
  EXPECT_EQ(read_i64(number("9223372036854775808")).error().description,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_i64(number("-9223372036854775809")).error().description,
            "invalid type: floating point `-9.223372036854776e+18`, expected i64");
  EXPECT_EQ(read_u64(number("1e3")).error().description,
            "invalid type: floating point `1000.0`, expected u64");
  EXPECT_EQ(read_i32(number("-0")).value(), 0);
  EXPECT_EQ(read_f64(number("-12")).value(), -12.0);
  // 16777217 is 2^24 + 1, halfway between two floats; the tie goes to the even one, 16777216.
  EXPECT_EQ(read_f32(number("16777217")).value(), 16777216.0f);
}

// The texts include ties such as 9007199254740993, which is 2^53 + 1, numbers with more digits
// than a double holds, and both ends of the finite range. strtod supplies the reference value.
TEST(Doubles, MatchTheCorrectlyRoundedValue) {
  const char* cases[] = {"0.1", "2.675", "1.005", "12.35", "-0.0", "0", "123456789012345",
                         "1234567890123456", "9007199254740993", "0.000001", "0.0000000000000000000001",
                         "0.00000000000000000000001", "99.995", "1e5", "1.7976931348623157e308",
                         "4.9e-324", "-12.5E-3", "3.141592653589793", "0.30000000000000004"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const double want = std::strtod(text, nullptr);
    const double got = read_f64(number(text)).value();
    // Compares the bits, because == would take -0.0 and 0.0 for equal.
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;
  }
}

// The count is of code points, not bytes: the two bytes C3 A9 are the one character U+00E9, while
// "HB" is refused with its text quoted in the fault.
TEST(Characters, ExactlyOneScalarValue) {
  json::Value v;
  v.kind = json::Kind::String;
  v.text = "H";
  EXPECT_EQ(read_char(v).value(), U'H');
  v.text = "\xC3\xA9";
  EXPECT_EQ(read_char(v).value(), U'\u00e9');
  v.text = "HB";
  EXPECT_EQ(read_char(v).error().description, "invalid value: string \"HB\", expected a character");
  v.text = "";
  EXPECT_FALSE(read_char(v));
}

// A record described by a field table: what each presence means, and which fault is reported
// when there are several.
struct Sample {
  std::uint32_t first{};
  std::string second;
  // Starts non-empty so that a field left alone can be told from one that was cleared or
  // overwritten.
  std::vector<std::string> tags{"kept"};
  std::optional<double> ratio;
  std::int64_t last{};
};

// The order of the entries decides two things: which missing field is reported first, and which
// element of the sequence form goes to which field.
constexpr Fields kSample{
    required<&Sample::first, read_u32>("first"),
    required<&Sample::second, read_string>("second"),
    defaulted<&Sample::tags, read_string_list>("tags"),
    optional<&Sample::ratio, read_f64>("ratio"),
    required<&Sample::last, read_i64>("last"),
};

// The cases pin down the order of the checks. Members are taken in document order, a repeated name
// is refused before its second value is looked at, and missing fields are reported only after the
// members present have been read. So {"last":"x"} reports the bad i64 and not the missing first.
TEST(FieldTables, ObjectForm) {
  struct Case {
    const char* name;
    const char* text;
    const char* fault;  // nullptr: decodes
  };
  const Case cases[] = {
      {"all present", R"({"first":1,"second":"s","tags":["t"],"ratio":0.5,"last":-2})", nullptr},
      {"defaulted and optional absent", R"({"last":-2,"second":"s","first":1})", nullptr},
      {"optional null", R"({"first":1,"second":"s","ratio":null,"last":-2})", nullptr},
      {"unknown members ignored", R"({"x":{},"first":1,"second":"s","last":-2,"y":[]})", nullptr},
      {"defaulted null", R"({"first":1,"second":"s","tags":null,"last":-2})",
       "invalid type: null, expected a sequence"},
      {"required null", R"({"first":1,"second":null,"last":-2})",
       "invalid type: null, expected a string"},
      {"several missing, first by declaration", R"({"second":"s"})", "missing field `first`"},
      {"several missing, later ones", R"({"first":1,"tags":[]})", "missing field `second`"},
      {"faulty value before a missing field", R"({"last":"x"})",
       "invalid type: string \"x\", expected i64"},
      {"first fault in document order", R"({"last":"x","first":-1})",
       "invalid type: string \"x\", expected i64"},
      {"duplicate before its value is read", R"({"first":1,"first":"x"})",
       "duplicate field `first`"},
      {"fault before a later duplicate", R"({"first":"x","second":"s","second":"s"})",
       "invalid type: string \"x\", expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.text);
    // The text has to be valid JSON, so that a fault seen later comes from the field table and not
    // from the parser.
    ASSERT_TRUE(v);
    Sample out;
    auto s = read_members(*v, kSample, out);
    if (c.fault != nullptr) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().description, c.fault);
    } else {
      ASSERT_TRUE(s) << s.error().description;
      EXPECT_EQ(out.first, 1u);
      EXPECT_EQ(out.second, "s");
      EXPECT_EQ(out.last, -2);
    }
  }
}

TEST(FieldTables, PresenceOfEachKind) {
  auto v = json::parse(R"({"first":1,"second":"s","last":-2})");
  ASSERT_TRUE(v);
  Sample out;
  // Set beforehand, since an empty optional would look the same whether the reading had skipped it
  // or reset it.
  out.ratio = 3.0;
  ASSERT_TRUE(read_members(*v, kSample, out));
  EXPECT_EQ(out.tags, std::vector<std::string>{"kept"});  // defaulted: left as it was
  EXPECT_EQ(out.ratio, 3.0);                              // optional and absent: not touched

  v = json::parse(R"({"first":1,"second":"s","tags":["t"],"ratio":null,"last":-2})");
  ASSERT_TRUE(v);
  // Reads into the same record on purpose: the list must replace "kept" instead of adding to it,
  // and null must clear the 3.0 left from before.
  ASSERT_TRUE(read_members(*v, kSample, out));
  EXPECT_EQ(out.tags, std::vector<std::string>{"t"});
  EXPECT_FALSE(out.ratio);  // null: nothing
}

// Here null is allowed for the optional ratio but not for the defaulted tags, as in the object
// form. ["x"] is too short as well as wrong in type, and the type fault wins, so elements are read
// before a shortage is reported.
TEST(FieldTables, SequenceForm) {
  const std::pair<const char*, const char*> cases[] = {
      {R"([1,"s",["t"],null,-2])", nullptr},
      {R"([1,"s",["t"],null])", "invalid length 4, expected struct Sample with 5 elements"},
      {R"([1,"s",["t"],null,-2,0])", "invalid length 6, expected fewer elements in array"},
      {R"([1,"s",null,null,-2])", "invalid type: null, expected a sequence"},
      {R"(["x"])", "invalid type: string \"x\", expected u32"},
  };
  for (const auto& [text, fault] : cases) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    Sample out;
    // The first text completes the fault for too few elements, the second the one for too many.
    auto s = read_elements(v->items, kSample, "struct Sample with 5 elements",
                           "fewer elements in array", out);
    if (fault != nullptr) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().description, fault);
    } else {
      ASSERT_TRUE(s) << s.error().description;
      EXPECT_EQ(out.tags, std::vector<std::string>{"t"});
      EXPECT_EQ(out.last, -2);
    }
  }
}

// One field for each numeric kind, all starting at zero, so every byte compared later is
// initialised even when a reading is refused.
struct Numbers {
  double f64{};
  float f32{};
  std::int64_t i64{};
  std::uint64_t u64{};
  std::uint32_t u32{};
  std::int32_t i32{};
};

// All are defaulted so that a document with a single member is complete, and each kind can be
// tried alone.
constexpr Fields kNumbers{
    defaulted<&Numbers::f64, read_f64>("f64"), defaulted<&Numbers::f32, read_f32>("f32"),
    defaulted<&Numbers::i64, read_i64>("i64"), defaulted<&Numbers::u64, read_u64>("u64"),
    defaulted<&Numbers::u32, read_u32>("u32"), defaulted<&Numbers::i32, read_i32>("i32"),
};

// The events hand a number's value over where the parser's is exact, and its text otherwise:
// every kind of field takes every form of number exactly as the tree reading does, to the bit
// (the sign of zero too), and refuses what it refuses.
TEST(NumbersFromEvents, AgreeWithTheTreeReadingToTheBit) {
  // Besides fractions of many lengths, the list has the largest value of each integer kind with
  // its successor, and the i64 minimum with its predecessor, so every range check is met from both
  // sides.
  const char* texts[] = {
      "0", "-0", "0.0", "-0.0", "12.5", "-12.35", "0.1", "2.675", "99.995", "0.05",
      "123456789012345", "1234567890123456", "9007199254740993", "1234567890123.45",
      "-1234567890123.45", "123456789012345.6", "0.00000000000001", "0.000000000000001",
      "3.141592653589793", "0.30000000000000004", "954.0672790057439", "-9423508637809.785",
      "2147483647", "2147483648", "-2147483649",
      "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "1e3", "1E-3", "-12.5E-3", "65797.8e67", "4.9e-324",
      "1.7976931348623157e308",
  };
  constexpr Shape kNumbersShape = record_shape(kNumbers);
  for (const char* text : texts) {
    // Crosses every text with every field: 4294967296, for instance, must be refused by u32 and
    // i32 in both readings and taken by the other four kinds.
    for (std::size_t field = 0; field < kNumbers.size; ++field) {
      const std::string doc = "{\"" + std::string(kNumbers.names()[field]) + "\":" + text + "}";
      SCOPED_TRACE(doc);
      Numbers tree;
      const auto v = json::parse(doc);
      ASSERT_TRUE(v);
      const bool tree_ok = read_members(*v, kNumbers, tree).has_value();
      Numbers direct;
      const bool direct_ok = read_direct(doc, kNumbersShape, &direct);
      // The verdicts must match, but the values below are compared after a refusal too, so neither
      // reading may leave something in the record that the other doesn't.
      ASSERT_EQ(direct_ok, tree_ok);
      EXPECT_EQ(std::memcmp(&direct.f64, &tree.f64, sizeof tree.f64), 0) << direct.f64;
      EXPECT_EQ(std::memcmp(&direct.f32, &tree.f32, sizeof tree.f32), 0) << direct.f32;
      EXPECT_EQ(direct.i64, tree.i64);
      EXPECT_EQ(direct.u64, tree.u64);
      EXPECT_EQ(direct.u32, tree.u32);
      EXPECT_EQ(direct.i32, tree.i32);
    }
  }
}

// Field names are compared a few bytes at a time, the last bytes overlapping the ones before:
// every length, with a difference at every place, against the plain comparison.
TEST(SameName, AgreesWithPlainComparisonAtEveryLengthAndPlace) {
  // Needs at least 34 characters, because the loop takes n + 1 of them with n up to 33. It must
  // not contain '_', or the replacement below might change nothing.
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t n = 0; n <= 33; ++n) {
    const std::string a = base.substr(0, n);
    SCOPED_TRACE(n);
    // The copy has its own storage, so equality has to come from the contents and not from the
    // address.
    EXPECT_TRUE(same_name(a, std::string(a)));
    // Shares all n characters and differs in length alone; for n = 0 it sets the empty name
    // against "a".
    EXPECT_FALSE(same_name(a, base.substr(0, n + 1)));
    for (std::size_t i = 0; i < n; ++i) {
      std::string b = a;
      b[i] = '_';
      EXPECT_FALSE(same_name(a, b)) << "at " << i;
    }
  }
  // Shows that the comparison also works in constant expressions, with a difference in the last
  // byte only.
  static_assert(same_name("price", "price") && !same_name("price", "pricf"));
}

}  // namespace
}  // namespace halvenor::decode
