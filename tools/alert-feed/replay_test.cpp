// Replaying a recording: which lines are recordings, what each target gets, and the pace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "feed.hpp"

namespace alert_feed {
namespace {

using namespace std::chrono_literals;

// Each row is one line with the type and data expected from it. The first payload holds a brace
// inside a string and a space after a colon, so it checks both where the data ends and that its
// text is unchanged.
TEST(Replay, RecordingLines) {
  struct Case {
    const char* name;
    std::string line;
    const char* type;  // nullptr: not a recording line
    const char* data;
  };
  const Case cases[] = {
      {"alert",
       R"({"received":"2026-12-16T19:40:01.123456Z","transport":"websocket","type":"Alert","data":{"a": [1, "}"]}})",
       "Alert", R"({"a": [1, "}"]})"},
      {"evaluated",
       R"({"received":"2026-12-16T19:40:01.5Z","transport":"amqp","type":"Evaluated","data":{"x":1}})",
       "Evaluated", R"({"x":1})"},
      {"torn last line",
       R"({"received":"2026-12-16T19:40:01.123456Z","transport":"quic","type":"NewsCon)", nullptr,
       nullptr},
      {"a server message, not a recording", R"({"type":"Alert","data":{}})", nullptr, nullptr},
      {"unknown type",
       R"({"received":"2026-12-16T19:40:01Z","transport":"quic","type":"Ping","data":null})",
       nullptr, nullptr},
      {"bad time",
       R"({"received":"yesterday","transport":"quic","type":"Alert","data":{}})", nullptr,
       nullptr},
      {"not JSON", "hello", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_recording_line(c.line);
    // For rejected lines only the empty result is checked, as there is no type or data to compare.
    if (c.type == nullptr) {
      EXPECT_FALSE(parsed);
      continue;
    }
    // Has to be an ASSERT: the next lines dereference the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, c.type);
    EXPECT_EQ(parsed->data, c.data);
  }
  auto a = parse_recording_line(cases[0].line);
  auto b = parse_recording_line(cases[1].line);
  // ".5" is 500000 microseconds and ".123456" is 123456, so the difference is 376544. This fails
  // if a short fraction is read as a plain number of microseconds.
  EXPECT_EQ(b->received - a->received, 376544us);
}

// Checks both targets against all three types. The receive times stay at their default because
// replay_text doesn't read them.
TEST(Replay, WhatEachTargetGets) {
  const RecordedMessage alert{{}, "Alert", R"({"s":1})"};
  const RecordedMessage news{{}, "NewsContext", R"({"n":2})"};
  const RecordedMessage evaluated{{}, "Evaluated", R"({"e":3})"};
  EXPECT_EQ(replay_text(alert, ReplayTarget::Server), R"({"type":"Alert","data":{"s":1}})");
  EXPECT_EQ(replay_text(news, ReplayTarget::Server), R"({"type":"NewsContext","data":{"n":2}})");
  EXPECT_FALSE(replay_text(evaluated, ReplayTarget::Server));
  EXPECT_EQ(replay_text(evaluated, ReplayTarget::Broker), R"({"e":3})");
  EXPECT_FALSE(replay_text(alert, ReplayTarget::Broker));
  EXPECT_FALSE(replay_text(news, ReplayTarget::Broker));
}

// Runs one file through the factory and FeedPlan together, so it covers filtering, counting and
// timing as a connection would see them.
TEST(Replay, PlanKeepsTheRecordedPaceDividedBySpeed) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("af-replay-" + std::to_string(::getpid())))
          .string();
  {
    // The inner scope closes the stream, so everything is written out before the factory opens the
    // file.
    std::ofstream out(path);
    // The lines are stamped 0, 2, 4 and 3 seconds after 19:40:00. The second is for the broker
    // only, the fourth steps back in time, and the last is cut off.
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
  // For the server the kept offsets are 0, 4 and 3 seconds. The last is raised to 4 s, and a speed
  // of 10 turns 4 s into 400 ms. Speed 0 makes everything due at once.
  const Case cases[] = {
      {"recorded pace, never backwards", 1.0, {0s, 4s, 4s}},
      {"ten times faster", 10.0, {0ms, 400ms, 400ms}},
      {"as fast as possible", 0.0, {0s, 0s, 0s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh counts for each case, because the factory adds to what it is given.
    ReplayCounts counts;
    std::string error;
    auto factory = replay_source_factory(path, c.speed, ReplayTarget::Server, counts, error);
    ASSERT_TRUE(factory) << error;
    // Five lines in all: three for the server, one torn and one Evaluated.
    EXPECT_EQ(counts.messages, 3u);
    EXPECT_EQ(counts.not_recording, 1u);
    EXPECT_EQ(counts.other_target, 1u);
    FeedConfig config;
    config.rate = 1000;  // not used for a replay
    FeedPlan plan{config, (*factory)()};
    // Labels are the recorded types, in file order, with the Evaluated line left out.
    const char* labels[] = {"Alert", "NewsContext", "Alert"};
    for (int i = 0; i < 3; ++i) {
      Step step = plan.next();
      ASSERT_EQ(step.kind, Step::Kind::Message);
      EXPECT_EQ(step.at, c.due[i]) << i;
      EXPECT_EQ(step.message.label, labels[i]);
    }
    // Once the recording is used up, the plan reports Idle rather than starting again.
    EXPECT_EQ(plan.next().kind, Step::Kind::Idle);
  }
  // The same file for the broker gives the reverse split: one Evaluated message is kept and three
  // are skipped. The torn line counts as not a recording, so it isn't among the three.
  ReplayCounts broker;
  std::string error;
  auto factory = replay_source_factory(path, 1.0, ReplayTarget::Broker, broker, error);
  ASSERT_TRUE(factory);
  EXPECT_EQ(broker.messages, 1u);
  EXPECT_EQ(broker.other_target, 3u);
  // The broker text is the bare payload, without the type and data envelope.
  EXPECT_EQ((*factory)()->next()->text, R"({"n":2})");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace alert_feed
