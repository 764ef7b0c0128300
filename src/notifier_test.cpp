/*
 * Checks three pieces that take an alert from table row to started command: turning a row into
 * display texts, putting those texts into a command's argument list, and deciding whether a
 * notification may start now. The first two are plain value tests, where a row or a set of fields
 * goes in and strings are compared. The gate keeps state between calls, so its tests feed it an
 * ordered series of admissions and reports. Time and the number of running commands are passed in
 * by the caller, which lets a minute-long window be tested without waiting.
 */
#include "alert_monitor_tui/notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace alert_monitor {
namespace {

using namespace std::chrono;
using halvenor::AlertType;
using halvenor::QualityTier;
using Argv = std::vector<std::string>;

// Every field holds a different non-empty text, so a placeholder replaced by the wrong field shows
// up in the comparison. Cases that need another value change their own copy.
NotificationFields sample_fields() {
  return NotificationFields{.symbol = "QPSI",
                            .tier = "A",
                            .alert_type = "HOD Break",
                            .price = "$4.12",
                            .move = "+1.23%",
                            .headline = "FDA approves",
                            .time = "09:30:05"};
}

// Replacement works within one argument at a time and in a single pass: text that came from a
// value is not scanned again, so a symbol of "{tier}{headline}" stays as it is. Names must match
// exactly, including case; in "{{symbol}}" just the inner part is a placeholder, giving "{QPSI}".
TEST(ExpandCommand, ReplacesPlaceholdersInsideEachArgument) {
  struct Case {
    const char* name;
    Argv command;
    // Null means the sample fields are used unchanged. The lambdas in the table capture nothing,
    // so they convert to this plain function pointer.
    void (*change)(NotificationFields&);
    Argv expected;
  };
  const Case cases[] = {
      {"every placeholder",
       {"notify-send", "{tier} {symbol}", "{alert_type} {price} {move}", "{headline}", "{time}"},
       nullptr,
       {"notify-send", "A QPSI", "HOD Break $4.12 +1.23%", "FDA approves", "09:30:05"}},
      {"repeated and adjacent",
       {"p", "{symbol}{symbol}-{tier}{tier}"},
       nullptr,
       {"p", "QPSIQPSI-AA"}},
      {"unknown and unfinished placeholders stay",
       {"p", "{unknown} {Symbol} {symbol", "symbol}", "{}", "{ symbol}", "{{symbol}}"},
       nullptr,
       {"p", "{unknown} {Symbol} {symbol", "symbol}", "{}", "{ symbol}", "{QPSI}"}},
      {"no placeholder",
       {"/usr/bin/logger", "-t", "alerts"},
       nullptr,
       {"/usr/bin/logger", "-t", "alerts"}},
      {"empty value keeps its argument",
       {"p", "{headline}", "x{headline}y"},
       [](NotificationFields& f) { f.headline.clear(); },
       {"p", "", "xy"}},
      {"shell syntax arrives literally",
       {"p", "{symbol}"},
       [](NotificationFields& f) { f.symbol = "$(touch x); rm -rf / `id` | cat > y"; },
       {"p", "$(touch x); rm -rf / `id` | cat > y"}},
      {"a blank never splits an argument",
       {"p", "{symbol}", "[{symbol}]"},
       [](NotificationFields& f) { f.symbol = "a b\tc\nd"; },
       {"p", "a b\tc\nd", "[a b\tc\nd]"}},
      {"quotes and backslashes",
       {"p", "'{symbol}'"},
       [](NotificationFields& f) { f.symbol = "\"'\\"; },
       {"p", "'\"'\\'"}},
      {"a value holding a placeholder is not expanded again",
       {"p", "{symbol} {tier}"},
       [](NotificationFields& f) { f.symbol = "{tier}{headline}"; },
       {"p", "{tier}{headline} A"}},
      {"multi-byte text",
       {"p", "{alert_type}: {headline}"},
       [](NotificationFields& f) {
         f.alert_type = "μSqueeze";
         f.headline = "Ünïcödé ✓";
       },
       {"p", "μSqueeze: Ünïcödé ✓"}},
      {"placeholder as the program", {"{symbol}", "x"}, nullptr, {"QPSI", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationFields fields = sample_fields();
    if (c.change != nullptr) c.change(fields);
    const Argv argv = expand_command(c.command, fields);
    EXPECT_EQ(argv, c.expected);
    // The argument count must not depend on the values: an empty headline still yields an empty
    // argument, and blanks or newlines in a symbol do not split one.
    EXPECT_EQ(argv.size(), c.command.size());
  }
}

halvenor::Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(NotificationFields, TextsAreTheTablesTexts) {
  AlertRow row;
  // The instant is in UTC and the second member is the offset in seconds: 13:30:05 with -4 hours
  // gives the expected 09:30:05.
  row.timestamp = LocalDateTime{utc(2024, 5, 1, 13, 30, 5), -4 * 3600};
  row.symbol = "NXGN";
  row.alert_type = AlertType::VolumeAcceleration;
  row.alert_type_display = "Volume Accel";
  // 0.125 is exact in binary, so it is a true tie between 0.12 and 0.13; the expected text takes
  // the even digit.
  row.price = 0.125;
  // Negative zero keeps its sign in the text, hence "-0.00%" and not "+0.00%".
  row.move_percent = -0.0;
  row.tier = QualityTier::B;
  row.tier_display = "B";
  row.news_headline = "Old headline";  // without breaking news it is not shown

  auto f = NotificationFields::from_row(row);
  EXPECT_EQ(f.symbol, "NXGN");
  EXPECT_EQ(f.tier, "B");
  EXPECT_EQ(f.alert_type, "Volume Accel");
  EXPECT_EQ(f.price, "$0.12");
  EXPECT_EQ(f.move, "-0.00%");
  EXPECT_EQ(f.headline, "");
  EXPECT_EQ(f.time, "09:30:05");

  row.has_breaking_news = true;
  row.news_headline = "Guidance raised";
  // The nearest double to 12.345 lies slightly above it, so this is no tie and rounds up to 12.35.
  row.move_percent = 12.345;
  row.price = 1234.5;
  row.alert_type_display = "Micro Squeeze";
  EXPECT_EQ(NotificationFields::from_row(row).headline, "Guidance raised");
  EXPECT_EQ(NotificationFields::from_row(row).move, "+12.35%");
  EXPECT_EQ(NotificationFields::from_row(row).price, "$1234.50");
  EXPECT_EQ(NotificationFields::from_row(row).alert_type, "Micro Squeeze");

  // The breaking news flag is still set here, so this covers a flagged row that has no headline:
  // the text is empty.
  row.news_headline.reset();
  EXPECT_EQ(NotificationFields::from_row(row).headline, "");
}

// Small limits keep the step tables short: the fourth start within 60 s is over the rate, and two
// running commands already count as busy.
NotifierLimits gate_limits() {
  NotifierLimits limits;
  limits.max_per_minute = 3;
  limits.max_running = 2;
  limits.rate_window = 60s;
  limits.report_every = 10s;
  return limits;
}

TEST(NotificationGate, StartsWithinTheRateAndWhileFewRunDropsTheRest) {
  using Verdict = NotificationGate::Verdict;
  struct Step {
    // Offset from t0, not from the previous step.
    milliseconds at;
    std::size_t running;
    Verdict verdict;
    // True just for the drop that opens a spell, whichever limit caused it; a later drop for the
    // other reason does not set it again.
    bool first_drop;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the sliding case the start at 0 ms still counts at 59999 ms and has left the window at
  // exactly 60000 ms. The start made then fills the window again with those of 10 and 20 ms, so
  // 60001 ms is refused, and 60010 ms is admitted once the 10 ms start has left.
  const Case cases[] = {
      {"up to the rate, then over it",
       {{0ms, 0, Verdict::start, false},
        {1ms, 1, Verdict::start, false},
        {2ms, 0, Verdict::start, false},
        {3ms, 0, Verdict::over_rate, true},
        {4ms, 0, Verdict::over_rate, false}}},
      {"the window slides",
       {{0ms, 0, Verdict::start, false},
        {10ms, 0, Verdict::start, false},
        {20ms, 0, Verdict::start, false},
        {59999ms, 0, Verdict::over_rate, true},
        {60000ms, 0, Verdict::start, false},
        {60001ms, 0, Verdict::over_rate, false},
        {60010ms, 0, Verdict::start, false}}},
      {"too many running is a drop that uses up no start",
       {{0ms, 2, Verdict::busy, true},
        {1ms, 5, Verdict::busy, false},
        {2ms, 1, Verdict::start, false},
        {3ms, 1, Verdict::start, false},
        {4ms, 0, Verdict::start, false},
        {5ms, 0, Verdict::over_rate, false}}},
      {"the rate is looked at before how many run",
       {{0ms, 0, Verdict::start, false},
        {1ms, 0, Verdict::start, false},
        {2ms, 0, Verdict::start, false},
        {3ms, 2, Verdict::over_rate, true},
        {4ms, 2, Verdict::over_rate, false}}},
  };
  const NotificationGate::Clock::time_point t0{hours(1)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationGate gate(gate_limits());
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.at.count());
      const auto decision = gate.admit(t0 + step.at, step.running);
      EXPECT_EQ(decision.verdict, step.verdict);
      EXPECT_EQ(decision.first_drop, step.first_drop);
    }
  }
}

TEST(NotificationGate, DropsAreToldOncePerPeriodUntilAQuietOneAndAtExit) {
  using Dropped = NotificationGate::Dropped;
  const NotificationGate::Clock::time_point t0{hours(1)};
  NotificationGate gate(gate_limits());
  EXPECT_EQ(gate.report_due(), std::nullopt);
  EXPECT_EQ(gate.report(t0, true), std::nullopt) << "nothing dropped, nothing told at exit";

  for (int i = 0; i < 4; ++i) (void)gate.admit(t0, 0);  // the last one over the rate
  // Two are running, yet the verdict is over_rate because the rate is checked first. This drop
  // joins the count but does not move the due time, which stays 10 s after the first drop.
  EXPECT_TRUE(gate.admit(t0 + 1ms, 2).verdict == NotificationGate::Verdict::over_rate);
  EXPECT_EQ(gate.report_due(), t0 + 10s);
  EXPECT_EQ(gate.report(t0 + 9999ms, false), std::nullopt) << "not due yet";
  EXPECT_EQ(gate.report(t0 + 10s, false), (Dropped{.over_rate = 2, .busy = 0}));
  EXPECT_EQ(gate.report_due(), t0 + 20s);

  // The window has passed: a start, then drops while busy, without another warning.
  EXPECT_TRUE(gate.admit(t0 + 61s, 0).verdict == NotificationGate::Verdict::start);
  // No report was asked for at t0 + 20 s, so the spell is still open; neither the elapsed time nor
  // the start in between closes it.
  EXPECT_FALSE(gate.admit(t0 + 62s, 2).first_drop);
  EXPECT_FALSE(gate.admit(t0 + 63s, 2).first_drop);
  EXPECT_EQ(gate.report(t0 + 64s, false), (Dropped{.over_rate = 0, .busy = 2}));
  // The next period runs from the moment of the late report, 64 s + 10 s, and not from the missed
  // due time of 20 s.
  EXPECT_EQ(gate.report_due(), t0 + 74s);

  // A period without a drop ends the spell: nothing told, and the next drop warns again.
  EXPECT_EQ(gate.report(t0 + 74s, false), std::nullopt);
  EXPECT_EQ(gate.report_due(), std::nullopt);
  const auto again = gate.admit(t0 + 80s, 2);
  EXPECT_TRUE(again.verdict == NotificationGate::Verdict::busy);
  EXPECT_TRUE(again.first_drop);

  // At exit the count comes whether or not it is due.
  EXPECT_EQ(gate.report(t0 + 81s, true), (Dropped{.over_rate = 0, .busy = 1}));
}

}  // namespace
}  // namespace alert_monitor
