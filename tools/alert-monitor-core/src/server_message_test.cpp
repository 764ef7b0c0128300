/*
 * Checks what a single server text leads to: a pong, an event on the alert channel, or a warning
 * with the decoder's reason. Most tests go through handle, which runs a text with its own channel,
 * batch and log capture and gathers the results, and the table test then reduces these to one
 * Outcome. The steps in handle depend on their order: the capture starts before the text is
 * handled, and the channel is read only after the batch is gone. Other tests call
 * decode_server_message directly to look at decoded fields or at the kind of error.
 */
#include "alert_monitor_core/server_message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "alert_monitor_core/log.hpp"
#include "am_testing/log_capture.hpp"
#include "server_test_data.hpp"

namespace alert_monitor {
namespace {

using test_data::kNewsData;
using test_data::kRowData;

// Both parts are pasted in as they are, without escaping, so data must already be JSON text and
// type must need no escapes.
std::string message(std::string_view type, std::string_view data) {
  return "{\"type\":\"" + std::string(type) + "\",\"data\":" + std::string(data) + "}";
}

// Captures the log lines of both consumer targets as "level|target|message".
class LogCapture : public am_testing::FormattedLines {
 public:
  // The level goes down to trace because the status and news lines are written at debug and would
  // otherwise be missing from the capture.
  LogCapture() : FormattedLines(256, "%l|%n|%v", log::add_sink, log::remove_sink) {
    log::set_level(spdlog::level::trace);
  }
};

enum class Outcome { Pong, Connected, Disconnected, Row, News, Warn };

const char* name_of(Outcome o) {
  switch (o) {
    case Outcome::Pong:
      return "pong";
    case Outcome::Connected:
      return "Connected";
    case Outcome::Disconnected:
      return "Disconnected";
    case Outcome::Row:
      return "Row";
    case Outcome::News:
      return "News";
    case Outcome::Warn:
      return "WARN";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler can
  // warn when a new outcome has no name here.
  return "?";
}

// Everything one text led to: pongs, events and log lines.
struct Handled {
  int pongs = 0;
  std::vector<AlertEvent> events;
  std::vector<std::string> log;
  std::uint64_t undecodable = 0;  // as counted on the channel
};

// What the text leads to, handed over through a batch; events held in it ahead of the text's
// stay as they are, in front.
Handled handle(std::string_view text, ServerTransport transport = ServerTransport::WebSocket) {
  // Declared first so that it sees each line the text causes. It is still alive when its lines are
  // copied out near the end.
  LogCapture capture;
  auto channel = make_alert_channel();
  Handled out;
  {
    // The inner block destroys the batch before the channel is drained, so events still held in it
    // have been handed over by then.
    EventBatch batch(channel.sender);
    // A marker ahead of the text's own events. If handling the text dropped it or put something
    // before it, the checks on the front event below would fail.
    batch.add(event::Connected{});
    handle_server_text(text, transport, batch, [&out] { ++out.pongs; });
  }
  while (auto e = channel.receiver.try_receive()) out.events.push_back(std::move(*e));
  EXPECT_FALSE(out.events.empty());
  // The expectation above does not stop the function, so front and erase need their own guard
  // against an empty vector.
  if (!out.events.empty()) {
    EXPECT_TRUE(std::holds_alternative<event::Connected>(out.events.front()));
    // With the marker gone, only the text's events remain. A connected status, for example,
    // arrives as two Connected events and leaves one.
    out.events.erase(out.events.begin());
  }
  out.log = capture.lines();
  out.undecodable = channel.receiver.undecodable_count();
  return out;
}

// A pong wins over events, and otherwise the first event decides. Warn is merely what is left when
// neither is found, so the table test checks the warning line itself as well.
Outcome outcome_of(const Handled& h) {
  if (h.pongs > 0) return Outcome::Pong;
  if (!h.events.empty()) {
    const auto& e = h.events.front();
    if (std::holds_alternative<event::Connected>(e)) return Outcome::Connected;
    if (std::holds_alternative<event::Disconnected>(e)) return Outcome::Disconnected;
    if (std::holds_alternative<event::Row>(e)) return Outcome::Row;
    if (std::holds_alternative<event::News>(e)) return Outcome::News;
  }
  return Outcome::Warn;
}

// The text is used twice: as the input and, for a Warn case, as the expected end of the log line.
// With no phrases given, only the count, the start and the end of that line are checked.
struct Case {
  const char* name;
  std::string text;
  Outcome expected;
  // For WARN: phrases the decoder's description must hold.
  std::vector<std::string> phrases = {};
};

TEST(ServerMessageTest, DecodesAndDispatchesByTable) {
  const std::vector<Case> cases = {
      {"ping without data", R"({"type":"Ping"})", Outcome::Pong},
      {"ping with null data", R"({"type":"Ping","data":null})", Outcome::Pong},
      {"ping with object data",
       R"({"type":"Ping","data":{}})",
       Outcome::Warn,
       {"invalid type", "unit variant ServerMessage::Ping"}},
      {"ping with unknown member", R"({"type":"Ping","id":7})", Outcome::Pong},
      {"ping as array", R"(["Ping",null])", Outcome::Pong},
      {"ping array too short",
       R"(["Ping"])",
       Outcome::Warn,
       {"invalid length 1", "adjacently tagged enum ServerMessage"}},
      {"empty array",
       "[]",
       Outcome::Warn,
       {"invalid length 0", "adjacently tagged enum ServerMessage"}},
      {"array too long", R"(["Ping",null,1])", Outcome::Warn, {"invalid length 3"}},
      {"ping with trailing text", R"({"type":"Ping"}x)", Outcome::Warn, {"trailing"}},
      {"ping with trailing white space", "{\"type\":\"Ping\"}  \n", Outcome::Pong},
      {"empty text", "", Outcome::Warn},
      {"status connected", R"({"type":"Status","data":{"connected":true}})", Outcome::Connected},
      {"status data before type", R"({"data":{"connected":true},"type":"Status"})",
       Outcome::Connected},
      {"status disconnected with extra member",
       R"({"type":"Status","data":{"connected":false,"reason":"x"}})", Outcome::Disconnected},
      {"status without connected",
       R"({"type":"Status","data":{}})",
       Outcome::Warn,
       {"missing field `connected`"}},
      {"status connected twice",
       R"({"type":"Status","data":{"connected":true,"connected":false}})",
       Outcome::Warn,
       {"duplicate field `connected`"}},
      {"status data is an array",
       R"({"type":"Status","data":[true]})",
       Outcome::Warn,
       {"invalid type", "struct variant ServerMessage::Status"}},
      {"status data is null",
       R"({"type":"Status","data":null})",
       Outcome::Warn,
       {"struct variant ServerMessage::Status"}},
      {"status connected is a string",
       R"({"type":"Status","data":{"connected":"yes"}})",
       Outcome::Warn,
       {"invalid type"}},
      {"lower-case alert",
       R"({"type":"alert","data":{}})",
       Outcome::Warn,
       {"unknown variant `alert`", "`Alert`, `NewsContext`, `Status`, `Ping`"}},
      {"alert without data", R"({"type":"Alert"})", Outcome::Warn, {"missing field `data`"}},
      {"status without data", R"({"type":"Status"})", Outcome::Warn, {"missing field `data`"}},
      {"type is a number",
       R"({"type":5,"data":null})",
       Outcome::Warn,
       {"invalid type", "variant identifier"}},
      {"no type", R"({"data":null})", Outcome::Warn, {"missing field `type`"}},
      {"type twice", R"({"type":"Ping","type":"Ping"})", Outcome::Warn, {"duplicate field `type`"}},
      {"data twice",
       R"({"type":"Ping","data":null,"data":null})",
       Outcome::Warn,
       {"duplicate field `data`"}},
      {"message is a string",
       R"("Ping")",
       Outcome::Warn,
       {"invalid type", "adjacently tagged enum ServerMessage"}},
      {"message is null", "null", Outcome::Warn, {"adjacently tagged enum ServerMessage"}},
      {"alert data is an array",
       R"({"type":"Alert","data":[1]})",
       Outcome::Warn,
       {"invalid type", "struct AlertRowWrapper"}},
      {"alert row missing a field",
       R"({"type":"Alert","data":{"symbol":"X"}})",
       Outcome::Warn,
       {"missing field"}},
      {"alert with unknown row member", message("Alert", kRowData), Outcome::Row},
      {"alert data before type", "{\"data\":" + std::string(kRowData) + ",\"type\":\"Alert\"}",
       Outcome::Row},
      {"alert as array", "[\"Alert\"," + std::string(kRowData) + "]", Outcome::Row},
      {"news context", message("NewsContext", kNewsData), Outcome::News},
      {"news context missing keywords",
       message(
           "NewsContext",
           R"({"symbol":"NXGN","timestamp":"2024-05-01T13:30:05+00:00","has_breaking_news":true,)"
           R"("articles":[],"lookback_minutes":30})"),
       Outcome::Warn,
       {"missing field `keywords`"}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handled h = handle(c.text);
    // Comparing names makes a failure print words instead of enum numbers. One side is a
    // std::string so that the characters are compared, not two pointers.
    EXPECT_EQ(name_of(outcome_of(h)), std::string(name_of(c.expected)));
    EXPECT_EQ(h.undecodable, c.expected == Outcome::Warn ? 1u : 0u);
    if (c.expected == Outcome::Warn) {
      EXPECT_TRUE(h.events.empty());
      EXPECT_EQ(h.pongs, 0);
      // This has to be an ASSERT because the first line is read right after it.
      ASSERT_EQ(h.log.size(), 1u);
      const std::string prefix =
          "warning|alert_monitor_core::ws_consumer|Failed to parse WebSocket message: ";
      const std::string& line = h.log[0];
      EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
      // The line must end with " - " and the text unchanged. The size check comes first because
      // the subtraction is unsigned and would wrap on a short line; for the empty text it asks for
      // at least 3 characters. Control characters are logged in escaped form, so a Warn text
      // holding them would not match here.
      EXPECT_TRUE(
          line.size() >= c.text.size() + 3 &&
          line.compare(line.size() - c.text.size() - 3, std::string::npos, " - " + c.text) == 0)
          << line;
      // The search covers the whole line, including the text at its end, so a phrase should be one
      // that the text does not contain itself.
      for (const auto& phrase : c.phrases) EXPECT_NE(line.find(phrase), std::string::npos) << line;
    } else {
      // outcome_of looks only at the first event, so a second event or pong from the same text
      // would go unnoticed without these two limits.
      EXPECT_LE(h.events.size(), 1u);
      EXPECT_LE(h.pongs, 1);
    }
  }
}

TEST(ServerMessageTest, DecodedAlertKeepsRowFields) {
  auto m = decode_server_message(message("Alert", kRowData));
  // Both ASSERTs guard a dereference: this one the decoded message, the next one the pointer that
  // is null when the message is not an Alert.
  ASSERT_TRUE(m) << m.error().description;
  const auto* alert = std::get_if<server_message::Alert>(&*m);
  ASSERT_NE(alert, nullptr);
  // The row data also has a member the row does not know, so these values show that it does not
  // disturb the known fields.
  EXPECT_EQ(alert->data.row.symbol, "KTRA");
  EXPECT_EQ(alert->data.row.tier, halvenor::QualityTier::A);
  EXPECT_EQ(alert->data.row.reasoning, std::vector<std::string>{"Relative volume 3.4x"});
}

TEST(ServerMessageTest, WebSocketLogLines) {
  struct LogCase {
    const char* name;
    std::string text;
    std::string line;
  };
  const std::vector<LogCase> cases = {
      {"ping", R"({"type":"Ping"})",
       "info|alert_monitor_core::ws_consumer|Received app-level ping, sending text pong"},
      {"status", R"({"type":"Status","data":{"connected":false}})",
       "debug|alert_monitor_core::ws_consumer|Received status: connected=false"},
      {"news", message("NewsContext", kNewsData),
       "debug|alert_monitor_core::ws_consumer|Received NewsContext for NXGN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handled h = handle(c.text);
    // Comparing with a one-element vector checks the full wording and also that nothing else was
    // logged.
    EXPECT_EQ(h.log, std::vector<std::string>{c.line});
  }
  // An alert is the one decodable message that leaves no line on this transport, even at trace
  // level.
  EXPECT_TRUE(handle(message("Alert", kRowData)).log.empty());
}

// The same messages as over WebSocket, with the other logger name and wording. A ping differs in
// more than wording: it is answered but not logged.
TEST(ServerMessageTest, QuicWordingAndTarget) {
  struct LogCase {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    int pongs;
  };
  const std::vector<LogCase> cases = {
      {"ping answered without a log line", R"({"type":"Ping"})", {}, 1},
      {"status",
       R"({"type":"Status","data":{"connected":true}})",
       {"debug|alert_monitor_core::quic_consumer|QUIC alert: status connected=true"},
       0},
      {"news",
       message("NewsContext", kNewsData),
       {"debug|alert_monitor_core::quic_consumer|QUIC alert: received NewsContext for NXGN"},
       0},
      {"undecodable",
       "nope",
       {"warning|alert_monitor_core::quic_consumer|QUIC alert: failed to parse message: "},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Handled h = handle(c.text, ServerTransport::Quic);
    EXPECT_EQ(h.pongs, c.pongs);
    ASSERT_EQ(h.log.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Only the start is compared, since the line for an undecodable text goes on with the
      // decoder's description. For the ping the list is empty and the loop does not run.
      EXPECT_EQ(h.log[i].rfind(c.lines[i], 0), 0u) << h.log[i];
    }
  }
}

TEST(ServerMessageTest, ClosedChannelIsIgnored) {
  // The receiver is moved into a block of its own and destroyed there, so the batch below sends
  // into a channel that nobody reads.
  auto channel = make_alert_channel();
  { auto gone = std::move(channel.receiver); }
  int pongs = 0;
  {
    // Both texts share one batch, so the ping is handled after an alert that cannot be delivered
    // and must still get its pong.
    EventBatch batch(channel.sender);
    handle_server_text(message("Alert", kRowData), ServerTransport::WebSocket, batch,
                       [&pongs] { ++pongs; });
    handle_server_text(R"({"type":"Ping"})", ServerTransport::WebSocket, batch,
                       [&pongs] { ++pongs; });
  }
  EXPECT_EQ(pongs, 1);
}

TEST(ServerMessageTest, PongTexts) {
  // The WebSocket text is pinned exactly. The QUIC text is pinned by length alone, at 18 bytes, 3
  // more than the 15 here.
  EXPECT_EQ(kWebSocketPong, R"({"type":"Pong"})");
  EXPECT_EQ(kWebSocketPong.size(), 15u);
  EXPECT_EQ(kQuicPong.size(), 18u);
}

std::string read_bytes(const std::filesystem::path& path) {
  // Binary mode and stream buffer iterators keep each byte, including white space, line ends and
  // zero bytes, which matter in a JSON syntax test. A file that cannot be opened gives an empty
  // string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The conformance corpus: no rejected document gets through, and every accepted document gets
// past the JSON reader to the message rules (its error, if any, is not a syntax error).
TEST(ServerMessageTest, JsonTestSuiteDocuments) {
  const std::filesystem::path dir = AM_TESTDATA_DIR "/jsontestsuite/test_parsing";
  // Without the corpus the test is skipped, not failed. The check also comes before the directory
  // iterator, which throws on a missing directory.
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  // Wordings of errors about the message's shape. For an accepted document, a description holding
  // none of them, such as one about trailing text, counts as a syntax error and fails the test.
  const std::vector<std::string> message_faults = {"invalid type",    "invalid length",
                                                   "missing field",   "unknown variant",
                                                   "duplicate field", "invalid value"};
  int rejected = 0;
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    // Names starting with n_ must be rejected and those with y_ accepted as JSON; files with other
    // prefixes are passed over. The length is tested first so that both characters can be read.
    if (name.size() < 2 || (name[0] != 'n' && name[0] != 'y') || name[1] != '_') continue;
    SCOPED_TRACE(name);
    const std::string text = read_bytes(entry.path());
    if (name[0] == 'n') {
      ++rejected;
      // Rejected documents take the whole path, to show that they cause no event and no pong and
      // exactly one warning.
      const Handled h = handle(text);
      EXPECT_TRUE(h.events.empty());
      EXPECT_EQ(h.pongs, 0);
      ASSERT_EQ(h.log.size(), 1u);
      EXPECT_EQ(h.log[0].rfind("warning|", 0), 0u);
    } else {
      ++accepted;
      // Valid JSON need not be a valid message, so both results are allowed here. The text [] is
      // good JSON, for instance, yet fails with "invalid length 0", which is one of the listed
      // faults.
      auto m = decode_server_message(text);
      if (m) continue;
      const auto& d = m.error().description;
      EXPECT_TRUE(
          std::any_of(message_faults.begin(), message_faults.end(),
                      [&d](const std::string& p) { return d.find(p) != std::string::npos; }))
          << d;
    }
  }
  // These floors keep an empty or cut-down corpus from passing unnoticed: at least 101 rejected
  // and 51 accepted documents must have been seen.
  EXPECT_GT(rejected, 100);
  EXPECT_GT(accepted, 50);
}

}  // namespace
}  // namespace alert_monitor
