/*
 * Checks when LargeMessageTrim asks for memory to be given back: on the first small message after
 * large ones, and on every kEvery-th message of a long large run. Only the returned decision is
 * tested; no memory is actually trimmed.
 */
#include "alert_monitor_core/memory_return.hpp"

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace alert_monitor {
namespace {

// The smallest size that counts as large; one byte less is treated as small.
constexpr std::size_t kLarge = LargeMessageTrim::kLargeBytes;
constexpr std::size_t kSmall = 900;

TEST(LargeMessageTrim, TrimsWhenARunOfLargeMessagesEndsAndWithinLongRuns) {
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<bool> trims;
  } cases[] = {
      {"small messages only", {kSmall, kSmall, kSmall}, {false, false, false}},
      {"one large message, then small ones", {kSmall, kLarge, kSmall, kSmall},
       {false, false, true, false}},
      {"just under the size counts as small", {kLarge - 1, kSmall}, {false, false}},
      {"two runs", {kLarge, kLarge, kSmall, kLarge, kSmall}, {false, false, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LargeMessageTrim trim;
    std::vector<bool> trims;
    // Order matters, as each answer depends on the sizes before it. In "two runs" the small
    // message after each run trims, and the second run needs a new large message to make a trim
    // due again.
    for (const std::size_t bytes : c.sizes) trims.push_back(trim.after_message(bytes));
    EXPECT_EQ(trims, c.trims);
  }
}

TEST(LargeMessageTrim, LongRunIsTrimmedEveryFewLargeMessages) {
  LargeMessageTrim trim;
  std::size_t trims = 0;
  for (std::uint32_t i = 0; i < 10 * LargeMessageTrim::kEvery; ++i) {
    const bool now = trim.after_message(kLarge);
    EXPECT_EQ(now, (i + 1) % LargeMessageTrim::kEvery == 0) << i;
    trims += now ? 1 : 0;
  }
  EXPECT_EQ(trims, 10u);
  // The run's last large message already trimmed, so the small one that ends the run has nothing
  // left to ask for.
  EXPECT_FALSE(trim.after_message(kSmall)) << "nothing large since the last trim";
}

}  // namespace
}  // namespace alert_monitor
