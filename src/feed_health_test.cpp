/*
 * Drives FeedHealth with hand-moved clocks and compares the exact text it produces, so each
 * expected number follows from the waits in the test. The first tests check report lines: counts,
 * rounding, percentiles, reconnections and connected time, including what carries over from one
 * period to the next. The last one runs a table of event sequences and checks the note left at the
 * end of each. Time moves only through advance(), so events without one between them share the
 * same instant.
 */
#include "alert_monitor_tui/feed_health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace alert_monitor {
namespace {

using namespace std::chrono;

// Both clocks stand still until a test moves them.
struct FakeClocks {
  FeedHealth::SteadyTime steady{hours(1000)};
  // A whole second, so a delay of a few milliseconds puts the alert in the previous second and
  // exercises the negative fraction in on_alert.
  FeedHealth::WallTime wall{sys_days{year{2024} / 5 / 1} + hours(13) + minutes(30)};

  // The lambdas capture this object, so it must outlive the FeedHealth that uses them; the tests
  // declare it first.
  FeedHealth::Clocks clocks() {
    return {[this] { return steady; }, [this] { return wall; }};
  }
  // Moves both clocks by the same amount, as if the wall clock were never adjusted. The cast is
  // needed because the two clocks may have different tick lengths.
  void advance(steady_clock::duration d) {
    steady += d;
    wall += duration_cast<system_clock::duration>(d);
  }
  // An alert stamped `delay` before now.
  halvenor::Instant sent_before(microseconds delay) const {
    return halvenor::Instant(time_point_cast<microseconds>(wall) - delay);
  }
};

// Connected from 5s to 39.8s, which is 34.8s and prints as 35s. The last news comes at 25s, hence
// 35.0s ago at the 60s report. Of the sorted delays 10, 20, 30 and 500ms, p50 is the 2nd and p95
// the 4th.
TEST(FeedHealth, ReportCountsTheMessagesOfThePeriod) {
  FakeClocks t;
  FeedHealth health({}, t.clocks());
  t.advance(seconds(5));
  health.on_connected();
  for (const auto delay :
       {milliseconds(30), milliseconds(10), milliseconds(500), milliseconds(20)}) {
    health.on_alert(t.sent_before(delay));
  }
  health.on_filtered();
  health.on_news();
  t.advance(seconds(20));
  health.on_news();
  t.advance(milliseconds(14'800));
  health.on_disconnected();
  t.advance(milliseconds(20'200));
  EXPECT_EQ(health.report(3, false),
            "Feed health (last 60s): 4 alerts, 2 news, 3 kept, 1 filtered, 3 undecodable, "
            "0 reconnections, connected 35s, newest message 35.0s ago, "
            "alert delay p50 0.020s p95 0.500s max 0.500s");

  // The next period starts empty; undecodable messages are counted from the last report on.
  t.advance(seconds(12));
  // The undecodable count is 5 - 3 = 2. The newest message is still the news from 25s, now 47.0s
  // old, because a report does not forget it.
  EXPECT_EQ(health.report(5, true),
            "Feed health (at exit, last 12s): 0 alerts, 0 news, 0 kept, 0 filtered, "
            "2 undecodable, 0 reconnections, connected 0s, newest message 47.0s ago, "
            "alert delay n/a (no alerts)");
}

// 1.4s rounds down to 1s in both the period length and the connected time, the latter counted
// although the connection is still open.
TEST(FeedHealth, ReportBeforeAnyMessage) {
  FakeClocks t;
  FeedHealth health({}, t.clocks());
  health.on_connected();
  t.advance(milliseconds(1'400));
  EXPECT_EQ(health.report(0, true),
            "Feed health (at exit, last 1s): 0 alerts, 0 news, 0 kept, 0 filtered, "
            "0 undecodable, 0 reconnections, connected 1s, no message yet, "
            "alert delay n/a (no alerts)");
}

// Delays are wall time minus the alert's stamp, so a sender ahead by 250ms yields -0.250s, which
// is reported as it is and not cut to zero.
TEST(FeedHealth, DelaysIncludeTheClockDifferenceEvenWhenNegative) {
  struct Case {
    const char* name;
    std::vector<microseconds> delays;
    const char* expected;
  };
  // With twenty values the single 2000ms outlier shows only in max, since p95 is the 19th. In the
  // last row about 63.8 billion seconds are clamped to the limit of 1000000000.
  const Case cases[] = {
      {"one alert", {microseconds(12'345)}, "p50 0.012s p95 0.012s max 0.012s"},
      {"sender's clock ahead", {microseconds(-250'000)}, "p50 -0.250s p95 -0.250s max -0.250s"},
      {"nearest rank of twenty",
       {1ms,  2ms,  3ms,  4ms,  5ms,  6ms,  7ms,  8ms,  9ms,  10ms,
        11ms, 12ms, 13ms, 14ms, 15ms, 16ms, 17ms, 18ms, 19ms, 2000ms},
       "p50 0.010s p95 0.019s max 2.000s"},
      {"an alert stamped in the year 1",
       {duration_cast<microseconds>(hours(24 * 365 * 2023))},
       "max 1000000000.000s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClocks t;
    FeedHealth health({}, t.clocks());
    // The clock stands still here, so every alert gets exactly the delay listed.
    for (const auto d : c.delays) health.on_alert(t.sent_before(d));
    const std::string line = health.report(0, false);
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
  }
}

// Connected from 5s to 25s, 30s to 33s and 38s to 40s: 20 + 3 + 2 = 25s. The connects at 30s and
// 38s are the two reconnections; the one at 5s follows no established connection.
TEST(FeedHealth, ReconnectionsAreConnectsAfterADisconnect) {
  FakeClocks t;
  FeedHealth health({}, t.clocks());
  health.on_disconnected();  // a failed first attempt
  t.advance(seconds(5));
  health.on_connected();
  t.advance(seconds(10));
  health.on_connected();  // the server reports itself connected: same connection
  t.advance(seconds(10));
  health.on_disconnected();
  health.on_disconnected();  // a failed attempt while disconnected
  t.advance(seconds(5));
  health.on_connected();
  t.advance(seconds(3));
  health.on_disconnected();
  t.advance(seconds(5));
  health.on_connected();
  t.advance(seconds(2));
  const std::string line = health.report(0, false);
  EXPECT_NE(line.find("last 40s): "), std::string::npos) << line;
  EXPECT_NE(line.find(" 2 reconnections, connected 25s, "), std::string::npos) << line;

  // A connection that runs on is counted in each period it spans.
  t.advance(seconds(60));
  // The first report already counted up to its own time, so only the 60s after it appear here.
  EXPECT_NE(health.report(0, false).find(" 0 reconnections, connected 60s, "), std::string::npos);
}

// Connected from 0s to 10s and, from the alert on, from 15s to 25s, 20s in all. The alert has
// already made the link connected, so the later on_connected returns early and counts nothing.
TEST(FeedHealth, AMessageAfterADisconnectIsConnectedTimeButNoReconnection) {
  FakeClocks t;
  FeedHealth health({}, t.clocks());
  health.on_connected();
  t.advance(seconds(10));
  health.on_disconnected();  // the server's own status, while its alerts go on
  t.advance(seconds(5));
  health.on_alert(t.sent_before(1ms));
  t.advance(seconds(5));
  health.on_connected();  // and its status says so again
  t.advance(seconds(5));
  const std::string line = health.report(0, false);
  EXPECT_NE(line.find(" 0 reconnections, connected 20s, "), std::string::npos) << line;
}

// Each row plays its steps on a new FeedHealth and reads the note once, after the last wait.
TEST(FeedHealth, StaleNote) {
  enum class Step { Connect, Disconnect, Alert, News, Wait };
  struct Case {
    const char* name;
    seconds stale_after;
    std::vector<std::pair<Step, milliseconds>> steps;  // a step, then time passes
    const char* note;
  };
  // Rows sit on both sides of the limit: 9999ms shows nothing, exactly 10s shows the note. In the
  // row reconnected after an alert, the alert is 30s old at the end but the connection only 9s, so
  // the note stays empty.
  const Case cases[] = {
      {"off while disconnected", 0s, {{Step::Wait, 100s}}, ""},
      {"off while silent", 0s, {{Step::Connect, 100s}}, ""},
      {"before the first connection: since the start",
       10s,
       {{Step::Wait, 3500ms}},
       " - DISCONNECTED 3s"},
      {"a failed attempt does not restart the count",
       10s,
       {{Step::Wait, 2s}, {Step::Disconnect, 2s}},
       " - DISCONNECTED 4s"},
      {"connected, nothing yet, under the limit", 10s, {{Step::Connect, 9999ms}}, ""},
      {"connected, nothing since connecting",
       10s,
       {{Step::Wait, 7s}, {Step::Connect, 10s}},
       " - NO DATA 10s"},
      {"since the last alert", 10s, {{Step::Connect, 1s}, {Step::Alert, 42s}}, " - NO DATA 42s"},
      {"news counts as data", 10s, {{Step::Connect, 20s}, {Step::Alert, 5s}, {Step::News, 9s}}, ""},
      {"data clears it", 10s, {{Step::Connect, 30s}, {Step::Alert, 0s}}, ""},
      {"disconnect: since the disconnect",
       10s,
       {{Step::Connect, 1s}, {Step::Alert, 30s}, {Step::Disconnect, 12s}},
       " - DISCONNECTED 12s"},
      {"reconnected: since connecting, not since the last alert",
       10s,
       {{Step::Connect, 1s}, {Step::Alert, 1s}, {Step::Disconnect, 20s}, {Step::Connect, 9s}},
       ""},
      {"reconnected and silent",
       5s,
       {{Step::Connect, 1s}, {Step::Alert, 1s}, {Step::Disconnect, 20s}, {Step::Connect, 6s}},
       " - NO DATA 6s"},
      {"the server's own connected status changes nothing",
       10s,
       {{Step::Connect, 8s}, {Step::Connect, 3s}},
       " - NO DATA 11s"},
      {"a server reporting itself disconnected while its alerts keep coming",
       10s,
       {{Step::Connect, 1s}, {Step::Disconnect, 500ms}, {Step::Alert, 1s}, {Step::Alert, 3s}},
       ""},
      {"news after a disconnect: the feed is live",
       10s,
       {{Step::Connect, 1s}, {Step::Disconnect, 2s}, {Step::News, 4s}},
       ""},
      {"an alert before any connection: the feed is live",
       10s,
       {{Step::Wait, 3s}, {Step::Alert, 2s}},
       ""},
      {"live again after a disconnect, then silent: since the message",
       5s,
       {{Step::Connect, 1s}, {Step::Disconnect, 2s}, {Step::Alert, 7s}},
       " - NO DATA 7s"},
      {"disconnected after the last alert: since the disconnect",
       10s,
       {{Step::Connect, 1s}, {Step::Alert, 3s}, {Step::Disconnect, 4s}},
       " - DISCONNECTED 4s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClocks t;
    FeedHealth health(c.stale_after, t.clocks());
    // A limit of zero turns the note off altogether, even while disconnected.
    EXPECT_EQ(health.stale_note_enabled(), c.stale_after > 0s);
    for (const auto& [step, then] : c.steps) {
      switch (step) {
        case Step::Connect:
          health.on_connected();
          break;
        case Step::Disconnect:
          health.on_disconnected();
          break;
        case Step::Alert:
          health.on_alert(t.sent_before(1ms));
          break;
        case Step::News:
          health.on_news();
          break;
        // Sends no event, so a leading Wait leaves the link in its initial state, which the note
        // also shows as disconnected.
        case Step::Wait:
          break;
      }
      // Time passes after the step, so the last wait counts towards the age in the note; a wait of
      // 0s reads it at the very moment of the event.
      t.advance(then);
    }
    EXPECT_EQ(health.stale_note(), c.note);
  }
}

}  // namespace
}  // namespace alert_monitor
