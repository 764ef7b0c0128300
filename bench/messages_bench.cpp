// Decoding speed: typed decoding of evaluated alerts and server rows, against a bare event parse
// (Boost.JSON basic_parser with a handler that does nothing) and a general DOM parse (nlohmann).
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/basic_parser_impl.hpp>
#ifdef AM_BENCH_NLOHMANN
#include <nlohmann/json.hpp>
#endif

#include "alert_monitor_core/formatter.hpp"
#include "alert_monitor_core/server_message.hpp"
#include "halvenor_types/alerts.hpp"
#include "halvenor_types/json_events.hpp"
#include "test_messages.hpp"

namespace {

namespace bj = boost::json;

// The text is built once, on the first call, and the reference stays valid until the program ends.
// The benchmarks take it before their timed loop, so serializing the alert is never part of a
// measured iteration.
const std::string& full_alert() {
  static const std::string text = halvenor::testing::to_json(halvenor::testing::full_alert());
  return text;
}

const std::string& minimal_alert() {
  static const std::string text = halvenor::testing::to_json(halvenor::testing::minimal_alert());
  return text;
}

// An "Alert" message of the alert server: a row with every field present.
const std::string& server_alert() {
  // The compiler joins these raw literals into one string. The float_display piece uses the
  // delimiter x because its value ends in a closing parenthesis followed by a quote, which would
  // end a plain raw literal early.
  static const std::string text =
      R"({"type":"Alert","data":{"timestamp":"2024-05-01T09:30:05.250-04:00",)"
      R"("bar_timestamp":"2024-05-01T09:29:00-04:00","symbol":"ABCD","alert_type":"hod_break",)"
      R"("alert_type_code":"H","alert_type_display":"HOD Break","price":12.5,"move_amount":0.15,)"
      R"("move_percent":1.25,"volume":1523400,"volume_display":"1.5M","volume_ratio":3.2,)"
      R"("tier":"A","tier_display":"A","details":"Lvl: $12.35","country":"US",)"
      R"x("float_display":"12.5M(14%)","float_shares":12500000,"short_percent":14.5,)x"
      R"("reverse_split_date":"2023-11-15T00:00:00Z","market_cap_display":"$245M",)"
      R"("company_name":"Abcd Therapeutics Holdings Inc.","sector":"Healthcare",)"
      R"("industry":"Biotechnology","data_source":"polygon-ws","recommendation":"TAKE",)"
      R"("confidence_score":0.82,"historical_win_rate":0.61,"sample_size":214,)"
      R"("reasoning":["Tier A setup with strong relative volume","Fresh catalyst: FDA approval",)"
      R"("Float under 20M with elevated short interest"],"reversal_signals":[],)"
      R"("breaking_news_keywords":["fda","approval"],"has_breaking_news":true,)"
      R"("news_sentiment":0.65,"latest_news_ts":"2024-05-01T13:25:00.250+00:00",)"
      R"("news_headline":"Abcd Therapeutics receives FDA approval for lead candidate",)"
      R"("subscription_type":"premium","break_count":4,"acceleration_ratio":2.5,)"
      R"("break_velocity":2.0,"move_from_close":25.0}})";
  return text;
}

// Call this after the timed loop, when iterations() holds the final count. Every iteration must
// have read the same text: 1000 iterations over 900 bytes are reported as 900000 bytes and 1000
// items.
void set_rates(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_FromJsonBytes_Full(benchmark::State& state) {
  const std::string& text = full_alert();
  for (auto _ : state) {
    // The result is created and destroyed inside the iteration, so the time includes its
    // destruction as well as the decoding.
    auto r = halvenor::EvaluatedAlert::from_json_bytes(text);
    if (!r) state.SkipWithError(r.error().description.c_str());
    // Nothing else uses the decoded value, so without this the optimizer could drop work that the
    // benchmark is meant to time.
    benchmark::DoNotOptimize(r);
  }
  set_rates(state, text.size());
}
BENCHMARK(BM_FromJsonBytes_Full);

void BM_FromJsonBytes_Minimal(benchmark::State& state) {
  const std::string& text = minimal_alert();
  for (auto _ : state) {
    auto r = halvenor::EvaluatedAlert::from_json_bytes(text);
    if (!r) state.SkipWithError(r.error().description.c_str());
    benchmark::DoNotOptimize(r);
  }
  set_rates(state, text.size());
}
BENCHMARK(BM_FromJsonBytes_Minimal);

// Takes the message in two steps: a new tree for the whole text, then a row from its "data"
// member. Building and destroying the tree are timed in every iteration.
void BM_ServerAlertRow(benchmark::State& state) {
  const std::string& text = server_alert();
  for (auto _ : state) {
    auto v = halvenor::json::parse(text);
    if (!v) state.SkipWithError(v.error().description.c_str());
    // Points into the tree v and owns nothing, so it must not be used after v is destroyed or
    // parsed into again.
    const halvenor::json::Value* data = nullptr;
    for (const auto& m : v->members) {
      // The scan does not stop at a match, so the last "data" member would win if there were
      // several. In this text "type" comes first and "data" second.
      if (m.name == "data") data = &m.value;
    }
    auto row = alert_monitor::AlertRow::from_json(*data);
    if (!row) state.SkipWithError(row.error().description.c_str());
    benchmark::DoNotOptimize(row);
  }
  set_rates(state, text.size());
}
BENCHMARK(BM_ServerAlertRow);

// What the consumers do with an Alert message: decode_server_message, which reads it straight
// from the parser's events into the row.
void BM_ServerAlertRow_ReusedTree(benchmark::State& state) {
  const std::string& text = server_alert();
  for (auto _ : state) {
    // The same text as in BM_ServerAlertRow, but there is no separate tree and no search for
    // "data" here, so the two results compare the two ways of reading one message.
    auto m = alert_monitor::decode_server_message(text);
    if (!m) state.SkipWithError(m.error().description.c_str());
    benchmark::DoNotOptimize(m);
  }
  set_rates(state, text.size());
}
BENCHMARK(BM_ServerAlertRow_ReusedTree);

// The tree reading of the same message, with a tree kept from message to message
// (json::parse_into), as the consumers decoded before the direct reading.
void BM_ServerAlertRow_ReusedTree_Tree(benchmark::State& state) {
  const std::string& text = server_alert();
  // Declared outside the loop so that it outlives each iteration. Moving it inside would turn this
  // into a measurement of a fresh tree per message, which BM_ServerAlertRow already gives.
  halvenor::json::Value v;
  for (auto _ : state) {
    if (auto r = halvenor::json::parse_into(text, v); !r) {
      state.SkipWithError(r.error().description.c_str());
    }
    // Looked up again after each parse, because refilling the tree may move or replace its
    // members.
    const halvenor::json::Value* data = nullptr;
    for (const auto& m : v.members) {
      if (m.name == "data") data = &m.value;
    }
    auto row = alert_monitor::AlertRow::from_json(*data);
    if (!row) state.SkipWithError(row.error().description.c_str());
    benchmark::DoNotOptimize(row);
  }
  set_rates(state, text.size());
}
BENCHMARK(BM_ServerAlertRow_ReusedTree_Tree);

void BM_FromEvaluated(benchmark::State& state) {
  // Decoded once, before the loop, so that only the conversion from typed alert to row is timed. A
  // failure returns before the loop, since there would be no alert to dereference.
  auto alert = halvenor::EvaluatedAlert::from_json_bytes(full_alert());
  if (!alert) {
    state.SkipWithError(alert.error().description.c_str());
    return;
  }
  for (auto _ : state) {
    auto row = alert_monitor::AlertRow::from_evaluated(*alert);
    benchmark::DoNotOptimize(row);
  }
  // Only items are reported: the loop reads no JSON text, so a byte rate would mean nothing.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_FromEvaluated);

// Reference: the tree alone, without typed decoding.
void BM_TreeParse_Full(benchmark::State& state) {
  const std::string& text = full_alert();
  for (auto _ : state) {
    auto v = halvenor::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  set_rates(state, text.size());
}
BENCHMARK(BM_TreeParse_Full);

}  // namespace

// The reference: Boost.JSON's parser with a handler that does nothing, in a file of its own so
// that no other instantiation of the parser in the same file changes what the compiler inlines
// into it (the one of the event pass below made it 5 % slower).
void bare_parse(benchmark::State& state, const std::string& text);

namespace {

// The reader's own event pass (json::read_events: the parser calling the sink's members, whole
// texts joined, each number's exact value) into a sink that takes every event and keeps nothing:
// what the typed decode pays before it does anything with an event.
class TakeAll {
 public:
  bool begin_object() { return true; }
  bool end_object() { return true; }
  bool begin_array() { return true; }
  bool end_array() { return true; }
  bool key(std::string_view) { return true; }
  bool string(std::string_view) { return true; }
  bool number(std::string_view, const halvenor::json::NumberValue&) { return true; }
  bool boolean(bool) { return true; }
  bool null() { return true; }
};

void event_pass(benchmark::State& state, const std::string& text) {
  TakeAll sink;
  for (auto _ : state) {
    const bool ok = halvenor::json::read_events(text, sink);
    if (!ok) state.SkipWithError("read_events failed");
    benchmark::DoNotOptimize(ok);
  }
  set_rates(state, text.size());
}

#ifdef AM_BENCH_NLOHMANN
void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  set_rates(state, text.size());
}

#endif

void BM_BareEventParse_Full(benchmark::State& state) { bare_parse(state, full_alert()); }
BENCHMARK(BM_BareEventParse_Full);
void BM_BareEventParse_Minimal(benchmark::State& state) { bare_parse(state, minimal_alert()); }
BENCHMARK(BM_BareEventParse_Minimal);
void BM_BareEventParse_ServerAlert(benchmark::State& state) { bare_parse(state, server_alert()); }
BENCHMARK(BM_BareEventParse_ServerAlert);
void BM_EventPass_Full(benchmark::State& state) { event_pass(state, full_alert()); }
BENCHMARK(BM_EventPass_Full);
void BM_EventPass_ServerAlert(benchmark::State& state) { event_pass(state, server_alert()); }
BENCHMARK(BM_EventPass_ServerAlert);

#ifdef AM_BENCH_NLOHMANN
void BM_Nlohmann_Full(benchmark::State& state) { nlohmann_parse(state, full_alert()); }
BENCHMARK(BM_Nlohmann_Full);
void BM_Nlohmann_Minimal(benchmark::State& state) { nlohmann_parse(state, minimal_alert()); }
BENCHMARK(BM_Nlohmann_Minimal);
void BM_Nlohmann_ServerAlert(benchmark::State& state) { nlohmann_parse(state, server_alert()); }
BENCHMARK(BM_Nlohmann_ServerAlert);
#endif

}  // namespace
