// The recording's line format: which lines are records, their times, and that what the recorder
// writes reads back the same, recordings already on disk included.
#include "alert_monitor_core/recording_format.hpp"

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvenor_types/json_span.hpp"

namespace alert_monitor {
namespace {

using namespace std::chrono;

// Adds the parts without checking them, so an hour or minute beyond its range would simply carry
// over.
system_clock::time_point utc(sys_days day, hours h, minutes mi, seconds s,
                             microseconds us = microseconds{0}) {
  return system_clock::time_point{day + h + mi + s + us};
}

// Lines that are records and lines that are not, each given to the reader without its line break.
// Nothing is thrown or logged for a bad line; an empty result is the whole answer.
TEST(RecordingFormat, RecordingLines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<RecordType> type;  // nothing: not a recording line
    RecordTransport transport;
    // Compared as text, so blanks inside the value matter. Null where no record is expected,
    // because it is not looked at there.
    const char* data;
  };
  // The first case has a closing brace and bracket in and after a string, which a search that
  // ignores quoting would take for the end of the data. The third shows that members are found by
  // name, not by position. The torn line is what a write cut short leaves at the end of a file.
  const Case cases[] = {
      {"alert",
       R"({"received":"2026-12-16T19:40:01.123456Z","transport":"websocket","type":"Alert","data":{"a": [1, "}"]}})",
       RecordType::Alert, RecordTransport::WebSocket, R"({"a": [1, "}"]})"},
      {"evaluated",
       R"({"received":"2026-12-16T19:40:01.5Z","transport":"amqp","type":"Evaluated","data":{"x":1}})",
       RecordType::Evaluated, RecordTransport::Amqp, R"({"x":1})"},
      {"news over quic, members in another order",
       R"({"data":[1],"type":"NewsContext","transport":"quic","received":"2026-12-16T19:40:01Z"})",
       RecordType::NewsContext, RecordTransport::Quic, "[1]"},
      {"torn last line",
       R"({"received":"2026-12-16T19:40:01.123456Z","transport":"quic","type":"NewsCon)",
       std::nullopt, {}, nullptr},
      {"a server message, not a recording", R"({"type":"Alert","data":{}})", std::nullopt, {},
       nullptr},
      {"unknown type",
       R"({"received":"2026-12-16T19:40:01Z","transport":"quic","type":"Ping","data":null})",
       std::nullopt, {}, nullptr},
      {"unknown transport",
       R"({"received":"2026-12-16T19:40:01Z","transport":"pigeon","type":"Alert","data":{}})",
       std::nullopt, {}, nullptr},
      {"no data",
       R"({"received":"2026-12-16T19:40:01Z","transport":"quic","type":"Alert"})", std::nullopt,
       {}, nullptr},
      {"time not a string",
       R"({"received":1766000000,"transport":"quic","type":"Alert","data":{}})", std::nullopt,
       {}, nullptr},
      {"bad time",
       R"({"received":"yesterday","transport":"quic","type":"Alert","data":{}})", std::nullopt,
       {}, nullptr},
      {"not JSON", "hello", std::nullopt, {}, nullptr},
      {"an array", R"(["2026-12-16T19:40:01Z","quic","Alert",{}])", std::nullopt, {}, nullptr},
      {"leap day",
       R"({"received":"2028-02-29T23:59:59Z","transport":"quic","type":"Alert","data":{}})",
       RecordType::Alert, RecordTransport::Quic, "{}"},
      {"leap second",
       R"({"received":"2016-12-31T23:59:60.5Z","transport":"quic","type":"Alert","data":{}})",
       RecordType::Alert, RecordTransport::Quic, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_record_line(c.line);
    // Rows without a type expect a refusal, and their transport and data are placeholders that
    // must not be compared.
    if (!c.type) {
      EXPECT_FALSE(parsed);
      continue;
    }
    // Stops the test here, because the lines below dereference the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, *c.type);
    EXPECT_EQ(parsed->transport, c.transport);
    EXPECT_EQ(parsed->data, c.data);
  }
  auto a = parse_record_line(cases[0].line);
  auto b = parse_record_line(cases[1].line);
  // Also checks the parsed times: 1.5 s less 1.123456 s is 0.376544 s. The short fraction `.5`
  // must mean half a second, not 5 microseconds.
  EXPECT_EQ(b->received - a->received, 376544us);
}

// Times that must be accepted, with the fraction absent, short, of six digits and of nine. The
// last two rows are the first and the last microsecond of the range.
TEST(RecordingFormat, Times) {
  const sys_days day = 2026y / December / 16;
  struct Case {
    const char* text;
    system_clock::time_point at;
  };
  // The nine-digit fraction is cast to the clock's own tick, so the expected value is right on a
  // clock that keeps nanoseconds and on a coarser one. The leap second reads as the first second
  // of the next day.
  const Case cases[] = {
      {"2026-12-16T19:40:01.123456Z", utc(day, 19h, 40min, 1s, 123456us)},
      {"2026-12-16T19:40:01Z", utc(day, 19h, 40min, 1s)},
      {"2026-12-16T19:40:01.5Z", utc(day, 19h, 40min, 1s, 500000us)},
      {"2026-12-16T19:40:01.123456789Z",
       utc(day, 19h, 40min, 1s) + duration_cast<system_clock::duration>(123456789ns)},
      {"2016-12-31T23:59:60Z", utc(2017y / January / 1, 0h, 0min, 0s)},
      {"1970-01-01T00:00:00.000000Z", system_clock::time_point{}},
      {"2199-12-31T23:59:59.999999Z", utc(2199y / December / 31, 23h, 59min, 59s, 999999us)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_record_time(c.text), c.at);
  }
}

// Times the reader must refuse, whether the form is wrong, the date does not exist or the range is
// exceeded.
TEST(RecordingFormat, ImpossibleTimesAreNotRecordingLines) {
  // The short texts, the empty one among them, must be stopped by the length test before single
  // characters are looked at. 19:40:60 shows that second 60 is let through only after 23:59.
  const char* const times[] = {
      "2026-13-45T99:99:99Z",        // month, day, hour, minute and second
      "2026-13-01T10:00:00Z",        // month 13
      "2026-00-01T10:00:00Z",        // month 0
      "2026-12-45T10:00:00Z",        // day 45
      "2026-04-31T10:00:00Z",        // April has 30 days
      "2027-02-29T10:00:00Z",        // not a leap year
      "2026-12-00T10:00:00Z",        // day 0
      "2026-12-16T99:00:00Z",        // hour 99
      "2026-12-16T24:00:00Z",        // hour 24
      "2026-12-16T19:60:00Z",        // minute 60
      "2026-12-16T19:40:61Z",        // second 61
      "2026-12-16T19:40:60Z",        // a leap second only ends a UTC day
      "2026-1-16T19:40:01.000000Z",  // a digit short
      "2026-+1-16T19:40:01Z",        // a sign
      "2026-12-16T19:40: 1Z",        // a blank
      "2026-12-16T19:40:01.Z",       // a fraction without digits
      "2026-12-16T19:40:01+00:00",   // the recorder writes Z
      "2026-12-16 19:40:01Z",        // and T
      "2026-12-16T19:40:01z",
      "1969-12-31T23:59:59Z",        // before what a recording holds
      "2200-01-01T00:00:00Z",        // after it
      "9999-12-31T23:59:59Z",
      "",
  };
  for (const char* time : times) {
    SCOPED_TRACE(time);
    EXPECT_FALSE(parse_record_time(time));
    // The same time inside an otherwise correct line, so that the time alone is the reason for the
    // refusal.
    EXPECT_FALSE(parse_record_line(std::string(R"({"received":")") + time +
                                   R"(","transport":"quic","type":"Alert","data":{}})"));
  }
}

// What the recorder writes reads back as what it was given: the time to the microsecond, the
// transport, the type and the data on one line.
TEST(RecordingFormat, RoundTrip) {
  struct Case {
    const char* name;
    system_clock::time_point received;
    RecordTransport transport;
    RecordType type;
    std::string data;
  };
  const Case cases[] = {
      {"websocket alert", utc(2026y / December / 16, 19h, 40min, 1s, 123456us),
       RecordTransport::WebSocket, RecordType::Alert, R"({"symbol":"KTRA","price":4.1})"},
      {"quic news, whole second", utc(2027y / January / 2, 3h, 4min, 5s), RecordTransport::Quic,
       RecordType::NewsContext, R"({"symbol":"X","headline":"caf\u00e9 \"q\" – ok"})"},
      {"amqp body with line breaks", utc(2026y / December / 16, 0h, 0min, 0s, 7us),
       RecordTransport::Amqp, RecordType::Evaluated, "\n {\r\n\"a\": \"x\\ny\"\n}\n"},
      {"the epoch", system_clock::time_point{}, RecordTransport::Quic, RecordType::Alert, "[]"},
      {"the last microsecond held", utc(2199y / December / 31, 23h, 59min, 59s, 999999us),
       RecordTransport::Amqp, RecordType::Evaluated, "null"},
      {"below a microsecond, cut",
       utc(2026y / June / 1, 12h, 0min, 0s, 1us) + duration_cast<system_clock::duration>(999ns),
       RecordTransport::WebSocket, RecordType::Alert, "{}"},
      // As deep as the monitor's message reader goes, inside the line's own object.
      {"deeply nested data", utc(2026y / June / 1, 12h, 0min, 0s), RecordTransport::Quic,
       RecordType::NewsContext, std::string(100, '[') + std::string(100, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = record_line(c.received, c.transport, c.type, c.data);
    // Shows that the only line break is the last character, which the next step relies on when it
    // cuts one character off.
    ASSERT_EQ(line.find('\n'), line.size() - 1);
    // The line break is removed to give the reader what `getline` would give it.
    auto parsed = parse_record_line(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(parsed) << line;
    // 1 microsecond and 999 nanoseconds must come back as 1 microsecond, cut and not rounded up to
    // 2.
    EXPECT_EQ(parsed->received, floor<microseconds>(c.received));
    EXPECT_EQ(parsed->transport, c.transport);
    EXPECT_EQ(parsed->type, c.type);
    // The data does not come back byte for byte if it had line breaks or white space around it, so
    // the expected text goes through the same two steps as in `record_line`.
    EXPECT_EQ(parsed->data, halvenor::json::single_line(*halvenor::json::value_span(c.data)));
  }
}

// A recording written before reads the same, and writing what was read gives its lines back byte
// for byte.
TEST(RecordingFormat, AnEarlierRecordingReadsBack) {
  // Binary mode keeps the bytes as they are on disk, without any translation of line ends.
  std::ifstream in(AM_TESTDATA_DIR "/recordings/2026-12-16.jsonl", std::ios::binary);
  ASSERT_TRUE(in);
  struct Expected {
    const char* received;
    RecordTransport transport;
    RecordType type;
  };
  // Given as text with six digits of fraction, the form in which `record_time_text` prints a time.
  const Expected expected[] = {
      {"2026-12-16T14:30:00.000000Z", RecordTransport::WebSocket, RecordType::Alert},
      {"2026-12-16T14:30:00.250000Z", RecordTransport::WebSocket, RecordType::NewsContext},
      {"2026-12-16T14:30:01.000007Z", RecordTransport::Quic, RecordType::Alert},
      {"2026-12-16T14:30:02.999999Z", RecordTransport::Amqp, RecordType::Evaluated},
      {"2026-12-16T23:59:59.500000Z", RecordTransport::Quic, RecordType::NewsContext},
      {"2026-12-17T00:00:00.000000Z", RecordTransport::Amqp, RecordType::Evaluated},
  };
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Fails before the loop if the counts differ, since the loop uses the same index for both lists.
  ASSERT_EQ(lines.size(), std::size(expected));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    auto parsed = parse_record_line(lines[i]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(record_time_text(parsed->received), expected[i].received);
    EXPECT_EQ(parsed->transport, expected[i].transport);
    EXPECT_EQ(parsed->type, expected[i].type);
    // `getline` took the line break off and `record_line` ends with one, so it is added to the
    // expected text. Equality also fixes the order of the members and the six digits of the
    // fraction.
    EXPECT_EQ(record_line(parsed->received, parsed->transport, parsed->type, parsed->data),
              lines[i] + "\n");
  }
}

}  // namespace
}  // namespace alert_monitor
