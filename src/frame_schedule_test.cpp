/*
 * Plays scripted pieces, frames and takes into a FrameSchedule and compares the bytes taken and
 * still waiting with what is expected. The table cases go through run(), which acts as the
 * terminal: it reads next(), keeps a prefix and reports its length to taken(). The other two tests
 * call the schedule directly with larger frames. The expected strings turn on one rule: a take
 * that leaves bytes waiting puts the schedule behind, and until the queue empties a new frame then
 * replaces those at its end that are not begun.
 */
#include "alert_monitor_tui/frame_schedule.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace alert_monitor {
namespace {

// One step of a case: a piece, a frame (with or without the bell), or the terminal taking
// `take` bytes of what waits (kAll: all of them).
struct Step {
  enum Kind { kPiece, kFrame, kBellFrame, kTake } kind;
  std::string bytes = {};
  std::size_t take = 0;
};
constexpr std::size_t kAll = static_cast<std::size_t>(-1);

Step piece(std::string b) { return {Step::kPiece, std::move(b)}; }
Step frame(std::string b) { return {Step::kFrame, std::move(b)}; }
Step bell_frame(std::string b) { return {Step::kBellFrame, std::move(b)}; }
Step take(std::size_t n) { return {Step::kTake, {}, n}; }

// Runs the steps; returns everything the terminal took, then what still waits after "|".
std::string run(const std::vector<Step>& steps) {
  FrameSchedule schedule;
  std::string out;
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::kPiece:
        schedule.add_piece(s.bytes);
        break;
      case Step::kFrame:
      case Step::kBellFrame:
        schedule.add_frame(s.bytes, s.kind == Step::kBellFrame);
        break;
      case Step::kTake: {
        // The prefix is copied into out before taken(), which may clear or shift the bytes this
        // view refers to.
        const std::string_view next = schedule.next();
        // A take of 0 still calls taken(0): with bytes waiting that moves nothing but marks the
        // schedule behind, which is how a case shows a terminal that accepts nothing.
        const std::size_t n = std::min(s.take, next.size());
        out += next.substr(0, n);
        schedule.taken(n);
        break;
      }
    }
  }
  return out + "|" + std::string(schedule.next());
}

TEST(FrameSchedule, WhatTheTerminalGetsNext) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string expected;  // taken "|" waiting
  };
  // The last two cases differ by one byte. AAAA starts at 0 and BBBB at 4: after take(5) BBBB
  // starts before the sent count and is finished, while after take(4) its start equals the count,
  // so CCCC replaces it.
  const Case cases[] = {
      {"a terminal that keeps up gets every byte as given",
       {piece("\n\n"), take(kAll), frame("F1"), take(kAll), bell_frame("F2"), take(kAll),
        frame("F3"), take(kAll)},
       "\n\nF1\aF2F3|"},
      {"frames given together while keeping up all go, in order",
       {frame("F1"), bell_frame("F2"), frame("F3"), take(kAll)},
       "F1\aF2F3|"},
      {"behind: newer frames replace the ones not begun, the frame in progress is finished",
       {frame("AAAA"), take(1), frame("BBBB"), frame("CCCC"), frame("DDDD")},
       "A|AAADDDD"},
      {"a frame not begun at all is replaced too",
       {frame("AAAA"), take(0), frame("BBBB")},
       "|BBBB"},
      {"a replaced frame's bell rings before the newest",
       {frame("AAAA"), take(2), bell_frame("BBBB"), frame("CCCC"), frame("DDDD")},
       "AA|AA\aDDDD"},
      {"bells of several replaced frames ring once",
       {frame("AAAA"), take(0), bell_frame("BBBB"), bell_frame("CCCC"), frame("DDDD")},
       "|\aDDDD"},
      {"the bell of the frame in progress has rung and is not repeated",
       {bell_frame("AAAA"), take(1), frame("BBBB")},
       "\a|AAAABBBB"},
      {"pieces are never replaced, nor frames before them",
       {frame("AAAA"), take(1), frame("BBBB"), piece("pp"), frame("CCCC"), frame("DDDD")},
       "A|AAABBBBppDDDD"},
      {"once caught up, frames queue again as given",
       {frame("AAAA"), take(1), frame("BBBB"), take(kAll), frame("CCCC"), frame("DDDD"),
        take(kAll)},
       "AAAABBBBCCCCDDDD|"},
      {"a frame begun exactly at its first byte after another frame is finished",
       {frame("AAAA"), frame("BBBB"), take(5), frame("CCCC"), frame("DDDD")},
       "AAAAB|BBBDDDD"},
      {"a frame taken whole while others wait is not counted as begun",
       {frame("AAAA"), frame("BBBB"), take(4), frame("CCCC")},
       "AAAA|CCCC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.steps), c.expected);
  }
}

TEST(FrameSchedule, WhatWaitsIsTheRestOfOneFrameAndTheNewestWhateverComes) {
  FrameSchedule schedule;
  const std::string big(10000, 'a');
  schedule.add_frame(big, false);
  schedule.taken(6000);
  for (int i = 0; i < 100000; ++i) {
    schedule.add_frame(std::string(1500, static_cast<char>('0' + i % 10)), i % 7 == 0);
    // These 100 single-byte takes stay inside the big frame, whose rest shrinks from 4000 to 3900,
    // so no newer frame is begun and each replaces the one before it, passing on the bell first
    // set at i = 0.
    if (i % 1000 == 0) schedule.taken(1);
  }
  const std::string_view next = schedule.next();
  // The big frame's rest (4000 less what was taken since), then the newest frame with the bell.
  ASSERT_GT(next.size(), 1501u);
  EXPECT_LE(next.size(), 4000u + 1501u);
  // The subtraction cannot wrap: the assertion above ends the test unless more than 1501 bytes
  // wait, here 3900 + 1501 = 5401.
  EXPECT_EQ(next.substr(0, next.size() - 1501), std::string(next.size() - 1501, 'a'));
  EXPECT_EQ(next.substr(next.size() - 1501), "\a" + std::string(1500, '9'));
  schedule.taken(next.size());
  EXPECT_FALSE(schedule.behind());
  EXPECT_EQ(schedule.waiting(), 0u);
}

TEST(FrameSchedule, AFrameTakenAcrossTheGivingBackOfSpaceStaysWhole) {
  // Large frames in progress: what went out is given back while the rest still waits, and the
  // frame in progress must still count as begun.
  FrameSchedule schedule;
  std::string taken;
  const std::string first(9000, 'x');
  schedule.add_frame(first, false);
  for (int i = 0; i < 8; ++i) {
    const std::string_view next = schedule.next();
    taken += next.substr(0, 1000);
    schedule.taken(1000);
    // Each frame starts at 9000, beyond the at most 8000 bytes sent, so it replaces the one
    // before; only the h frame is left after the last 1000 x bytes.
    schedule.add_frame(std::string(3000, static_cast<char>('a' + i)), false);
  }
  taken += schedule.next();
  EXPECT_EQ(taken, first + std::string(3000, 'h'));
}

}  // namespace
}  // namespace alert_monitor
