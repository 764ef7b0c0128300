// Sample messages shared by the decoding tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvenor::testing {

// Members of a JSON object as (name, raw JSON value text), in order.
using Members = std::vector<std::pair<std::string, std::string>>;

// Values are pasted in as they stand and names aren't escaped, so a string value must bring its
// own quotes. Order and duplicates are kept, which lets tests build objects with repeated names.
inline std::string to_json(const Members& members) {
  std::string out = "{";
  for (const auto& [name, raw] : members) {
    // Only the opening brace is there before the first member, so a length above 1 means a comma
    // is due; an empty list gives {}.
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + raw;
  }
  return out + "}";
}

// Replaces the first member called `name`, or appends it.
inline Members with(Members m, std::string_view name, std::string_view raw) {
  // The list is taken by value, so the caller's copy stays as it was. A replaced member keeps its
  // position, and later members of the same name are left alone.
  for (auto& [n, v] : m) {
    if (n == name) {
      v = raw;
      return m;
    }
  }
  m.emplace_back(name, raw);
  return m;
}

// Appends even when the name is already present, which is how a test gets a duplicate member; use
// with() to change a value instead.
inline Members with_added(Members m, std::string_view name, std::string_view raw) {
  m.emplace_back(name, raw);
  return m;
}

// Removes every member of that name, duplicates too, and returns the list unchanged if there is
// none.
inline Members without(Members m, std::string_view name) {
  std::erase_if(m, [&](const auto& p) { return p.first == name; });
  return m;
}

// Used as the details of both samples. Its type repeats their alert_type, so a test that alters
// one of the two makes them disagree. The pieces join into a single JSON object.
inline const char* const kHodBreakDetails =
    R"({"type":"hod_break","previous_hod":12.35,"percent_above_hod":1.25,"break_count":4,)"
    R"("bar_timestamp":"2024-05-01T13:29:00Z","first_break_ts":"2024-05-01T13:28:05Z",)"
    R"("acceleration_ratio":2.5})";

// An evaluated alert with only its required members.
inline Members minimal_alert() {
  // Each second string is raw JSON: text carries quotes inside the literal, while numbers and
  // objects don't.
  return {
      {"symbol", R"("ABCD")"},
      {"timestamp", R"("2024-05-01T13:30:05Z")"},
      {"alert_type", R"("hod_break")"},
      {"price", "12.5"},
      {"volume", "150000"},
      {"volume_ratio", "3.2"},
      {"session", R"("regular")"},
      {"details", kHodBreakDetails},
      {"quality_tier", R"("A")"},
      {"recommendation", R"("TAKE")"},
      {"confidence_score", "0.82"},
      {"reasoning", R"(["fresh high", "volume surge"])"},
      {"evaluation_latency_us", "412"},
  };
}

// An evaluated alert with every optional member present, shaped like a real one.
inline Members full_alert() {
  // Holds the members of the minimal alert as well, though some differ in value or position. The
  // timestamp uses an offset and milliseconds: 09:30:05.250 at -04:00 is 13:30:05.250 UTC, a
  // quarter of a second after the minimal alert's. The dollar volume agrees with the other
  // figures, 12.5 times 1523400 being 19042500.
  Members m = {
      {"symbol", R"("ABCD")"},
      {"timestamp", R"("2024-05-01T09:30:05.250-04:00")"},
      {"alert_type", R"("hod_break")"},
      {"price", "12.5"},
      {"volume", "1523400"},
      {"volume_ratio", "3.2"},
      {"session", R"("regular")"},
      {"details", kHodBreakDetails},
      {"data_source", R"("polygon-ws")"},
      {"quality_tier", R"("A")"},
      {"company_name", R"("Abcd Therapeutics Holdings Inc.")"},
      {"industry", R"("Biotechnology")"},
      {"sector", R"("Healthcare")"},
      {"avg_volume", "845000"},
      {"gap_percent", "18.4"},
      {"previous_close", "10.0"},
      {"session_open", "11.85"},
      {"short_percent", "14.5"},
      {"market_cap", "245000000.0"},
      {"country", R"("US")"},
      {"float_shares", "12500000"},
      {"true_hod", "12.6"},
      {"watchlist_source", R"("gappers-premarket")"},
      {"reverse_split_date", R"("2023-11-15T00:00:00Z")"},
      {"is_etf", "false"},
      {"shortable_indicator", "1.0"},
      {"shortable_shares", "250000"},
      {"dollar_volume", "19042500.0"},
      {"has_breaking_news", "true"},
      {"breaking_news_keywords", R"(["fda", "approval", "phase 3"])"},
      {"news_sentiment", "0.65"},
      {"latest_news_ts", R"("2024-05-01T13:25:00.250Z")"},
      {"news_headline", R"("Abcd Therapeutics receives FDA approval for lead candidate in rare disease indication")"},
      {"is_contract_news", "false"},
      {"subscription_type", R"("premium")"},
      {"recommendation", R"("TAKE")"},
      {"confidence_score", "0.82"},
      {"total_points", "17"},
      {"historical_win_rate", "0.61"},
      {"sample_size", "214"},
      {"reasoning", R"(["Tier A setup with strong relative volume", "Fresh catalyst: FDA approval within the last 10 minutes", "Float under 20M with elevated short interest", "Break count 4 shows sustained momentum"])"},
      {"evaluation_latency_us", "412"},
  };
  return m;
}

}  // namespace halvenor::testing
