/*
 * Checks the number, size and time texts, the conversion of alert records to rows and the reading
 * of rows from JSON. Most tests run a table of cases, with the case named in the trace so that a
 * failure points to its entry. The random tests compare the fast paths of format_fixed and
 * to_local with fmt and localtime_r as references. The process zone is shared state: tests that
 * assert an offset set their own zone first. Record tests start from enriched_with, JSON tests
 * from one text holding just the required members.
 */
#include "alert_monitor_core/formatter.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "halvenor_types/decode.hpp"

namespace alert_monitor {
namespace {

using namespace std::chrono;
using halvenor::AlertType;
using halvenor::EnrichedAlert;
using halvenor::EvaluatedAlert;
using halvenor::Instant;

// 09:30:05 in the summer time of EST5EDT, the same instant as the timestamp in
// kRowRequiredMembers.
const Instant kAlertTime = sys_days{2024y / May / 1} + 13h + 30min + 5s;

// Sets the process's zone for the rest of the test program.
void set_zone(const char* tz) {
  // The 1 replaces a TZ already set. tzset is what makes later localtime_r calls read the new
  // value.
  setenv("TZ", tz, 1);
  tzset();
}

TEST(FormatFixed, NearestWithTiesToEvenOnTheBinaryValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 0.125 and 0.375 are exact in binary, so they are real ties and go to the even digit: 0.12 and
  // 0.38. 2.675 and 1.005 are stored slightly below the decimal and round down without a tie.
  // 99.995 carries into the whole part, and 1e21 is too large for the integer path, so fmt writes
  // it.
  const struct {
    double value;
    int decimals;
    const char* expected;
  } cases[] = {
      {0.125, 2, "0.12"},     {2.675, 2, "2.67"},    {0.375, 2, "0.38"},
      {1.005, 2, "1.00"},     {-0.125, 2, "-0.12"},  {0.045, 2, "0.04"},
      {99.995, 2, "100.00"},  {2.5, 0, "2"},         {3.5, 0, "4"},
      {0.5, 0, "0"},          {1.5, 0, "2"},         {14.5, 0, "14"},
      {12.0, 0, "12"},        {-0.0, 2, "-0.00"},    {1.25, 1, "1.2"},
      {3.2, 1, "3.2"},        {nan, 2, "NaN"},       {-nan, 1, "NaN"},
      {inf, 2, "inf"},        {-inf, 0, "-inf"},     {1e21, 0, "1000000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " with " << c.decimals);
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.expected);
  }
}

// The integer fast path against fmt on the bits of random doubles: every magnitude from
// subnormals to beyond the fast path's range, both signs, and values on exact ties.
TEST(FormatFixed, AgreesWithFmtOnRandomDoubles) {
  // A fixed seed gives the same doubles on each run, so a failure can be repeated.
  std::mt19937_64 rng(20240501);
  // Of each four rounds, one makes ties, one takes raw bits of any magnitude, and two move a
  // random fraction to an exponent near the fast path's range.
  for (int i = 0; i < 200'000; ++i) {
    double value;
    if (i % 4 == 0) {
      // A multiple of a small power of two: exact ties for some decimals.
      value = static_cast<double>(static_cast<std::int64_t>(rng() % 2'000'000) - 1'000'000) /
              static_cast<double>(std::uint64_t{1} << (rng() % 12));
    } else {
      value = std::bit_cast<double>(rng());
      // format_fixed has its own texts for these, such as NaN where fmt writes nan, so they are
      // left out of the comparison.
      if (!std::isfinite(value)) continue;
      if (i % 4 != 1) {
        int exponent = 0;
        // frexp leaves a fraction from 0.5 up to 1, and the new exponent runs from -20 to 59. That
        // puts values on both sides of the 2^39 limit; raw bits alone would seldom land there.
        value = std::ldexp(std::frexp(value, &exponent), static_cast<int>(rng() % 80) - 20);
      }
    }
    // 0 to 4, the decimals the integer path accepts.
    const int decimals = static_cast<int>(rng() % 5);
    // Stops at the first difference. Hexfloat prints the exact binary value, which a rounded
    // decimal would hide.
    ASSERT_EQ(format_fixed(value, decimals), fmt::format("{:.{}f}", value, decimals))
        << std::hexfloat << value << " with " << decimals;
  }
}

TEST(FormatFloat, StepsAndBoundaries) {
  // Thousands have no decimals, so 1'500 and 2'500 are both ties and both give 2K. 999'999 and
  // 999'999'999 show that rounding does not move a count to the next unit. The largest int64 shows
  // that the billions step has no upper end, and -5'000 that negative counts are not shortened.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1'000, "1K"},
      {1'499, "1K"},
      {1'500, "2K"},
      {2'500, "2K"},
      {-5'000, "-5000"},
      {999'999, "1000K"},
      {1'000'000, "1.0M"},
      {12'500'000, "12.5M"},
      {999'999'999, "1000.0M"},
      {1'000'000'000, "1.0B"},
      {2'350'000'000, "2.4B"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036.9B"},
  };
  for (const auto& [n, expected] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(format_float(n), expected);
  }
}

TEST(FormatMarketCap, StepsAndBoundaries) {
  // 999.5 is below the thousands step and rounds to 1000 without a K. Only billions have a
  // decimal, so 12.4 million reads $12M. The sign of a negative value follows the dollar sign, and
  // NaN passes all the steps.
  const std::pair<double, const char*> cases[] = {
      {2.35e9, "$2.4B"},
      {12'400'000.0, "$12M"},
      {750.0, "$750"},
      {999.5, "$1000"},
      {1'000.0, "$1K"},
      {999'999.0, "$1000K"},
      {1e6, "$1M"},
      {1e9, "$1.0B"},
      {-5.0, "$-5"},
      {-2e9, "$-2000000000"},
      {0.4, "$0"},
      {std::numeric_limits<double>::quiet_NaN(), "$NaN"},
  };
  for (const auto& [x, expected] : cases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(format_market_cap(x), expected);
  }
}

TEST(FormatVolume, NoBillionsStep) {
  // 45'500 is a tie between 45 and 46 and goes to the even 46. The entry of 2.5 billion fixes the
  // absence of a B step, the one place where this differs from format_float in units.
  const std::pair<std::int64_t, const char*> cases[] = {
      {999, "999"},        {1'000, "1K"},           {45'500, "46K"},
      {999'999, "1000K"},  {1'500'000, "1.5M"},     {2'500'000'000, "2500.0M"},
      {-7, "-7"},
  };
  for (const auto& [n, expected] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(format_volume(n), expected);
  }
}

TEST(FormatUtcRfc3339, OffsetAndFewestFractionDigits) {
  // Covers each fraction length and the first and last years. The entries before 1970 have
  // negative seconds, where the day has to be rounded down: half a second before the epoch is
  // 23:59:59.500 of the day before.
  const std::pair<Instant, const char*> cases[] = {
      {kAlertTime, "2024-05-01T13:30:05+00:00"},
      {kAlertTime + 250ms, "2024-05-01T13:30:05.250+00:00"},
      {kAlertTime + 1us, "2024-05-01T13:30:05.000001+00:00"},
      {kAlertTime + 120ns, "2024-05-01T13:30:05.000000120+00:00"},
      {Instant{} - 500ms, "1969-12-31T23:59:59.500+00:00"},
      {sys_days{year{1} / January / 1}, "0001-01-01T00:00:00+00:00"},
      {Instant(sys_days{1600y / January / 1}, 1ns), "1600-01-01T00:00:00.000000001+00:00"},
      {Instant(sys_days{1677y / September / 21}, -1ms), "1677-09-20T23:59:59.999+00:00"},
      {sys_days{9999y / December / 31}, "9999-12-31T00:00:00+00:00"},
      {Instant(sys_days{9999y / December / 31} + 86399s, 999'999'999ns),
       "9999-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& [t, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(format_utc_rfc3339(t), expected);
  }
}

// A decoded instant written out and read again is the same instant, to the nanosecond, in
// every year; the text is canonical (UTC, the fewest of 0, 3, 6 or 9 fraction digits).
TEST(FormatUtcRfc3339, RoundTripsEveryYear) {
  // The entries of 1677 and 2262 lie one nanosecond outside what a signed 64-bit count of
  // nanoseconds from 1970 can hold. The second entry is written in year 0 but falls in year 1 once
  // its offset of one minute is taken off. Others cross a day or a year when moved to UTC.
  const std::pair<const char*, const char*> cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"0000-12-31T23:59:59.000000001-00:01", "0001-01-01T00:00:59.000000001+00:00"},
      {"0001-12-31T23:30:00-01:00", "0002-01-01T00:30:00+00:00"},
      {"1600-01-01T00:00:00Z", "1600-01-01T00:00:00+00:00"},
      {"1600-02-29T12:00:00.5+13:59", "1600-02-28T22:01:00.500+00:00"},
      {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191+00:00"},
      {"1969-12-31T23:59:59.999999Z", "1969-12-31T23:59:59.999999+00:00"},
      {"2024-05-01T09:30:05.250-04:00", "2024-05-01T13:30:05.250+00:00"},
      {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808+00:00"},
      {"9999-12-31T00:00:00Z", "9999-12-31T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999+00:00"},
      {"9999-12-31T22:59:59.123+00:00", "9999-12-31T22:59:59.123+00:00"},
  };
  for (const auto& [text, canonical] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = halvenor::decode::parse_rfc3339(text);
    // ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(parsed) << parsed.error();
    const std::string written = format_utc_rfc3339(*parsed);
    EXPECT_EQ(written, canonical);
    // Reading the written text back proves that no digit was lost, which the comparison of texts
    // alone does not show.
    const auto again = halvenor::decode::parse_rfc3339(written);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *parsed);
  }
}

TEST(ToLocal, FollowsTheProcessZone) {
  // In a POSIX zone string hours count westward, so 5 means UTC-5. Summer time runs from the
  // second Sunday of March to the first Sunday of November, which covers the alert in May but not
  // the date in January.
  set_zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(to_local(kAlertTime).offset_seconds, -4 * 3600);
  EXPECT_EQ(to_local(sys_days{2024y / January / 15}).offset_seconds, -5 * 3600);
  // The instant itself is kept; only the offset is added to it.
  EXPECT_EQ(to_local(kAlertTime).utc, kAlertTime);
  // The minus sign means east of UTC, so the offset is positive. The same instant was just asked
  // for under another zone, so an offset kept from then would show up here.
  set_zone("IST-5:30");
  EXPECT_EQ(to_local(kAlertTime).offset_seconds, 5 * 3600 + 1800);
  set_zone("UTC0");
  EXPECT_EQ(to_local(kAlertTime).offset_seconds, 0);
  // A zone that cannot be read falls back to UTC.
  set_zone("Nowhere/Unknown_Zone");
  EXPECT_EQ(to_local(kAlertTime).offset_seconds, 0);
}

// The zone reaches every year an instant holds, the first and last days included. (glibc
// applies a rule's summer time from 1970 on only; earlier summers are standard time.)
TEST(ToLocal, FarYearsFollowTheZoneRules) {
  set_zone("EST5EDT,M3.2.0,M11.1.0");
  // Year 1 and the last nanosecond of 9999 are the ends of the range. July 9999 shows that the
  // summer rule still applies there.
  const std::pair<Instant, std::int32_t> cases[] = {
      {sys_days{year{1} / January / 1}, -5 * 3600},
      {sys_days{1600y / January / 15}, -5 * 3600},
      {sys_days{9999y / July / 1}, -4 * 3600},
      {Instant(sys_days{9999y / December / 31} + 86399s, 999'999'999ns), -5 * 3600},
  };
  for (const auto& [t, offset] : cases) {
    SCOPED_TRACE(format_utc_rfc3339(t));
    const LocalDateTime local = to_local(t);
    EXPECT_EQ(local.utc, t);
    EXPECT_EQ(local.offset_seconds, offset);
  }
  // Puts UTC back, so that the next test does not start in this zone.
  set_zone("UTC0");
}

// to_local keeps the offset of a quarter-hour from call to call; every second must still get
// what localtime_r gives it: across each change of the zone (at whole hours, at half hours, at
// odd seconds), in any order, and after the zone is set again.
TEST(ToLocal, AgreesWithLocaltimeAroundEveryChange) {
  // The reference: a direct localtime_r call with nothing kept between calls.
  const auto localtime_offset = [](std::int64_t secs) {
    const auto t = static_cast<std::time_t>(secs);
    std::tm tm{};
    return localtime_r(&t, &tm) == nullptr ? 0 : static_cast<std::int32_t>(tm.tm_gmtoff);
  };
  // A failed ASSERT in a lambda leaves the lambda only, so the loops below go on after a
  // difference.
  const auto check = [&](std::int64_t secs) {
    // The quarter second has to come back unchanged in utc and must not affect the offset.
    const Instant t{sys_seconds{seconds{secs}}, 250ms};
    const LocalDateTime local = to_local(t);
    ASSERT_EQ(local.utc, t);
    ASSERT_EQ(local.offset_seconds, localtime_offset(secs)) << "at " << secs;
  };
  const std::int64_t year_start = sys_seconds{sys_days{2024y / January / 1}}.time_since_epoch().count();
  const std::int64_t year_end = sys_seconds{sys_days{2025y / January / 1}}.time_since_epoch().count();
  std::mt19937_64 rng(20240101);
  // The second zone shifts by half an hour. The third changes at odd seconds, 2:07:13 and 1:53:29,
  // so the change falls inside a quarter whose offset must not be kept. UTC0 has no change at all.
  // Going from zone to zone over the same year also checks that an entry kept under one zone is
  // not used under the next.
  for (const char* zone : {"EST5EDT,M3.2.0,M11.1.0", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                           "<-03>3<-02>,M3.2.0/2:07:13,M11.1.0/1:53:29", "UTC0"}) {
    SCOPED_TRACE(zone);
    set_zone(zone);
    // Each change of the year found to the second, and every second near it, in order.
    std::vector<std::int64_t> changes;
    // Walks the year by hours and looks closer only where the offsets at both ends of an hour
    // differ.
    for (std::int64_t h = year_start; h < year_end; h += 3600) {
      if (localtime_offset(h) == localtime_offset(h + 3600)) continue;
      std::int64_t lo = h;
      std::int64_t hi = h + 3600;  // the offset at lo differs from the one at hi
      // Bisection: lo keeps the old offset and hi the new one. An hour takes about 12 steps, and
      // at the end hi is the first second with the new offset.
      while (hi - lo > 1) {
        const std::int64_t mid = lo + (hi - lo) / 2;
        (localtime_offset(mid) == localtime_offset(lo) ? lo : hi) = mid;
      }
      changes.push_back(hi);
    }
    // Guards the test itself: if no change were found, the loop below would have no seconds near a
    // change to check.
    EXPECT_EQ(changes.size(), std::string_view(zone) == "UTC0" ? 0U : 2U);
    std::vector<std::int64_t> instants;
    for (const std::int64_t change : changes) {
      // Half an hour to each side, 3601 seconds per change, so the whole quarter of the change and
      // its neighbours are covered.
      for (std::int64_t s = change - 1800; s <= change + 1800; ++s) instants.push_back(s);
    }
    // In order, most calls are answered from the kept quarter, as with a live feed.
    for (const std::int64_t s : instants) check(s);
    // The same seconds and some of the whole year, in random order.
    for (int i = 0; i < 20000; ++i) {
      // Both ends are included, so the first second of 2025 may be drawn too.
      instants.push_back(std::uniform_int_distribution<std::int64_t>(year_start, year_end)(rng));
    }
    // Mixed order makes the two kept entries be replaced again and again, by quarters far apart
    // that share the same low bit.
    std::shuffle(instants.begin(), instants.end(), rng);
    for (const std::int64_t s : instants) check(s);
  }
  set_zone("UTC0");
}

// ---- conversion from alert records -----------------------------------------------------------

EnrichedAlert enriched_with(halvenor::AlertDetails details, AlertType type) {
  EnrichedAlert e;
  e.alert.symbol = "ABCD";
  e.alert.timestamp = kAlertTime;
  e.alert.alert_type = type;
  e.alert.price = 10.0;
  e.alert.volume = 1'523'400;
  e.alert.volume_ratio = 3.2;
  e.alert.session = halvenor::TradingSession::Regular;
  e.alert.details = std::move(details);
  e.quality_tier = halvenor::QualityTier::B;
  return e;
}

halvenor::HodBreak hod_break(std::uint32_t breaks, std::optional<Instant> first) {
  halvenor::HodBreak d;
  d.previous_hod = 9.5;
  // Copied to the row as it stands, not worked out from the price, so it need not agree exactly
  // with 10.0 over 9.5.
  d.percent_above_hod = 5.26;
  d.break_count = breaks;
  d.first_break_ts = first;
  d.bar_timestamp = kAlertTime - 5s;
  d.acceleration_ratio = 2.5;
  return d;
}

// Used for both squeeze types, which share these fields. A spread of 1.75 is a tie at one decimal
// and shows as 1.8.
halvenor::SqueezeFields squeeze_fields() {
  halvenor::SqueezeFields s;
  s.apex_bars = 7;
  s.apex_price = 10.4;
  s.spread_pct = 1.75;
  s.apex_vs_vwap_pct = 6.6;
  s.bar_timestamp = kAlertTime - 60s;
  return s;
}

// One record with the checks that are special to it; the loop at the end of the test adds those
// that hold for all cases.
struct RowCase {
  const char* name;
  EnrichedAlert alert;
  std::function<void(const AlertRow&)> check;
};

TEST(AlertRowFromEnriched, EveryDetailAlternative) {
  set_zone("UTC0");
  halvenor::LodBreak lod;
  lod.previous_lod = 10.25;
  lod.percent_below_lod = 2.4;
  // Set to show that a LOD break's count and first break do not reach the row, where break_count
  // and break_velocity stay empty.
  lod.break_count = 3;
  lod.first_break_ts = kAlertTime - 120s;

  halvenor::VolumeAcceleration vol;
  // A tie at one decimal, so the text below reads 3.2x and not 3.3x.
  vol.acceleration_ratio = 3.25;
  vol.price_change_pct = 1.5;
  vol.bar_timestamp = kAlertTime - 30s;
  halvenor::VolumeAcceleration vol_no_change = vol;
  // Without a price change the row is expected to show a move of 0.0 percent.
  vol_no_change.price_change_pct.reset();

  halvenor::TopReversal top;
  top.hod = 10.8;
  top.gain_from_recent_low_pct = 22.5;
  top.signals = {"rsi", "wick", "volume", "vwap"};
  halvenor::BottomReversal bottom;
  bottom.lod = 9.0;
  bottom.decline_from_recent_high_pct = 12.0;
  bottom.signals = {"rsi"};

  const RowCase cases[] = {
      {"hod break", enriched_with(hod_break(4, kAlertTime - 120s), AlertType::HodBreak),
       [](const AlertRow& r) {
         EXPECT_EQ(r.alert_type_code, U'H');
         EXPECT_EQ(r.alert_type_display, "HOD Break");
         // Written as the same subtraction that figures_of does, so exact equality holds without a
         // tolerance.
         EXPECT_EQ(r.move_amount, 10.0 - 9.5);
         EXPECT_EQ(r.move_percent, 5.26);
         EXPECT_EQ(r.details, "Lvl: $9.50");
         ASSERT_TRUE(r.bar_timestamp);
         EXPECT_EQ(r.bar_timestamp->utc, kAlertTime - 5s);
         EXPECT_EQ(r.break_count, 4u);
         EXPECT_EQ(r.acceleration_ratio, 2.5);
         // Four breaks over 120 s, or two minutes.
         EXPECT_EQ(r.break_velocity, 2.0);
         EXPECT_TRUE(r.reversal_signals.empty());
       }},
      {"lod break", enriched_with(lod, AlertType::LodBreak),
       [](const AlertRow& r) {
         EXPECT_EQ(r.alert_type_code, U'L');
         EXPECT_EQ(r.alert_type_display, "LOD Break");
         EXPECT_EQ(r.move_amount, 10.0 - 10.25);
         EXPECT_EQ(r.move_percent, -2.4);
         EXPECT_EQ(r.details, "Lvl: $10.25");
         // The record was given no bar time, and none is made up from the alert's own time.
         EXPECT_FALSE(r.bar_timestamp);
         EXPECT_FALSE(r.break_count);
         EXPECT_FALSE(r.break_velocity);
       }},
      {"volume acceleration", enriched_with(vol, AlertType::VolumeAcceleration),
       [](const AlertRow& r) {
         EXPECT_EQ(r.alert_type_code, U'V');
         EXPECT_EQ(r.alert_type_display, "Volume Accel");
         EXPECT_EQ(r.move_amount, 0.0);
         EXPECT_EQ(r.move_percent, 1.5);
         EXPECT_EQ(r.details, "3.2x accel");
         ASSERT_TRUE(r.bar_timestamp);
         EXPECT_EQ(r.bar_timestamp->utc, kAlertTime - 30s);
         // The ratio of a volume alert appears in the details text only; the row's
         // acceleration_ratio is for HOD breaks.
         EXPECT_FALSE(r.acceleration_ratio);
       }},
      {"volume acceleration without price change",
       enriched_with(vol_no_change, AlertType::VolumeAcceleration),
       [](const AlertRow& r) { EXPECT_EQ(r.move_percent, 0.0); }},
      {"top reversal", enriched_with(top, AlertType::TopReversal),
       [](const AlertRow& r) {
         EXPECT_EQ(r.alert_type_code, U'T');
         EXPECT_EQ(r.alert_type_display, "Top Reversal");
         EXPECT_EQ(r.move_amount, 10.0 - 10.8);
         EXPECT_EQ(r.move_percent, 22.5);
         EXPECT_EQ(r.details, "4 signals");
         EXPECT_EQ(r.reversal_signals, (std::vector<std::string>{"rsi", "wick", "volume", "vwap"}));
         // Reversals set no bar time in the row.
         EXPECT_FALSE(r.bar_timestamp);
       }},
      {"bottom reversal", enriched_with(bottom, AlertType::BottomReversal),
       [](const AlertRow& r) {
         EXPECT_EQ(r.alert_type_code, U'B');
         EXPECT_EQ(r.alert_type_display, "Bottom Reversal");
         EXPECT_EQ(r.move_amount, 9.0 - 10.0);  // lod minus price
         EXPECT_EQ(r.move_percent, -12.0);
         // The wording does not change for a single signal.
         EXPECT_EQ(r.details, "1 signals");
         EXPECT_EQ(r.reversal_signals.size(), 1u);
       }},
      {"squeeze", enriched_with(halvenor::Squeeze{squeeze_fields()}, AlertType::Squeeze),
       [](const AlertRow& r) {
         EXPECT_EQ(r.alert_type_code, U'S');
         EXPECT_EQ(r.alert_type_display, "Squeeze");
         EXPECT_EQ(r.move_amount, 10.4 - 10.0);
         EXPECT_EQ(r.move_percent, 6.6);
         EXPECT_EQ(r.details, "apex 7b, 1.8% spread");
         ASSERT_TRUE(r.bar_timestamp);
         EXPECT_EQ(r.bar_timestamp->utc, kAlertTime - 60s);
       }},
      {"micro squeeze",
       enriched_with(halvenor::MicroSqueeze{squeeze_fields()}, AlertType::MicroSqueeze),
       [](const AlertRow& r) {
         EXPECT_EQ(r.alert_type_code, U'M');
         EXPECT_EQ(r.alert_type_display, "Micro Squeeze");
         EXPECT_EQ(r.details, "apex 7b, 1.8% spread");
       }},
      {"kind from alert_type, figures from details",
       enriched_with(hod_break(1, std::nullopt), AlertType::Squeeze),
       [](const AlertRow& r) {
         // Letter and label follow alert_type, while the level text and the break count follow the
         // HodBreak actually held.
         EXPECT_EQ(r.alert_type, AlertType::Squeeze);
         EXPECT_EQ(r.alert_type_code, U'S');
         EXPECT_EQ(r.alert_type_display, "Squeeze");
         EXPECT_EQ(r.details, "Lvl: $9.50");
         EXPECT_EQ(r.break_count, 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertRow row = AlertRow::from_enriched(c.alert);
    EXPECT_EQ(row.symbol, "ABCD");
    EXPECT_EQ(row.timestamp.utc, kAlertTime);
    EXPECT_EQ(row.volume_display, "1.5M");
    EXPECT_EQ(row.tier, halvenor::QualityTier::B);
    EXPECT_EQ(row.tier_display, "B");
    // Without an evaluation the row carries Caution, a score of 0.0 and no reasoning.
    EXPECT_EQ(row.recommendation, halvenor::TradeRecommendation::Caution);
    EXPECT_EQ(row.confidence_score, 0.0);
    EXPECT_TRUE(row.reasoning.empty());
    c.check(row);
  }
}

TEST(AlertRowFromEnriched, BreakVelocity) {
  // The second case has 90.999 s between the breaks: it counts as 90 whole seconds, or 1.5
  // minutes, and 3 / 1.5 is 2.0. With the fraction kept the result would be slightly lower. An
  // empty expected value means no velocity: fewer than two breaks, no first break, or less than
  // one whole second before the alert.
  const struct {
    const char* name;
    std::uint32_t breaks;
    std::optional<Instant> first;
    std::optional<double> expected;
  } cases[] = {
      {"four breaks in 120 s", 4, kAlertTime - 120s, 2.0},
      {"whole seconds, truncated", 3, kAlertTime - 90s - 999ms, 2.0},
      {"one break", 1, kAlertTime - 120s, std::nullopt},
      {"no first break", 4, std::nullopt, std::nullopt},
      {"first break at the alert", 4, kAlertTime, std::nullopt},
      {"first break under a second before", 4, kAlertTime - 500ms, std::nullopt},
      {"first break after the alert", 4, kAlertTime + 60s, std::nullopt},
      // Centuries apart, as 64-bit nanoseconds could not hold.
      {"first break in 1600", 4, Instant(sys_days{1600y / January / 1}),
       4.0 / (static_cast<double>(
                  (kAlertTime.seconds() - sys_seconds{sys_days{1600y / January / 1}}).count()) /
              60.0)},
      {"first break in 9999", 4, Instant(sys_days{9999y / December / 31}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlertRow row = AlertRow::from_enriched(enriched_with(hod_break(c.breaks, c.first), AlertType::HodBreak));
    EXPECT_EQ(row.break_velocity, c.expected);
  }
}

TEST(AlertRowFromEnriched, MoveFromClose) {
  // No previous close is set at first, so the first check covers a missing one.
  EnrichedAlert e = enriched_with(hod_break(1, std::nullopt), AlertType::HodBreak);
  EXPECT_FALSE(AlertRow::from_enriched(e).move_from_close);
  // Zero would be a division by zero and a negative close has no meaning as a base, so both give
  // no figure.
  e.previous_close = 0.0;
  EXPECT_FALSE(AlertRow::from_enriched(e).move_from_close);
  e.previous_close = -1.0;
  EXPECT_FALSE(AlertRow::from_enriched(e).move_from_close);
  e.previous_close = 8.0;
  // (10.0 - 8.0) / 8.0 * 100, which is exact in binary.
  EXPECT_EQ(AlertRow::from_enriched(e).move_from_close, 25.0);

  halvenor::LodBreak lod;
  EnrichedAlert other = enriched_with(lod, AlertType::LodBreak);
  // The same close on a LOD break gives nothing, as the figure belongs to HOD breaks.
  other.previous_close = 8.0;
  EXPECT_FALSE(AlertRow::from_enriched(other).move_from_close);
}

TEST(AlertRowFromEnriched, LodBreakAtTheLevelGivesNegativeZero) {
  halvenor::LodBreak lod;
  lod.previous_lod = 10.0;
  lod.percent_below_lod = 0.0;
  AlertRow row = AlertRow::from_enriched(enriched_with(lod, AlertType::LodBreak));
  // 0.0 and -0.0 compare equal, so this line alone would pass for both; the sign needs the check
  // after it.
  EXPECT_EQ(row.move_percent, 0.0);
  EXPECT_TRUE(std::signbit(row.move_percent));
  EXPECT_EQ(format_fixed(row.move_percent, 2), "-0.00");
}

TEST(AlertRowFromEnriched, FloatAndMarketCapTexts) {
  const struct {
    const char* name;
    std::optional<std::uint64_t> float_shares;
    std::optional<double> short_percent;
    std::optional<std::string> expected;
  } cases[] = {
      {"float with short percent", 12'500'000, 14.5, "12.5M(14%)"},
      {"float with short percent rounding up", 12'500'000, 15.5, "12.5M(16%)"},
      {"float alone", 12'500'000, std::nullopt, "12.5M"},
      {"short percent alone", std::nullopt, 14.5, std::nullopt},
      {"small float", 800, 3.0, "800(3%)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EnrichedAlert e = enriched_with(hod_break(1, std::nullopt), AlertType::HodBreak);
    e.float_shares = c.float_shares;
    e.short_percent = c.short_percent;
    AlertRow row = AlertRow::from_enriched(e);
    EXPECT_EQ(row.float_display, c.expected);
    // The short percent itself is copied even where there is no float and so no text to show it
    // in.
    EXPECT_EQ(row.short_percent, c.short_percent);
    if (c.float_shares) {
      EXPECT_EQ(row.float_shares, static_cast<std::int64_t>(*c.float_shares));
    }
  }
  EnrichedAlert e = enriched_with(hod_break(1, std::nullopt), AlertType::HodBreak);
  // No market cap gives no text at all, rather than a text for zero.
  EXPECT_FALSE(AlertRow::from_enriched(e).market_cap_display);
  e.market_cap = 2.35e9;
  EXPECT_EQ(AlertRow::from_enriched(e).market_cap_display, "$2.4B");
}

TEST(AlertRowFromEvaluated, CopiesCompanyNewsAndEvaluation) {
  // Not UTC, so that the local times of the row can be told from the news time, which stays in
  // UTC.
  set_zone("EST5EDT,M3.2.0,M11.1.0");
  EvaluatedAlert v;
  v.enriched = enriched_with(hod_break(4, kAlertTime - 120s), AlertType::HodBreak);
  // A reference into v, so the changes further down reach the second conversion as well.
  EnrichedAlert& e = v.enriched;
  e.alert.data_source = "feed";
  e.country = "US";
  e.company_name = "Abcd Inc.";
  e.sector = "Healthcare";
  e.industry = "Biotechnology";
  e.news_headline = "FDA approval";
  e.subscription_type = "premium";
  e.news_sentiment = 0.5f;
  e.reverse_split_date = sys_days{2023y / November / 15};
  e.breaking_news_keywords = std::vector<std::string>{"fda"};
  e.has_breaking_news = true;
  e.latest_news_ts = kAlertTime + 250ms;
  e.avg_volume = 5;
  // Take, 0.82 and the lists differ from what from_enriched sets, so the checks fail if the
  // evaluation is not copied over it.
  v.recommendation = halvenor::TradeRecommendation::Take;
  v.confidence_score = 0.82;
  v.total_points = 17;
  v.historical_win_rate = 0.61;
  v.sample_size = 214;
  v.reasoning = {"a", "b"};

  AlertRow row = AlertRow::from_evaluated(v);
  EXPECT_EQ(row.timestamp.utc, kAlertTime);
  // May is in summer time, hence four hours and not five.
  EXPECT_EQ(row.timestamp.offset_seconds, -4 * 3600);
  EXPECT_EQ(row.bar_timestamp->offset_seconds, -4 * 3600);
  EXPECT_EQ(row.data_source, "feed");
  EXPECT_EQ(row.country, "US");
  EXPECT_EQ(row.company_name, "Abcd Inc.");
  EXPECT_EQ(row.sector, "Healthcare");
  EXPECT_EQ(row.industry, "Biotechnology");
  EXPECT_EQ(row.news_headline, "FDA approval");
  EXPECT_EQ(row.subscription_type, "premium");
  EXPECT_EQ(row.news_sentiment, 0.5f);
  EXPECT_EQ(row.reverse_split_date, sys_days{2023y / November / 15});
  EXPECT_EQ(row.breaking_news_keywords, std::vector<std::string>{"fda"});
  EXPECT_TRUE(row.has_breaking_news);
  // Written in UTC with +00:00, although the process zone is four hours behind.
  EXPECT_EQ(row.latest_news_ts, "2024-05-01T13:30:05.250+00:00");
  EXPECT_EQ(row.recommendation, halvenor::TradeRecommendation::Take);
  EXPECT_EQ(row.confidence_score, 0.82);
  EXPECT_EQ(row.historical_win_rate, 0.61);
  EXPECT_EQ(row.sample_size, 214);
  EXPECT_EQ(row.reasoning, (std::vector<std::string>{"a", "b"}));

  // An explicit false here, and empty optionals below: the row's flag is false and its keyword
  // list empty, while the news time stays absent.
  e.has_breaking_news = false;
  e.breaking_news_keywords.reset();
  e.latest_news_ts.reset();
  AlertRow quiet = AlertRow::from_evaluated(v);
  EXPECT_FALSE(quiet.has_breaking_news);
  EXPECT_TRUE(quiet.breaking_news_keywords.empty());
  EXPECT_FALSE(quiet.latest_news_ts);
  set_zone("UTC0");
}

// ---- the row's JSON form ---------------------------------------------------------------------

constexpr const char* kRowRequiredMembers =
    R"("timestamp":"2024-05-01T09:30:05-04:00","symbol":"ABCD","alert_type":"hod_break",)"
    R"("alert_type_code":"H","alert_type_display":"HOD Break","price":12.5,"move_amount":0.15,)"
    R"("move_percent":1.2,"volume":1523400,"volume_display":"1.5M","volume_ratio":3.2,)"
    R"("tier":"A","tier_display":"A","details":"Lvl: $12.35","recommendation":"TAKE",)"
    R"("confidence_score":0.82,"reasoning":["x"])";

// extra goes in just before the closing brace, so it has to be empty or start with a comma. A
// parse error and a decoding error come back in the same way.
tl::expected<AlertRow, halvenor::DecodeError> decode_row(const std::string& extra) {
  auto v = halvenor::json::parse(std::string("{") + kRowRequiredMembers + extra + "}");
  if (!v) return tl::unexpected(v.error());
  return AlertRow::from_json(*v);
}

TEST(AlertRowFromJson, RequiredMembersAndDefaults) {
  // Differs from the -04:00 written in the JSON, so the test can tell whose offset the row takes.
  set_zone("IST-5:30");
  auto r = decode_row("");
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->timestamp.utc, kAlertTime);
  EXPECT_EQ(r->timestamp.offset_seconds, 5 * 3600 + 1800);  // the receiver's zone
  EXPECT_EQ(r->symbol, "ABCD");
  EXPECT_EQ(r->alert_type_code, U'H');
  EXPECT_EQ(r->details, "Lvl: $12.35");
  EXPECT_EQ(r->recommendation, halvenor::TradeRecommendation::Take);
  EXPECT_TRUE(r->reversal_signals.empty());
  EXPECT_TRUE(r->breaking_news_keywords.empty());
  EXPECT_FALSE(r->has_breaking_news);
  EXPECT_FALSE(r->bar_timestamp);
  EXPECT_FALSE(r->float_display);
  set_zone("UTC0");
}

TEST(AlertRowFromJson, TimesInEveryYear) {
  set_zone("EST5EDT,M3.2.0,M11.1.0");
  // The row's required members with `timestamp` replaced, and `extra` after them.
  const auto decode_at = [](std::string_view timestamp, std::string_view extra) {
    // Replaces the timestamp inside the text. sent has to match the one in kRowRequiredMembers
    // exactly, or find returns npos and replace throws.
    std::string members = kRowRequiredMembers;
    const std::string sent = "2024-05-01T09:30:05-04:00";
    members.replace(members.find(sent), sent.size(), timestamp);
    auto v = halvenor::json::parse("{" + members + std::string(extra) + "}");
    if (!v) return tl::expected<AlertRow, halvenor::DecodeError>(tl::unexpect, v.error());
    return AlertRow::from_json(*v);
  };
  auto r = decode_at(
      "9999-12-31T23:59:59.999999999Z",
      R"(,"bar_timestamp":"0001-01-01T00:00:00Z","reverse_split_date":"9999-12-31T00:00:00Z")");
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->timestamp.utc, Instant(sys_days{9999y / December / 31} + 86399s, 999'999'999ns));
  EXPECT_EQ(r->timestamp.offset_seconds, -5 * 3600);
  EXPECT_EQ(r->bar_timestamp->utc, sys_days{year{1} / January / 1});
  EXPECT_EQ(r->bar_timestamp->offset_seconds, -5 * 3600);
  EXPECT_EQ(r->reverse_split_date, sys_days{9999y / December / 31});

  r = decode_at("1600-01-01T00:00:00-01:00", "");
  ASSERT_TRUE(r) << r.error().description;
  // An hour west of UTC, so midnight there is 01:00 UTC.
  EXPECT_EQ(r->timestamp.utc, sys_days{1600y / January / 1} + 1h);

  // Year 0 in UTC: not an instant of the years 0001-9999, so the row is refused.
  r = decode_at("0001-01-01T00:00:00+01:00", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, "input is out of range");
  set_zone("UTC0");
}

TEST(AlertRowFromJson, OptionalMembersAsReceived) {
  set_zone("UTC0");
  // Gives each optional member a value, along with one name the row does not know, which is
  // skipped without an error. Texts are chosen so as not to agree with the numbers beside them,
  // and latest_news_ts is not a time at all, to show that both are taken as sent.
  auto r = decode_row(
      R"x(,"bar_timestamp":"2024-05-01T13:29:00+02:00","country":"US","float_display":"99M(1%)",)x"
      R"("float_shares":12500000,"short_percent":14.5,"reverse_split_date":"2023-11-15T00:00:00-05:00",)"
      R"("market_cap_display":"$2.4B","company_name":"Abcd","sector":"S","industry":"I",)"
      R"("data_source":"feed","historical_win_rate":0.61,"sample_size":214,)"
      R"("reversal_signals":["a"],"breaking_news_keywords":["fda"],"has_breaking_news":true,)"
      R"("news_sentiment":-0.25,"latest_news_ts":"not a time","news_headline":"H",)"
      R"("subscription_type":"premium","break_count":4,"acceleration_ratio":2.5,)"
      R"("break_velocity":2.0,"move_from_close":25.0,"something_new":{"x":1})");
  ASSERT_TRUE(r) << r.error().description;
  // 13:29 at two hours east of UTC is 11:29 UTC.
  EXPECT_EQ(r->bar_timestamp->utc, sys_days{2024y / May / 1} + 11h + 29min);
  EXPECT_EQ(r->country, "US");
  EXPECT_EQ(r->float_display, "99M(1%)");  // shown as received, not recomputed
  EXPECT_EQ(r->float_shares, 12500000);
  EXPECT_EQ(r->short_percent, 14.5);
  // Midnight at five hours west of UTC is 05:00 UTC on the same day.
  EXPECT_EQ(r->reverse_split_date, sys_days{2023y / November / 15} + 5h);
  EXPECT_EQ(r->market_cap_display, "$2.4B");
  EXPECT_EQ(r->company_name, "Abcd");
  EXPECT_EQ(r->sector, "S");
  EXPECT_EQ(r->industry, "I");
  EXPECT_EQ(r->data_source, "feed");
  EXPECT_EQ(r->historical_win_rate, 0.61);
  EXPECT_EQ(r->sample_size, 214);
  EXPECT_EQ(r->reversal_signals, std::vector<std::string>{"a"});
  EXPECT_EQ(r->breaking_news_keywords, std::vector<std::string>{"fda"});
  EXPECT_TRUE(r->has_breaking_news);
  EXPECT_EQ(r->news_sentiment, -0.25f);
  EXPECT_EQ(r->latest_news_ts, "not a time");
  EXPECT_EQ(r->news_headline, "H");
  EXPECT_EQ(r->subscription_type, "premium");
  EXPECT_EQ(r->break_count, 4u);
  EXPECT_EQ(r->acceleration_ratio, 2.5);
  EXPECT_EQ(r->break_velocity, 2.0);
  EXPECT_EQ(r->move_from_close, 25.0);

  // For optional members null means the same as absent; the defaulted ones refuse it, as the next
  // test shows.
  auto nulls = decode_row(R"(,"country":null,"bar_timestamp":null,"break_count":null)");
  ASSERT_TRUE(nulls) << nulls.error().description;
  EXPECT_FALSE(nulls->country);
  EXPECT_FALSE(nulls->bar_timestamp);
  EXPECT_FALSE(nulls->break_count);
}

TEST(AlertRowFromJson, Rejections) {
  // The members are added after the required ones, so a second symbol or alert_type_code is a
  // duplicate. The second code is also too long, but the repeated name is what gets reported. A
  // date without a time is an incomplete instant, and latest_news_ts still has to be a string
  // although its content is not checked.
  const std::pair<const char*, const char*> cases[] = {
      {R"(,"has_breaking_news":null)", "invalid type: null, expected a boolean"},
      {R"(,"reversal_signals":null)", "invalid type: null, expected a sequence"},
      {R"(,"breaking_news_keywords":null)", "invalid type: null, expected a sequence"},
      {R"(,"alert_type_code":"HB")", "duplicate field `alert_type_code`"},
      {R"(,"symbol":"EFGH")", "duplicate field `symbol`"},
      {R"(,"break_count":-1)", "invalid value: integer `-1`, expected u32"},
      {R"(,"reverse_split_date":"2023-11-15")", "premature end of input"},
      {R"(,"latest_news_ts":5)", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [extra, expected] : cases) {
    SCOPED_TRACE(extra);
    auto r = decode_row(extra);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, expected);
  }
}

TEST(AlertRowFromJson, AlertTypeCodeIsExactlyOneCharacter) {
  std::string base = kRowRequiredMembers;
  // The accented letter is two bytes in UTF-8 but one character, so it is accepted. Two letters,
  // an empty string and a number are refused, each with its own message.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("H")", std::nullopt},
      {R"("é")", std::nullopt},
      {R"("HB")", "invalid value: string \"HB\", expected a character"},
      {R"("")", "invalid value: string \"\", expected a character"},
      {"72", "invalid type: integer `72`, expected a character"},
  };
  for (const auto& [code, expected] : cases) {
    SCOPED_TRACE(code);
    std::string text = base;
    // Swaps the three characters of the quoted H. It is the first such text among the members, as
    // the label that starts with H goes on after it.
    text.replace(text.find(R"("H")"), 3, code);
    auto v = halvenor::json::parse("{" + text + "}");
    ASSERT_TRUE(v);
    auto r = AlertRow::from_json(*v);
    if (expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().description, *expected);
    } else {
      EXPECT_TRUE(r) << r.error().description;
    }
  }
}

TEST(AlertRowFromJson, MissingRequiredMembers) {
  // Has to name the same members as the required entries of kRowFields and as kRowRequiredMembers.
  // A name not present in the text would remove nothing and the row would decode.
  const char* required[] = {"timestamp", "symbol", "alert_type", "alert_type_code",
                            "alert_type_display", "price", "move_amount", "move_percent",
                            "volume", "volume_display", "volume_ratio", "tier", "tier_display",
                            "details", "recommendation", "confidence_score", "reasoning"};
  for (const char* name : required) {
    SCOPED_TRACE(name);
    // Parsed afresh for each name, since the removal below changes the value.
    auto v = halvenor::json::parse(std::string("{") + kRowRequiredMembers + "}");
    ASSERT_TRUE(v);
    // Removed from the parsed members and not from the text, which leaves valid JSON whatever the
    // member's place.
    std::erase_if(v->members, [&](const auto& m) { return m.name == name; });
    auto r = AlertRow::from_json(*v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, std::string("missing field `") + name + "`");
  }
  // A valid JSON value that is not an object is refused before any member is looked for.
  auto v = halvenor::json::parse("[1]");
  ASSERT_TRUE(v);
  EXPECT_EQ(AlertRow::from_json(*v).error().description,
            "invalid type: sequence, expected struct AlertRow");
}

}  // namespace
}  // namespace alert_monitor
