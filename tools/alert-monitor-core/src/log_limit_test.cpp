/*
 * Checks the rate limiter with made-up times, then the limited line with a clock the test moves by
 * hand, so no test sleeps. The table cases turn each verdict into a short string. The LimitedLine
 * tests compare the formatted output captured through the real loggers, including what the
 * destructor writes.
 */
#include "alert_monitor_core/log_limit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert_monitor_core/log.hpp"
#include "am_testing/log_capture.hpp"

namespace alert_monitor::log {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimiter::Clock;

// "w" for a line written, "-" for one left out, "+N" for a count of N written before it.
std::string verdicts(RateLimiter& limiter, const std::vector<Clock::duration>& times) {
  // Times are offsets from the clock's epoch, so the first line may arrive at time zero and must
  // still open a period.
  const Clock::time_point start{};
  std::string out;
  for (const auto t : times) {
    const auto v = limiter.admit(start + t);
    if (!out.empty()) out += ' ';
    if (v.left_out > 0) out += "+" + std::to_string(v.left_out);
    out += v.write ? "w" : "-";
  }
  return out;
}

// Each case runs on a new limiter. left_at_end is the count still pending after the last line, as
// when a burst is followed by nothing.
TEST(RateLimiterTest, FewLinesASecondAndTheCountWithTheNextOneWritten) {
  struct Case {
    const char* name;
    std::vector<Clock::duration> times;
    std::string expected;
    std::uint64_t left_at_end;
  };
  const std::vector<Case> cases = {
      {"a few lines pass", {0ms, 10ms, 20ms}, "w w w", 0},
      {"a burst: five pass, the rest are counted",
       {0ms, 1ms, 2ms, 3ms, 4ms, 5ms, 6ms, 7ms},
       "w w w w w - - -",
       3},
      {"the next period's first line brings the count",
       {0ms, 1ms, 2ms, 3ms, 4ms, 5ms, 6ms, 1000ms, 1001ms},
       "w w w w w - - +2w w",
       0},
      {"just before the period ends is still left out",
       {0ms, 1ms, 2ms, 3ms, 4ms, 999ms, 1000ms},
       "w w w w w - +1w",
       0},
      {"a steady flood: five a second and one count a second",
       {0ms,    100ms,  200ms,  300ms,  400ms,  500ms,  600ms,  700ms,  800ms,  900ms, 1000ms,
        1100ms, 1200ms, 1300ms, 1400ms, 1500ms, 1600ms, 1700ms, 1800ms, 1900ms, 2000ms},
       "w w w w w - - - - - +5w w w w w - - - - - +5w",
       0},
      {"a period starts with a line, not on the clock",
       {0ms, 1ms, 2ms, 3ms, 4ms, 5ms, 10'500ms, 10'600ms, 10'700ms, 10'800ms, 10'900ms, 11'100ms,
        11'500ms},
       "w w w w w - +1w w w w w - +1w",
       0},
      {"quiet lines never count", {0s, 2s, 4s, 6s, 8s, 10s, 12s}, "w w w w w w w", 0},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since the expectations below are shared by all of
    // them.
    SCOPED_TRACE(c.name);
    RateLimiter limiter;
    EXPECT_EQ(verdicts(limiter, c.times), c.expected);
    EXPECT_EQ(limiter.take_left_out(), c.left_at_end);
    EXPECT_EQ(limiter.take_left_out(), 0u);  // taken once
  }
}

// Eight lines leave three out, and taking that count resets it. The next period's first line must
// then carry zero, or the same three would be reported twice.
TEST(RateLimiterTest, ACountTakenAtTheEndIsNotRepeated) {
  RateLimiter limiter;
  const Clock::time_point start{};
  for (int i = 0; i < 8; ++i) (void)limiter.admit(start + std::chrono::milliseconds(i));
  EXPECT_EQ(limiter.take_left_out(), 3u);
  const auto next = limiter.admit(start + 2s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.left_out, 0u);
}

class LimitedLineTest : public ::testing::Test {
 protected:
  // The pattern prints level, logger name and message, without a time, so that whole lines can be
  // compared.
  LimitedLineTest() : lines_(64, "%l|%n|%v", add_sink, remove_sink) {
    // Loggers start at off, so without this nothing would reach the capture.
    set_level(spdlog::level::trace);
  }
  // The level is shared by the whole process; put back to off so that it does not leak into later
  // tests.
  ~LimitedLineTest() override { set_level(spdlog::level::off); }

  am_testing::FormattedLines lines_;
  // Stands still unless a test moves it, so lines written in a row fall into the same period.
  Clock::time_point now_{};
};

TEST_F(LimitedLineTest, WritesTheBurstThenTheCountBeforeTheNextLineAndAtTheEnd) {
  {
    LimitedLine line("alert_monitor_core::ws_consumer", spdlog::level::warn,
                     "Failed to parse WebSocket message", [this] { return now_; });
    for (int i = 0; i < 20; ++i) line.write("Failed to parse WebSocket message: {} - {}", "e", i);
    now_ += 1500ms;
    line.write("Failed to parse WebSocket message: {} - {}", "e", 20);
    for (int i = 21; i < 30; ++i) line.write("Failed to parse WebSocket message: {} - {}", "e", i);
  }  // the end of the connection
  const std::string w = "warning|alert_monitor_core::ws_consumer|";
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) {
    expected.push_back(w + "Failed to parse WebSocket message: e - " + std::to_string(i));
  }
  expected.push_back(w + "Suppressed 15 similar log lines: Failed to parse WebSocket message");
  for (int i = 20; i < 25; ++i) {
    expected.push_back(w + "Failed to parse WebSocket message: e - " + std::to_string(i));
  }
  expected.push_back(w + "Suppressed 5 similar log lines: Failed to parse WebSocket message");
  EXPECT_EQ(lines_.lines(), expected);
}

// Six lines leave one out, which the first flush reports in the singular. The second flush and the
// destructor find nothing pending, so the total stays at five lines plus one count. The quiet
// line, never written to, adds nothing when it is destroyed.
TEST_F(LimitedLineTest, OneLeftOutIsOneLineAndNothingIsDueWithoutAny) {
  {
    LimitedLine line("alert_monitor_core::consumer", spdlog::level::err,
                     "Failed to parse evaluated alert", [this] { return now_; });
    for (int i = 0; i < 6; ++i) line.write("Failed to parse evaluated alert: {}", i);
    line.flush();
    line.flush();
  }
  { LimitedLine quiet("alert_monitor_core::consumer", spdlog::level::err, "quiet"); }
  const auto lines = lines_.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines.back(),
            "error|alert_monitor_core::consumer|Suppressed 1 similar log line: Failed to parse "
            "evaluated alert");
}

TEST_F(LimitedLineTest, NothingIsCountedWhileTheLevelIsOff) {
  set_level(spdlog::level::off);
  {
    LimitedLine line("alert_monitor_core::ws_consumer", spdlog::level::info,
                     "Received WS ping, sending WS pong", [this] { return now_; });
    for (int i = 0; i < 50; ++i) line.write("Received WS ping, sending WS pong");
    // Raised before the destructor runs, so a pending count would show up. Had the 50 lines been
    // counted while off, 45 of them would be reported here.
    set_level(spdlog::level::trace);
  }
  EXPECT_TRUE(lines_.lines().empty());
}

}  // namespace
}  // namespace alert_monitor::log
