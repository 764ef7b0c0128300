#include "halvenor_types/decode.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace halvenor::decode {
namespace {

using namespace std::chrono;

TEST(Rfc3339, AcceptedForms) {
  const Instant base = sys_days{2024y / May / 1} + 13h + 30min + 5s;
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
      // The ends of what an instant holds.
      {"2262-04-11T23:47:16.854775807Z", Instant::max()},
      {"2262-04-12T00:47:16.854775807+01:00", Instant::max()},
      {"1677-09-21T00:12:43.145224192Z", Instant::min()},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_rfc3339(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, want);
  }
}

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
      {"2023-02-29T13:30:05Z", "input is out of range"},
      {"2024-04-31T13:30:05Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T13:60:05Z", "input is out of range"},
      {"2024-05-01T13:30:60Z", "input is out of range"},
      {"2024-05-01T13:30:05+24:00", "input is out of range"},
      // Valid dates that an instant cannot hold.
      {"2262-04-11T23:47:16.854775808Z", "input is out of range"},
      {"2262-04-11T23:47:16.854775807-00:01", "input is out of range"},
      {"1677-09-21T00:12:43.145224191Z", "input is out of range"},
      {"7204-05-01T13:30:05Z", "input is out of range"},
      {"0000-01-01T00:00:00Z", "input is out of range"},
      {"", "premature end of input"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = parse_rfc3339(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
}

json::Value number(const char* text) {
  json::Value v;
  v.kind = json::Kind::Number;
  v.text = text;
  return v;
}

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
  EXPECT_EQ(read_f32(number("16777217")).value(), 16777216.0f);
}

TEST(Doubles, MatchTheCorrectlyRoundedValue) {
  const char* cases[] = {"0.1", "2.675", "1.005", "12.35", "-0.0", "0", "123456789012345",
                         "1234567890123456", "9007199254740993", "0.000001", "0.0000000000000000000001",
                         "0.00000000000000000000001", "99.995", "1e5", "1.7976931348623157e308",
                         "4.9e-324", "-12.5E-3", "3.141592653589793", "0.30000000000000004"};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const double want = std::strtod(text, nullptr);
    const double got = read_f64(number(text)).value();
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " vs " << want;
  }
}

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

}  // namespace
}  // namespace halvenor::decode
