/*
 * Checks FrameText's edits against std::string, then its copies, moves and reuse after a move. In
 * the first test both strings get each edit at the same place, and the comparison stops at the
 * first round that differs. The second test changes one buffer after a copy and looks at the
 * other.
 */
#include "alert_monitor_tui/frame_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace alert_monitor {
namespace {

// The buffer against a std::string given the same edits, across several growths.
TEST(FrameText, EditsMatchAStringAcrossGrowth) {
  FrameText text;
  std::string want;
  // The rounds add 9895 bytes, more than the 2048 that grow() starts from doubled twice; rounds 0
  // and 185 also append an empty piece and zero spaces.
  for (int round = 0; round < 400; ++round) {
    const std::string piece(static_cast<std::size_t>(round % 37),
                            static_cast<char>('a' + round % 26));
    text += piece;
    want += piece;
    text += '|';
    want += '|';
    text.append(static_cast<std::size_t>(round % 5), ' ');
    want.append(static_cast<std::size_t>(round % 5), ' ');
    const std::size_t at = want.size() / 2;
    text.insert(at, 3, '#');
    want.insert(at, 3, '#');
    text.insert(text.size(), 1, '.');
    want.insert(want.size(), 1, '.');
    ASSERT_EQ(text.view(), want) << "round " << round;
  }
  text.pop_back();
  want.pop_back();
  EXPECT_EQ(text.view(), want);
  EXPECT_GT(want.size(), 8192u) << "several growths past the first capacity";

  text.clear();
  EXPECT_TRUE(text.empty());
  text += std::string_view("again");
  EXPECT_EQ(text.view(), "again");
}

TEST(FrameText, CopiesAreIndependentAndMovesEmptyTheSource) {
  FrameText a;
  a += std::string_view("frame");
  FrameText b = a;
  b += '!';
  EXPECT_EQ(a.view(), "frame");
  EXPECT_EQ(b.view(), "frame!");
  // Here a already holds text, so the assignment has to replace it, not add to it.
  a = b;
  EXPECT_EQ(a.view(), "frame!");

  FrameText c = std::move(b);
  EXPECT_EQ(c.view(), "frame!");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  b += std::string_view("reused");
  EXPECT_EQ(b.view(), "reused");

  FrameText empty;
  FrameText d = empty;  // copying nothing allocates nothing and appends nothing
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(d.view(), "");
}

}  // namespace
}  // namespace alert_monitor
