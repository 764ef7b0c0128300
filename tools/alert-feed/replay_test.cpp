// Replaying a recording: which lines are recordings, what each target gets, and the pace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "alert_monitor_core/amqp_consumer.hpp"
#include "alert_monitor_core/quic_framing.hpp"
#include "alert_monitor_core/ws_consumer.hpp"
#include "feed.hpp"

namespace alert_feed {
namespace {

using namespace std::chrono_literals;

// An empty optional in the table means refusal. Zero is accepted although it lies below the
// smallest pace of 0.001, while "0.0009" and "1e-300" are refused. The whole text has to be the
// number: a space on either side, a trailing letter or a hexadecimal prefix refuses it.
TEST(Replay, Speed) {
  struct Case {
    const char* text;
    std::optional<double> speed;
  };
  const Case cases[] = {
      {"1", 1.0},           {"0", 0.0},         {"2.5", 2.5},        {"0.001", 0.001},
      {"1000000", 1e6},     {"1e3", 1000.0},    {"nan", {}},         {"inf", {}},
      {"-inf", {}},         {"-1", {}},         {"-0.5", {}},        {"1e-300", {}},
      {"0.0009", {}},       {"1000001", {}},    {"1e400", {}},       {"", {}},
      {"2x", {}},           {" 1", {}},         {"1 ", {}},          {"0x10", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    const auto speed = parse_speed(c.text, error);
    EXPECT_EQ(speed, c.speed);
    if (!c.speed) {
      // The message quotes the argument unchanged, so the empty text gives "--speed : must be
      // ...".
      EXPECT_EQ(error, std::string("--speed ") + c.text +
                           ": must be 0 (as fast as possible) or a number from 0.001 to 1000000");
    }
  }
}

// A file of its own in the temporary directory, removed at the end.
struct TempFile {
  // Only the path is made here; the test creates the file. The process id keeps test processes
  // running side by side apart, but two live objects with the same name in one process would share
  // a path.
  explicit TempFile(std::string_view name)
      : path((std::filesystem::temp_directory_path() /
              (std::string(name) + "-" + std::to_string(::getpid())))
                 .string()) {}
  // The result is ignored, so a file that was never created does no harm.
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

// Both arguments are pasted in unescaped: `data` has to be JSON already, and `received` may be an
// impossible time, which some tests rely on. The transport and type are fixed, so each of these
// lines is one for the server target.
std::string recording_line(std::string_view received, std::string_view data) {
  return std::string(R"({"received":")") + std::string(received) +
         R"(","transport":"websocket","type":"Alert","data":)" + std::string(data) + "}";
}

TEST(Replay, LineReaderHoldsNoMoreThanItsBound) {
  constexpr std::size_t kMax = 1000;
  TempFile file("af-lines");
  {
    std::ofstream out(file.path, std::ios::binary);
    // The lengths sit on both sides of the bound: 1000 bytes still come back as a line, 1001 do
    // not. The final "last" has no line break and is expected as a line all the same.
    out << "short\n"
        << std::string(3'000'000, 'x') << "\n"
        << std::string(kMax, 'y') << "\n"
        << std::string(kMax + 1, 'z') << "\n"
        << "\n"
        << std::string(200'000, 'w')  // too long and the last, without a line break
        << "\nafter\nlast";
  }
  const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LineReader reader{fd, kMax};
  using R = LineReader::Result;
  // An overlong line is reported once, with empty text, and reading resumes at the line after it.
  // A blank line has empty text too, so only the result tells it from TooLong or End. End repeats
  // on further calls.
  const std::pair<R, std::string> expected[] = {
      {R::Line, "short"},
      {R::TooLong, ""},
      {R::Line, std::string(kMax, 'y')},
      {R::TooLong, ""},
      {R::Line, ""},
      {R::TooLong, ""},
      {R::Line, "after"},
      {R::Line, "last"},
      {R::End, ""},
      {R::End, ""},
  };
  // One string serves all the calls, so that its capacity shows growth left over from earlier
  // lines as well.
  std::string line;
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reader.next(line), expected[i].first);
    EXPECT_EQ(line, expected[i].second);
    // Twice the bound, 2000 bytes, leaves room for a string that grows by doubling. Collecting the
    // line of 3,000,000 bytes before rejecting it would fail here.
    EXPECT_LE(line.capacity(), 2 * kMax) << "the line grew beyond its bound";
  }
  ::close(fd);
}

TEST(Replay, OverlongLinesAndImpossibleTimesAreSkippedAndCounted) {
  TempFile file("af-skipped");
  {
    std::ofstream out(file.path, std::ios::binary);
    // The first line is 96 bytes, well under the limit of 300 passed below; the second exceeds it
    // by its data, and the third has month 13. The last two end in CRLF, and the text expected for
    // the fourth shows that the carriage return is no part of the message.
    out << recording_line("2026-12-16T19:40:00.000000Z", R"({"n":1})") << "\n"
        << recording_line("2026-12-16T19:40:00.500000Z",
                          "{\"s\":\"" + std::string(2'000'000, 'a') + "\"}")
        << "\n"
        << recording_line("2026-13-45T99:99:99Z", R"({"n":2})") << "\r\n"
        << recording_line("2026-12-16T19:40:02.000000Z", R"({"n":3})") << "\r\n";
  }
  ReplayCounts counts;
  std::string error;
  auto factory = replay_source_factory(file.path, 1.0, ReplayTarget::Server, counts, error, 300);
  ASSERT_TRUE(factory) << error;
  // The counts are complete before a source is made, so the factory has gone through the file by
  // the time it is returned.
  EXPECT_EQ(counts.messages, 2u);
  EXPECT_EQ(counts.too_long, 1u);
  EXPECT_EQ(counts.not_recording, 1u);
  EXPECT_EQ(counts.other_target, 0u);
  EXPECT_EQ(replay_summary(file.path, ReplayTarget::Server, counts, 300),
            "alert-feed: replay " + file.path +
                ": 2 messages; skipped: 1 not a recording, 1 longer than 300 bytes, 0 Evaluated "
                "(not served by an alert server)\n");
  auto source = (*factory)();
  auto first = source->next();
  auto second = source->next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, R"({"type":"Alert","data":{"n":1}})");
  EXPECT_EQ(second->text, R"({"type":"Alert","data":{"n":3}})");
  // The offset runs from the first message: 19:40:02 less 19:40:00 at speed 1 is 2 s. The two
  // skipped lines in between do not shift it.
  EXPECT_EQ(second->due, std::chrono::steady_clock::duration(2s));
  EXPECT_FALSE(source->next());
}

TEST(Replay, TheLargestMessageAMonitorTakesIsReplayed) {
  using alert_monitor::kMaxMessageBodyBytes;
  using alert_monitor::kWebSocketMaxMessageBytes;
  // Because a QUIC message can't be larger than a WebSocket one, the WebSocket case below covers
  // both.
  static_assert(alert_monitor::quic::kMaxMessageSize <= kWebSocketMaxMessageBytes);
  // The server message around the data that the monitor records; the broker's body is the data.
  constexpr std::string_view kMessage = R"({"type":"NewsContext","data":})";
  struct Case {
    const char* name;
    std::string transport;
    std::string type;
    std::size_t data_bytes;
    ReplayTarget target;
  };
  // For the server the limit applies to the wrapped message, so the wrapper's bytes, closing brace
  // included, come off the data. For the broker the data is the whole body and may fill the limit
  // alone.
  const Case cases[] = {
      {"websocket", "websocket", "NewsContext", kWebSocketMaxMessageBytes - kMessage.size(),
       ReplayTarget::Server},
      {"amqp", "amqp", "Evaluated", kMaxMessageBodyBytes, ReplayTarget::Broker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file("af-largest");
    {
      std::ofstream out(file.path, std::ios::binary);
      // The 8 bytes subtracted are the JSON around the letters: six for the opening brace, key,
      // colon and quote, two for the closing quote and brace. The data is then exactly
      // `data_bytes` long.
      out << R"({"received":"2026-12-16T19:40:00.000000Z","transport":")" << c.transport
          << R"(","type":")" << c.type << R"(","data":{"s":")"
          << std::string(c.data_bytes - 8, 'a') << R"("}})" << "\r\n";
    }
    ReplayCounts counts;
    std::string error;
    // The bound is left at its default here. A recorded line is longer than its message, as it
    // also holds the time and the transport, so that default must leave room for them on top of
    // the largest data.
    ASSERT_TRUE(replay_source_factory(file.path, 1.0, c.target, counts, error)) << error;
    EXPECT_EQ(counts.messages, 1u);
    EXPECT_EQ(counts.too_long, 0u);
  }
}

TEST(Replay, RefusesWhatItCannotReplay) {
  TempFile nothing("af-nothing");
  {
    std::ofstream out(nothing.path, std::ios::binary);
    // One line fails on its time and the other is sound but of a type the server target doesn't
    // get. The file therefore has content and still yields no message.
    out << recording_line("2026-13-45T99:99:99Z", R"({"n":1})") << "\n"
        << R"({"received":"2026-12-16T19:40:00Z","transport":"amqp","type":"Evaluated","data":{}})"
        << "\n";
  }
  TempFile empty("af-empty");
  { std::ofstream out(empty.path, std::ios::binary); }
  const std::string dir = std::filesystem::temp_directory_path().string();
  const std::string missing = nothing.path + "-missing";
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  // The first three paths are refused for what they are; reading /dev/zero, for one, would never
  // reach an end. The last two are read through, and their error carries the whole summary so that
  // the user sees why nothing was left.
  const Case cases[] = {
      {"a directory", dir, "cannot replay " + dir + ": it is a directory"},
      {"a device", "/dev/zero", "cannot replay /dev/zero: not a regular file or a pipe"},
      {"missing", missing, "cannot open " + missing + ": No such file or directory"},
      {"an empty file", empty.path,
       "nothing to replay: replay " + empty.path +
           ": 0 messages; skipped: 0 not a recording, 0 longer than 1048832 bytes, 0 Evaluated "
           "(not served by an alert server)"},
      {"nothing for the target", nothing.path,
       "nothing to replay: replay " + nothing.path +
           ": 0 messages; skipped: 1 not a recording, 0 longer than 1048832 bytes, 1 Evaluated "
           "(not served by an alert server)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayCounts counts;
    std::string error;
    EXPECT_FALSE(replay_source_factory(c.path, 1.0, ReplayTarget::Server, counts, error));
    EXPECT_EQ(error, c.error);
  }
}

TEST(Replay, ThePaceHoldsAtTheEndsOfTheRanges) {
  TempFile file("af-pace");
  {
    std::ofstream out(file.path, std::ios::binary);
    // The times are one microsecond and 230 years after the first, the extremes that the division
    // by the speed has to survive.
    out << recording_line("1970-01-01T00:00:00Z", "1") << "\n"
        << recording_line("1970-01-01T00:00:00.000001Z", "2") << "\n"
        << recording_line("2199-12-31T23:59:59.999999Z", "3") << "\n";
  }
  struct Case {
    const char* name;
    double speed;
    std::chrono::steady_clock::duration at_least[3];
    std::chrono::steady_clock::duration at_most[3];
  };
  using std::chrono::hours;
  // At 0.001 the microsecond becomes 1 ms, and 230 years become 230,000, more than a 64-bit count
  // of nanoseconds can hold (about 292 years). The due time must then stay far ahead, here between
  // one and about twenty years, and not wrap round. At 1e6 the 230 years, 7,258,118,400 s, shrink
  // to about 7258 s, which is 2 h and 58 s.
  const Case cases[] = {
      {"slowest: the last one years away, not overflowing to now",
       0.001,
       {0s, 1ms, hours(24 * 365)},
       {0s, 1ms, hours(24 * 366 * 20)}},
      {"fastest", 1e6, {0s, 0s, hours(2)}, {0s, 1us, hours(2) + 1min}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayCounts counts;
    std::string error;
    auto factory = replay_source_factory(file.path, c.speed, ReplayTarget::Server, counts, error);
    ASSERT_TRUE(factory) << error;
    auto source = (*factory)();
    for (int i = 0; i < 3; ++i) {
      auto message = source->next();
      // Both the message and its due time are optional, and both have to be present before the
      // comparisons dereference them.
      ASSERT_TRUE(message && message->due);
      EXPECT_GE(*message->due, c.at_least[i]) << i;
      EXPECT_LE(*message->due, c.at_most[i]) << i;
    }
  }
}

TEST(Replay, WhatEachTargetGets) {
  using alert_monitor::RecordTransport;
  using alert_monitor::RecordType;
  // The first member, left empty in all three lines, plays no part in the texts expected below.
  const alert_monitor::RecordedLine alert{{}, RecordTransport::WebSocket, RecordType::Alert,
                                          R"({"s":1})"};
  const alert_monitor::RecordedLine news{{}, RecordTransport::Quic, RecordType::NewsContext,
                                         R"({"n":2})"};
  const alert_monitor::RecordedLine evaluated{{}, RecordTransport::Amqp, RecordType::Evaluated,
                                              R"({"e":3})"};
  // The server target gets the data wrapped with its type, in the same form whether it was
  // recorded over WebSocket or QUIC. The broker target gets the bare data. A line meant for the
  // other target gives an empty optional.
  EXPECT_EQ(replay_text(alert, ReplayTarget::Server), R"({"type":"Alert","data":{"s":1}})");
  EXPECT_EQ(replay_text(news, ReplayTarget::Server), R"({"type":"NewsContext","data":{"n":2}})");
  EXPECT_FALSE(replay_text(evaluated, ReplayTarget::Server));
  EXPECT_EQ(replay_text(evaluated, ReplayTarget::Broker), R"({"e":3})");
  EXPECT_FALSE(replay_text(alert, ReplayTarget::Broker));
  EXPECT_FALSE(replay_text(news, ReplayTarget::Broker));
}

// A recording the monitor wrote before replays as it was recorded, to each target.
TEST(Replay, AnEarlierRecordingReplays) {
  const std::string path = AM_TESTDATA_DIR "/recordings/2026-12-16.jsonl";
  struct Case {
    const char* name;
    ReplayTarget target;
    std::vector<std::string> texts;
    std::vector<std::chrono::steady_clock::duration> dues;
  };
  using std::chrono::hours;
  using std::chrono::minutes;
  const Case cases[] = {
      {"server",
       ReplayTarget::Server,
       {R"({"type":"Alert","data":{"symbol":"KTRA","company_name":"Kestra Biotech","price":4.12,"timestamp":"2026-12-16T14:29:59.870Z","note":"caf\u00e9 \"quoted\" \\ slash"}})",
        R"({"type":"NewsContext","data":{   "symbol": "KTRA",   "headline": "Kestra wins étude award"  }})",
        R"({"type":"Alert","data":{"symbol":"MOLT","price":12.5,"tags":["a","}"]}})",
        R"({"type":"NewsContext","data":{"symbol":"MOLT","has_breaking_news":false,"articles":[]}})"},
       {0s, 250ms, 1'000'007us, hours(9) + minutes(29) + 59'500ms}},
      {"broker",
       ReplayTarget::Broker,
       {R"({"alert":{"symbol":"MOLT","price":12.5},"score":0.75})", "[1, 2, 3]"},
       {0s, hours(9) + minutes(29) + 57'000'001us}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayCounts counts;
    std::string error;
    auto factory = replay_source_factory(path, 1.0, c.target, counts, error);
    ASSERT_TRUE(factory) << error;
    EXPECT_EQ(counts.messages, c.texts.size());
    EXPECT_EQ(counts.not_recording, 0u);
    EXPECT_EQ(counts.too_long, 0u);
    // The recording holds six messages, four for the server and two for the broker, so whatever
    // one target gets is missing from the other's count.
    EXPECT_EQ(counts.other_target, 6 - c.texts.size());
    auto source = (*factory)();
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      SCOPED_TRACE(i);
      auto message = source->next();
      ASSERT_TRUE(message && message->due);
      EXPECT_EQ(message->text, c.texts[i]);
      // The pace goes through floating point: within a microsecond of the recorded offset.
      EXPECT_LE(std::chrono::abs(*message->due - c.dues[i]), 1us) << message->due->count();
    }
    EXPECT_FALSE(source->next());
  }
}

TEST(Replay, PlanKeepsTheRecordedPaceDividedBySpeed) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("af-replay-" + std::to_string(::getpid())))
          .string();
  {
    std::ofstream out(path);
    // The times run 0, 2, 4, 3 s. The second line is for the broker, the fourth steps back in
    // time, and the fifth breaks off inside its timestamp, as when writing was cut short.
    out << R"({"received":"2026-12-16T19:40:00.000000Z","transport":"websocket","type":"Alert","data":{"n":1}})"
        << "\n"
        << R"({"received":"2026-12-16T19:40:02.000000Z","transport":"amqp","type":"Evaluated","data":{"n":2}})"
        << "\n"
        << R"({"received":"2026-12-16T19:40:04.000000Z","transport":"websocket","type":"NewsContext","data":{"n":3}})"
        << "\n"
        << R"({"received":"2026-12-16T19:40:03.000000Z","transport":"websocket","type":"Alert","data":{"n":4}})"
        << "\n"
        << R"({"received":"2026-12-16T19:40:05.0)";  // torn
  }
  struct Case {
    const char* name;
    double speed;
    std::chrono::steady_clock::duration due[3];
  };
  // The server's lines lie at 0, 4 and 3 s. The last is raised to 4 s so that due times never
  // decrease, and speed 10 then makes 4 s into 400 ms. Speed 0 makes each message due at once
  // instead of dividing by zero.
  const Case cases[] = {
      {"recorded pace, never backwards", 1.0, {0s, 4s, 4s}},
      {"ten times faster", 10.0, {0ms, 400ms, 400ms}},
      {"as fast as possible", 0.0, {0s, 0s, 0s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplayCounts counts;
    std::string error;
    auto factory = replay_source_factory(path, c.speed, ReplayTarget::Server, counts, error);
    ASSERT_TRUE(factory) << error;
    EXPECT_EQ(counts.messages, 3u);
    EXPECT_EQ(counts.not_recording, 1u);
    EXPECT_EQ(counts.other_target, 1u);
    FeedConfig config;
    config.rate = 1000;  // not used for a replay
    FeedPlan plan{config, (*factory)()};
    const char* labels[] = {"Alert", "NewsContext", "Alert"};
    for (int i = 0; i < 3; ++i) {
      Step step = plan.next();
      ASSERT_EQ(step.kind, Step::Kind::Message);
      EXPECT_EQ(step.at, c.due[i]) << i;
      EXPECT_EQ(step.message.label, labels[i]);
    }
    // A finished replay yields Idle rather than Close, so the end of the recording doesn't end the
    // connection.
    EXPECT_EQ(plan.next().kind, Step::Kind::Idle);
  }
  ReplayCounts broker;
  std::string error;
  auto factory = replay_source_factory(path, 1.0, ReplayTarget::Broker, broker, error);
  ASSERT_TRUE(factory);
  // The same file seen from the broker: the line at 2 s is its only message, and the three server
  // lines count as the other target's.
  EXPECT_EQ(broker.messages, 1u);
  EXPECT_EQ(broker.other_target, 3u);
  EXPECT_EQ((*factory)()->next()->text, R"({"n":2})");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace alert_feed
