/*
 * Decoding of an evaluated alert from JSON is pinned down here: what is accepted, the text of the
 * error when it is not, and that two independent readings of the same text agree. Tests build a
 * message as a list of members, swap, add or drop some of them, print the list and hand the text
 * to from_json_bytes. The case tables also pass their texts to expect_readings_agree, which sets
 * the direct reading, the tree reading and the public entry side by side. The last test leaves
 * JSON aside and checks the spellings of the enumerations and the ranking of tiers.
 */
#include "halvenor_types/alerts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "test_messages.hpp"

namespace halvenor {
namespace {

using namespace std::chrono;
using testing::full_alert;
using testing::Members;
using testing::minimal_alert;
using testing::to_json;
using testing::with;
using testing::with_added;
using testing::without;

// Whole seconds and nanoseconds go in as two separate parts, which is what lets the tests write
// year 1 or year 9999: one signed 64-bit count of nanoseconds since 1970 would end in April 2262.
// The calendar date is not checked here, so pass one that exists.
Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return Instant{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s},
                 nanoseconds{ns}};
}

// Goes through printed text rather than any shortcut, so the parser is part of what is tested.
// FirstFaultInDocumentOrderWins counts on the order of the list being the order in the text.
tl::expected<EvaluatedAlert, DecodeError> decode(const Members& m) {
  return EvaluatedAlert::from_json_bytes(to_json(m));
}

// from_json_bytes reads straight from the parser's events and turns to the tree reading for
// anything the direct one gives up on. The direct reading must take nothing the tree refuses,
// and read what it takes exactly as the tree does.
void expect_readings_agree(const std::string& text) {
  // The same text is read three ways, and the tree's answer serves as the reference for the other
  // two.
  const auto direct = evaluated_alert_direct(text);
  const auto tree = evaluated_alert_tree(text);
  const auto used = EvaluatedAlert::from_json_bytes(text);
  // An ASSERT is needed because the lines below look into values or errors on the strength of this
  // match. In a helper it leaves the helper alone; the calling test goes on with its next case.
  ASSERT_EQ(used.has_value(), tree.has_value());
  if (!tree) {
    // The one-way rule for bad input: what the tree refuses, the direct reading must refuse as
    // well, or from_json_bytes could accept it.
    EXPECT_FALSE(direct.has_value());
    // Calling error() on both is valid here, since the tree has failed and the check above showed
    // that the public entry failed too.
    EXPECT_EQ(used.error().description, tree.error().description);
    return;
  }
  // The public entry may have taken either route, so its value is compared whole with the tree's.
  EXPECT_TRUE(*used == *tree);
  // An empty direct result is no failure at this point, because giving up on a good message merely
  // sends it to the tree. DirectReadingTakesWhatThePlatformSends is the test that pins which texts
  // must not be given up.
  if (direct) {
    EXPECT_TRUE(*direct == *tree);
  }
}

// Doubles are compared exactly on purpose: the decoder and the compiler both round a decimal to
// the nearest double, so 12.35 in the message and 12.35 here are the same bits.
TEST(EvaluatedAlertDecode, FullMessageKeepsEveryMember) {
  auto r = decode(full_alert());
  ASSERT_TRUE(r) << r.error().description;
  const EnrichedAlert& e = r->enriched;
  const Alert& a = e.alert;
  EXPECT_EQ(a.symbol, "ABCD");
  // A fraction of .25 s has to arrive as 250'000'000 ns, so this also checks that short fractions
  // are scaled up to nanoseconds.
  EXPECT_EQ(a.timestamp, utc(2024, 5, 1, 13, 30, 5, 250'000'000));
  EXPECT_EQ(a.alert_type, AlertType::HodBreak);
  EXPECT_EQ(a.price, 12.5);
  EXPECT_EQ(a.volume, 1523400);
  EXPECT_EQ(a.volume_ratio, 3.2);
  EXPECT_EQ(a.session, TradingSession::Regular);
  EXPECT_EQ(a.data_source, "polygon-ws");
  const auto* hod = std::get_if<HodBreak>(&a.details);
  // Must stop the test, because the lines after it dereference the pointer, which is null when
  // details holds another alternative.
  ASSERT_NE(hod, nullptr);
  EXPECT_EQ(hod->previous_hod, 12.35);
  EXPECT_EQ(hod->percent_above_hod, 1.25);
  EXPECT_EQ(hod->break_count, 4u);
  // This instant and the next differ from the alert's own timestamp and from each other, so a
  // mix-up between the three would show.
  EXPECT_EQ(hod->bar_timestamp, utc(2024, 5, 1, 13, 29, 0));
  EXPECT_EQ(hod->first_break_ts, utc(2024, 5, 1, 13, 28, 5));
  EXPECT_EQ(hod->acceleration_ratio, 2.5);

  EXPECT_EQ(e.quality_tier, QualityTier::A);
  EXPECT_EQ(e.company_name, "Abcd Therapeutics Holdings Inc.");
  EXPECT_EQ(e.industry, "Biotechnology");
  EXPECT_EQ(e.sector, "Healthcare");
  EXPECT_EQ(e.avg_volume, 845000u);
  EXPECT_EQ(e.gap_percent, 18.4);
  EXPECT_EQ(e.previous_close, 10.0);
  EXPECT_EQ(e.session_open, 11.85);
  EXPECT_EQ(e.short_percent, 14.5);
  EXPECT_EQ(e.market_cap, 245000000.0);
  EXPECT_EQ(e.country, "US");
  EXPECT_EQ(e.float_shares, 12500000u);
  EXPECT_EQ(e.true_hod, 12.6);
  EXPECT_EQ(e.watchlist_source, "gappers-premarket");
  EXPECT_EQ(e.reverse_split_date, utc(2023, 11, 15, 0, 0, 0));
  // Comparing the optional with false demands a value that is present and false; an empty optional
  // is not equal to false.
  EXPECT_EQ(e.is_etf, false);
  EXPECT_EQ(e.shortable_indicator, 1.0);
  EXPECT_EQ(e.shortable_shares, 250000u);
  EXPECT_EQ(e.dollar_volume, 19042500.0);
  EXPECT_EQ(e.has_breaking_news, true);
  EXPECT_EQ(e.breaking_news_keywords, (std::vector<std::string>{"fda", "approval", "phase 3"}));
  // The f suffix matters: 0.65 as a double differs from 0.65 rounded to single precision, so the
  // comparison would fail without it.
  EXPECT_EQ(e.news_sentiment, 0.65f);
  EXPECT_EQ(e.latest_news_ts, utc(2024, 5, 1, 13, 25, 0, 250'000'000));
  EXPECT_EQ(e.is_contract_news, false);
  EXPECT_EQ(e.subscription_type, "premium");

  EXPECT_EQ(r->recommendation, TradeRecommendation::Take);
  EXPECT_EQ(r->confidence_score, 0.82);
  EXPECT_EQ(r->total_points, 17);
  EXPECT_EQ(r->historical_win_rate, 0.61);
  EXPECT_EQ(r->sample_size, 214);
  EXPECT_EQ(r->reasoning.size(), 4u);
  EXPECT_EQ(r->evaluation_latency_us, 412u);
}

// Members that are absent must come out as empty optionals, not as zeros or empty strings that
// could be taken for data.
TEST(EvaluatedAlertDecode, MinimalMessageLeavesOptionalsEmpty) {
  auto r = decode(minimal_alert());
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->total_points, 0);
  EXPECT_FALSE(r->enriched.alert.data_source);
  // On an optional, EXPECT_FALSE asks whether a value is there at all. A present false would fail
  // this line, which is the opposite of the comparison in the full message test.
  EXPECT_FALSE(r->enriched.is_etf);
  EXPECT_FALSE(r->enriched.breaking_news_keywords);
  EXPECT_FALSE(r->historical_win_rate);
  EXPECT_FALSE(r->sample_size);
}

// Covers the overload for raw bytes. The text is held in a named variable so that the span still
// points at live storage during the call, and viewing characters as std::byte is allowed by the
// aliasing rules.
TEST(EvaluatedAlertDecode, AcceptsBytes) {
  const std::string text = to_json(minimal_alert());
  auto r = EvaluatedAlert::from_json_bytes(
      std::span<const std::byte>{reinterpret_cast<const std::byte*>(text.data()), text.size()});
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->enriched.alert.symbol, "ABCD");
}

// One message that must decode, with a check on the part of the result that the variation touches.
struct AcceptCase {
  const char* name;
  std::string text;
  // Runs after the decode has succeeded, so it can use the value without testing for an error
  // first.
  std::function<void(const EvaluatedAlert&)> check;
};

// Each case changes the minimal message in one respect, so a failure points at the form named by
// the case. The numeric cases sit on the edges: 18446744073709551615 is the largest u64 and
// -2147483648 the smallest i32, and the sign of -0.0 has to survive.
TEST(EvaluatedAlertDecode, AcceptedVariations) {
  const Members base = minimal_alert();
  const AcceptCase cases[] = {
      {"alert_type and details tag are independent",
       to_json(with(base, "alert_type", R"("squeeze")")),
       [](const EvaluatedAlert& v) {
         // The message now says squeeze at the top while its details still carry the hod_break
         // tag. Both are kept as sent: the alternative is chosen by the tag alone and is not
         // checked against alert_type.
         EXPECT_EQ(v.enriched.alert.alert_type, AlertType::Squeeze);
         EXPECT_TRUE(std::holds_alternative<HodBreak>(v.enriched.alert.details));
       }},
      {"empty reasoning", to_json(with(base, "reasoning", "[]")),
       [](const EvaluatedAlert& v) { EXPECT_TRUE(v.reasoning.empty()); }},
      {"null optional is nothing", to_json(with(base, "is_etf", "null")),
       [](const EvaluatedAlert& v) { EXPECT_FALSE(v.enriched.is_etf); }},
      {"null optional at the evaluation level", to_json(with(base, "sample_size", "null")),
       [](const EvaluatedAlert& v) { EXPECT_FALSE(v.sample_size); }},
      {"integer price", to_json(with(base, "price", "12")),
       [](const EvaluatedAlert& v) { EXPECT_EQ(v.enriched.alert.price, 12.0); }},
      {"negative zero price", to_json(with(base, "price", "-0.0")),
       [](const EvaluatedAlert& v) { EXPECT_TRUE(std::signbit(v.enriched.alert.price)); }},
      {"exponent double", to_json(with(base, "confidence_score", "8.2E-1")),
       [](const EvaluatedAlert& v) { EXPECT_EQ(v.confidence_score, 0.82); }},
      {"single rounded from the double", to_json(with(base, "news_sentiment", "0.1")),
       [](const EvaluatedAlert& v) { EXPECT_EQ(v.enriched.news_sentiment, 0.1f); }},
      {"u64 maximum", to_json(with(base, "evaluation_latency_us", "18446744073709551615")),
       [](const EvaluatedAlert& v) { EXPECT_EQ(v.evaluation_latency_us, UINT64_MAX); }},
      {"i32 minimum", to_json(with(base, "total_points", "-2147483648")),
       [](const EvaluatedAlert& v) { EXPECT_EQ(v.total_points, INT32_MIN); }},
      {"numeric offset", to_json(with(base, "timestamp", R"("2024-05-01T09:30:05-04:00")")),
       [](const EvaluatedAlert& v) {
         // The offset is subtracted from the local time: 09:30:05 at -04:00 is four hours later in
         // UTC, hence 13:30:05.
         EXPECT_EQ(v.enriched.alert.timestamp, utc(2024, 5, 1, 13, 30, 5));
       }},
      {"space for T", to_json(with(base, "timestamp", R"("2024-05-01 13:30:05Z")")),
       [](const EvaluatedAlert& v) {
         EXPECT_EQ(v.enriched.alert.timestamp, utc(2024, 5, 1, 13, 30, 5));
       }},
      // Sentinel and historic dates are instants like any other.
      {"far dates",
       to_json(with(with(with(with(base, "reverse_split_date", R"("9999-12-31T00:00:00Z")"),
                              "timestamp", R"("1600-01-01T00:00:00Z")"),
                         "latest_news_ts", R"("0001-01-01T00:00:00.000000001Z")"),
                    "details",
                    R"({"type":"hod_break","previous_hod":1,"percent_above_hod":1,)"
                    R"("break_count":2,"bar_timestamp":"9999-12-31T23:59:59.999999999Z",)"
                    R"("first_break_ts":"2262-04-11T23:47:16.854775808Z"})")),
       [](const EvaluatedAlert& v) {
         const EnrichedAlert& e = v.enriched;
         // Dates this far out must not be narrowed to a single nanosecond count on the way, or
         // they would overflow.
         EXPECT_EQ(e.reverse_split_date, utc(9999, 12, 31, 0, 0, 0));
         // An instant before 1970 has a negative count of seconds, which has to pass through like
         // a positive one.
         EXPECT_EQ(e.alert.timestamp, utc(1600, 1, 1, 0, 0, 0));
         // The final 1 is the nanosecond: nine fractional digits are kept in full even at the
         // first second that is allowed.
         EXPECT_EQ(e.latest_news_ts, utc(1, 1, 1, 0, 0, 0, 1));
         const auto* d = std::get_if<HodBreak>(&e.alert.details);
         ASSERT_NE(d, nullptr);
         // The last nanosecond of year 9999, right at the upper end of the accepted range.
         EXPECT_EQ(d->bar_timestamp, utc(9999, 12, 31, 23, 59, 59, 999'999'999));
         // A signed 64-bit count of nanoseconds ends at 16.854775807 seconds of this minute, so
         // this instant lies exactly one nanosecond beyond what such a count could hold.
         EXPECT_EQ(d->first_break_ts, utc(2262, 4, 11, 23, 47, 16, 854'775'808));
       }},
      {"unknown member ignored", to_json(with_added(base, "schema_version", R"({"v":[1,2]})")),
       [](const EvaluatedAlert& v) { EXPECT_EQ(v.enriched.alert.symbol, "ABCD"); }},
      {"enumeration as one-member object",
       to_json(with(with(base, "recommendation", R"({"PASS":null})"), "quality_tier",
                    R"({"C":null})")),
       [](const EvaluatedAlert& v) {
         // An object with a single member named after the spelling, and null as its value, means
         // the same as the plain string.
         EXPECT_EQ(v.recommendation, TradeRecommendation::Pass);
         EXPECT_EQ(v.enriched.quality_tier, QualityTier::C);
       }},
      {"members in any order",
       [&] {
         // Reversing works on a copy, because base is shared by the other cases of the table.
         Members m = base;
         std::reverse(m.begin(), m.end());
         return to_json(m);
       }(),
       [](const EvaluatedAlert& v) { EXPECT_EQ(v.evaluation_latency_us, 412u); }},
      {"surrounding white space", " \n\t" + to_json(base) + " \r\n ",
       [](const EvaluatedAlert& v) { EXPECT_EQ(v.enriched.alert.symbol, "ABCD"); }},
      {"details with an extra member",
       to_json(with(base, "details",
                    R"({"note":"x","previous_lod":5,"percent_below_lod":0,"break_count":1,)"
                    R"("type":"lod_break"})")),
       [](const EvaluatedAlert& v) {
         // Here the tag comes last, after an unknown member that is to be skipped. The alternative
         // must still be found, so the position of the tag may not decide whether the message is
         // accepted.
         const auto* d = std::get_if<LodBreak>(&v.enriched.alert.details);
         ASSERT_NE(d, nullptr);
         // The message has a bare 5 here; a whole number is a valid double.
         EXPECT_EQ(d->previous_lod, 5.0);
         EXPECT_FALSE(d->bar_timestamp);
       }},
      {"details as an array",
       to_json(with(base, "details", R"(["lod_break", 5.5, 1.0, 2, null, "2024-05-01T13:00:00Z"])")),
       [](const EvaluatedAlert& v) {
         // In the array form the tag is the first element and the fields follow by position,
         // without names.
         const auto* d = std::get_if<LodBreak>(&v.enriched.alert.details);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->previous_lod, 5.5);
         EXPECT_EQ(d->break_count, 2u);
         // A null holds the place of an optional field, so that the element after it still lands
         // in first_break_ts.
         EXPECT_FALSE(d->bar_timestamp);
         EXPECT_EQ(d->first_break_ts, utc(2024, 5, 1, 13, 0, 0));
       }},
      {"volume acceleration",
       to_json(with(base, "details",
                    R"({"type":"volume_acceleration","acceleration_ratio":3.2,"early_volume_avg":100,)"
                    R"("recent_volume_avg":320,"recent_volume_total":-5,"window_seconds":60})")),
       [](const EvaluatedAlert& v) {
         const auto* d = std::get_if<VolumeAcceleration>(&v.enriched.alert.details);
         ASSERT_NE(d, nullptr);
         // The count is signed, so a negative total is data and not a range error.
         EXPECT_EQ(d->recent_volume_total, -5);
         EXPECT_FALSE(d->price_change_pct);
       }},
      {"top reversal",
       to_json(with(base, "details",
                    R"({"type":"top_reversal","tier":"strong","gain_from_recent_low_pct":22.5,)"
                    R"("hod":13.1,"hod_breaks":3,"signals":["a","b"],"message":"m"})")),
       [](const EvaluatedAlert& v) {
         const auto* d = std::get_if<TopReversal>(&v.enriched.alert.details);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->tier, "strong");
         EXPECT_EQ(d->signals.size(), 2u);
         // The message has no rsi at all, which leaves the optional empty, just as a null would.
         EXPECT_FALSE(d->rsi);
       }},
      {"bottom reversal",
       to_json(with(base, "details",
                    R"({"type":"bottom_reversal","tier":"weak","decline_from_recent_high_pct":9,)"
                    R"("lod":4.2,"lod_breaks":1,"signals":[],"rsi":28.5,"message":"m"})")),
       [](const EvaluatedAlert& v) {
         const auto* d = std::get_if<BottomReversal>(&v.enriched.alert.details);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->rsi, 28.5);
       }},
      {"squeeze",
       to_json(with(base, "details",
                    R"({"type":"squeeze","apex_bars":7,"apex_price":12.9,"high_slope":-0.1,)"
                    R"("low_slope":0.1,"spread_pct":1.8,"vwap":12.1,"apex_vs_vwap_pct":6.6,)"
                    R"("candles_analyzed":30,"shape":"wedge","message":"m"})")),
       [](const EvaluatedAlert& v) {
         const auto* d = std::get_if<Squeeze>(&v.enriched.alert.details);
         ASSERT_NE(d, nullptr);
         // Whole-number fields of the details go through the same integer reading as those at the
         // top level.
         EXPECT_EQ(d->apex_bars, 7u);
         EXPECT_EQ(d->shape, "wedge");
       }},
      {"micro squeeze as an array",
       to_json(with(base, "details",
                    R"(["micro_squeeze",7,12.9,-0.1,0.1,1.8,12.1,6.6,30,"wedge","m",null])")),
       [](const EvaluatedAlert& v) {
         const auto* d = std::get_if<MicroSqueeze>(&v.enriched.alert.details);
         ASSERT_NE(d, nullptr);
         // The eighth value after the tag. Finding 30 here shows that the positions before it were
         // matched one to one.
         EXPECT_EQ(d->candles_analyzed, 30u);
       }},
  };
  for (const auto& c : cases) {
    // Adds the name of the case to failures below, including those raised inside the check or in
    // expect_readings_agree, where the source line alone would not tell the cases apart.
    SCOPED_TRACE(c.name);
    auto r = EvaluatedAlert::from_json_bytes(c.text);
    // A failure here leaves the whole test, so the cases after it are not run; without a value the
    // check could not be called.
    ASSERT_TRUE(r) << r.error().description;
    // An ASSERT inside a check returns from that lambda alone, so the comparison of the readings
    // still runs afterwards.
    c.check(*r);
    expect_readings_agree(c.text);
  }
}

// One message that must be refused, with the error it has to give.
struct RejectCase {
  const char* name;
  std::string text;
  // Compared for equality, so a change of wording, quoting or field order in the error texts
  // breaks these cases.
  std::string expected;  // the whole description
};

// Several cases fix which of two or more faults is told. Missing members are looked for from the
// outermost level inwards: with reasoning, quality_tier and symbol all absent, reasoning of the
// evaluation is named; with quality_tier and price absent, quality_tier of the enrichment is.
// Within one level the order of the fields decides, so symbol is named before details.
TEST(EvaluatedAlertDecode, RejectedVariations) {
  // This message prints on one line, so the trailing-text cases can work out their column from its
  // size. With N bytes of message, the x after a space stands at column N + 2, and the brace of a
  // second object at N + 1.
  const Members base = minimal_alert();
  // Shared by the unknown alert_type and the unknown details tag, which list the same seven names
  // in the same order.
  const std::string alert_types =
      "`hod_break`, `lod_break`, `volume_acceleration`, `top_reversal`, `bottom_reversal`, "
      "`squeeze`, `micro_squeeze`";
  // Numbers fail in two ways. 3000000000 is an integer that does not fit i32, so the value is
  // invalid; 1.5e6 and 18446744073709551616 count as floating point, so the type is. Lengths of
  // details arrays leave out the tag: six elements in all are reported as length 5.
  const RejectCase cases[] = {
      {"missing quality_tier", to_json(without(base, "quality_tier")),
       "missing field `quality_tier`"},
      {"missing reasoning", to_json(without(base, "reasoning")), "missing field `reasoning`"},
      {"missing evaluation_latency_us", to_json(without(base, "evaluation_latency_us")),
       "missing field `evaluation_latency_us`"},
      {"missing symbol", to_json(without(base, "symbol")), "missing field `symbol`"},
      {"missing details", to_json(without(base, "details")), "missing field `details`"},
      {"several missing in one level", to_json(without(without(base, "details"), "symbol")),
       "missing field `symbol`"},
      {"missing in every level",
       to_json(without(without(without(base, "symbol"), "quality_tier"), "reasoning")),
       "missing field `reasoning`"},
      {"missing in the later levels", to_json(without(without(base, "price"), "quality_tier")),
       "missing field `quality_tier`"},
      {"null reasoning", to_json(with(base, "reasoning", "null")),
       "invalid type: null, expected a sequence"},
      {"null required text", to_json(with(base, "symbol", "null")),
       "invalid type: null, expected a string"},
      {"reasoning with a number", to_json(with(base, "reasoning", R"(["a", 1])")),
       "invalid type: integer `1`, expected a string"},
      {"fractional volume", to_json(with(base, "volume", "1.5e6")),
       "invalid type: floating point `1500000.0`, expected i64"},
      {"negative unsigned", to_json(with(base, "avg_volume", "-1")),
       "invalid value: integer `-1`, expected u64"},
      {"sample_size beyond i32", to_json(with(base, "sample_size", "3000000000")),
       "invalid value: integer `3000000000`, expected i32"},
      {"integer beyond u64", to_json(with(base, "evaluation_latency_us", "18446744073709551616")),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"integral fraction", to_json(with(base, "total_points", "1.0")),
       "invalid type: floating point `1.0`, expected i32"},
      {"text for a number", to_json(with(base, "price", R"("12.5")")),
       "invalid type: string \"12.5\", expected f64"},
      {"number for a boolean", to_json(with(base, "is_etf", "1")),
       "invalid type: integer `1`, expected a boolean"},
      {"date only", to_json(with(base, "timestamp", R"("2024-05-01")")),
       "premature end of input"},
      {"instant without offset", to_json(with(base, "timestamp", R"("2024-05-01T13:30:05")")),
       "premature end of input"},
      {"instant before year 1 in UTC",
       to_json(with(base, "reverse_split_date", R"("0001-01-01T00:00:00+01:00")")),
       "input is out of range"},
      {"instant after year 9999 in UTC",
       to_json(with(base, "timestamp", R"("9999-12-31T23:00:00-01:00")")), "input is out of range"},
      {"instant as a number", to_json(with(base, "timestamp", "1714570205")),
       "invalid type: integer `1714570205`, expected a formatted date and time string or a unix "
       "timestamp"},
      {"duplicate symbol", to_json(with_added(base, "symbol", R"("EFGH")")),
       "duplicate field `symbol`"},
      {"duplicate evaluation member", to_json(with_added(base, "confidence_score", "1")),
       "duplicate field `confidence_score`"},
      {"duplicate enrichment member", to_json(with_added(base, "quality_tier", R"("B")")),
       "duplicate field `quality_tier`"},
      {"unknown tier", to_json(with(base, "quality_tier", R"("a")")),
       "unknown variant `a`, expected one of `A`, `B`, `C`"},
      {"unknown session", to_json(with(base, "session", R"("Regular")")),
       "unknown variant `Regular`, expected one of `premarket`, `regular`, `afterhours`, `unknown`"},
      {"unknown alert type", to_json(with(base, "alert_type", R"("hod")")),
       "unknown variant `hod`, expected one of " + alert_types},
      {"enumeration object with a value", to_json(with(base, "recommendation", R"({"TAKE":1})")),
       "invalid type: integer `1`, expected unit variant TradeRecommendation::TAKE"},
      {"enumeration object with two members",
       to_json(with(base, "recommendation", R"({"TAKE":null,"PASS":null})")),
       "invalid value: map, expected map with a single key"},
      {"enumeration as number", to_json(with(base, "recommendation", "0")),
       "invalid type: integer `0`, expected string or map"},
      {"details tag in capitals",
       to_json(with(base, "details", R"({"type":"Squeeze","apex_bars":1})")),
       "unknown variant `Squeeze`, expected one of " + alert_types},
      {"details without tag", to_json(with(base, "details", R"({"previous_hod":1})")),
       "missing field `type`"},
      {"details with two tags",
       to_json(with(base, "details", R"({"type":"hod_break","type":"hod_break"})")),
       "duplicate field `type`"},
      {"details missing a field",
       to_json(with(base, "details",
                    R"({"type":"lod_break","previous_lod":1,"percent_below_lod":2})")),
       "missing field `break_count`"},
      {"details missing several fields",
       to_json(with(base, "details", R"({"type":"lod_break","break_count":1})")),
       "missing field `previous_lod`"},
      {"details with a duplicate field",
       to_json(with(base, "details",
                    R"({"type":"lod_break","previous_lod":1,"previous_lod":2})")),
       "duplicate field `previous_lod`"},
      {"details as text", to_json(with(base, "details", R"("hod_break")")),
       "invalid type: string \"hod_break\", expected internally tagged enum AlertDetails"},
      {"details tag as number", to_json(with(base, "details", R"({"type":0})")),
       "invalid type: integer `0`, expected variant identifier"},
      {"details array too short",
       to_json(with(base, "details", R"(["hod_break", 1.0, 2.0, 3, null, null])")),
       "invalid length 5, expected struct variant AlertDetails::HodBreak with 6 elements"},
      {"details array too long",
       to_json(with(base, "details", R"(["lod_break", 1.0, 2.0, 3, null, null, 7])")),
       "invalid length 6, expected 5 elements in sequence"},
      {"empty details array", to_json(with(base, "details", "[]")), "missing field `type`"},
      {"trailing text", to_json(base) + " x", "trailing characters at line 1 column " +
                                                  std::to_string(to_json(base).size() + 2)},
      {"second object", to_json(base) + "{}", "trailing characters at line 1 column " +
                                                  std::to_string(to_json(base).size() + 1)},
      {"array", "[" + to_json(base) + "]", "invalid type: sequence, expected struct EvaluatedAlert"},
      {"text", R"("ABCD")", "invalid type: string \"ABCD\", expected struct EvaluatedAlert"},
      {"null", "null", "invalid type: null, expected struct EvaluatedAlert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EvaluatedAlert::from_json_bytes(c.text);
    // Has to stop the test on an unexpected success, since error() may not be called on a result
    // that holds a value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, c.expected);
    // Also confirms that the direct reading refuses the text, which the public entry's error alone
    // would not show.
    expect_readings_agree(c.text);
  }
}

// The byte 0xFF occurs nowhere in valid UTF-8. The test looks for the position in the message and
// leaves the parser's own wording open.
TEST(EvaluatedAlertDecode, InvalidUtf8InsideAStringIsASyntaxFault) {
  std::string text = to_json(with(minimal_alert(), "symbol", "\"AB\xFF\""));
  auto r = EvaluatedAlert::from_json_bytes(text);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().description.find("at line 1 column"), std::string::npos)
      << r.error().description;
}

// Within a level, the first fault in document order wins; a level's missing members are only
// noticed once the object has been read.
TEST(EvaluatedAlertDecode, FirstFaultInDocumentOrderWins) {
  // The bad symbol stands first in the text, yet the missing reasoning is reported: symbol belongs
  // to the alert, an inner level, and the outer evaluation level is finished before the inner ones
  // are judged.
  Members m = without(minimal_alert(), "reasoning");
  m.insert(m.begin(), {"symbol", "1"});
  auto r = decode(m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, "missing field `reasoning`");

  // Both faults are now in the evaluation level. The wrong type of confidence_score comes before
  // the second recommendation in the text, so it is the one reported.
  Members n = with(minimal_alert(), "confidence_score", R"("x")");
  n = with_added(n, "recommendation", R"("PASS")");
  r = decode(n);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, "invalid type: string \"x\", expected f64");
}

// The forms the platform sends are taken by the direct reading (else it would only cost time);
// the shapes it leaves to the tree, and the ones that test how it follows nesting, agree.
TEST(EvaluatedAlertDecode, DirectReadingTakesWhatThePlatformSends) {
  const Members base = minimal_alert();
  // Kept as a string so that cases can cut off the closing brace with substr, append more members
  // and close the object again.
  const std::string hod = testing::kHodBreakDetails;
  const struct {
    const char* name;
    std::string text;
    // Whether the direct reading must produce a value. False does not mean that the message is
    // bad: details whose tag comes late can still decode, by way of the tree.
    bool direct;
  } cases[] = {
      {"minimal", to_json(base), true},
      {"full", to_json(full_alert()), true},
      {"members in any order",
       [&] {
         Members m = full_alert();
         // Reverses the top-level members alone. The details are one member whose text is
         // unchanged, so their tag stays first, which the direct reading needs.
         std::reverse(m.begin(), m.end());
         return to_json(m);
       }(),
       true},
      {"lod break",
       to_json(with(base, "details",
                    R"({"type":"lod_break","previous_lod":5,"percent_below_lod":0,"break_count":1,)"
                    R"("bar_timestamp":null})")),
       true},
      {"top reversal with its lists",
       to_json(with(base, "details",
                    R"({"type":"top_reversal","tier":"strong","gain_from_recent_low_pct":22.5,)"
                    R"("hod":13.1,"hod_breaks":3,"signals":["a","b"],"rsi":null,"message":"m"})")),
       true},
      {"micro squeeze",
       to_json(with(base, "details",
                    R"({"type":"micro_squeeze","apex_bars":7,"apex_price":12.9,"high_slope":-0.1,)"
                    R"("low_slope":0.1,"spread_pct":1.8,"vwap":12.1,"apex_vs_vwap_pct":6.6,)"
                    R"("candles_analyzed":30,"shape":"wedge","message":"m"})")),
       true},
      {"unknown members nested at the top and in the details",
       to_json(with(with_added(base, "x", R"({"type":[{"details":{}}],"symbol":1})"), "details",
                    hod.substr(0, hod.size() - 1) + R"(,"y":{"type":{"type":[1]}},"z":[[{}]]})")),
       true},
      {"tag not first", to_json(with(base, "details", R"({"break_count":4,"previous_hod":1,)"
                                                      R"("percent_above_hod":1,"type":"hod_break"})")),
       false},
      {"tag not first, then a second tag",
       to_json(with(base, "details", R"({"break_count":4,"type":"hod_break","type":"x"})")), false},
      {"details twice", to_json(with_added(base, "details", hod)), false},
      {"details null", to_json(with(base, "details", "null")), false},
      {"details empty", to_json(with(base, "details", "{}")), false},
      {"details nested in the details",
       to_json(with(base, "details", hod.substr(0, hod.size() - 1) + R"(,"details":)" + hod + "}")),
       true},
      {"a list where a scalar is read", to_json(with(base, "price", "[12.5]")), false},
      {"an object where a list is read", to_json(with(base, "reasoning", R"({"a":"b"})")), false},
      {"unknown alternative member nested too deep",
       to_json(with(base, "details", hod.substr(0, hod.size() - 1) + R"(,"y":)" +
                                         std::string(200, '[') + std::string(200, ']') + "}")),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked in both directions: a form that drops out of the direct reading fails here, and so
    // does one that it newly takes. Whether the values are right is left to the next line.
    EXPECT_EQ(evaluated_alert_direct(c.text).has_value(), c.direct);
    expect_readings_agree(c.text);
  }
}

TEST(EnumerationSpellings, RoundTrip) {
  // Covers the seven alert types by number, which requires the enumerators to run from 0 to 6
  // without gaps. A new type needs a higher bound here.
  for (int i = 0; i < 7; ++i) {
    auto t = static_cast<AlertType>(i);
    EXPECT_EQ(alert_type_from_string(to_string(t)), t);
  }
  // The round trip alone would pass with a misspelt name, since both directions would share the
  // mistake. These literals tie the spellings to what messages contain.
  EXPECT_EQ(to_string(AlertType::VolumeAcceleration), "volume_acceleration");
  EXPECT_EQ(to_string(TradeRecommendation::Caution), "CAUTION");
  EXPECT_EQ(to_string(QualityTier::B), "B");
  EXPECT_EQ(to_string(TradingSession::Afterhours), "afterhours");
  // Matching is case-sensitive: the spelling is TAKE, so take has no match.
  EXPECT_FALSE(trade_recommendation_from_string("take"));
  EXPECT_FALSE(quality_tier_from_string("D"));
  EXPECT_EQ(trading_session_from_string("premarket"), TradingSession::Premarket);
  // The first tier is measured against the second as a minimum: A meets a demand for B, and C does
  // not.
  EXPECT_TRUE(tier_passes(QualityTier::A, QualityTier::B));
  EXPECT_FALSE(tier_passes(QualityTier::C, QualityTier::B));
}

}  // namespace
}  // namespace halvenor
