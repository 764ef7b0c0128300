#include "alert_monitor_tui/source_choice.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace alert_monitor {
namespace {

constexpr std::uint32_t kSeeds[] = {1, 2, 7, 42, 12345, 0xdeadbeef};

TEST(SourceChoice, NothingReadyTakesNothing) {
  SourceChoice choice(1);
  EXPECT_FALSE(choice.any_ready());
  EXPECT_EQ(choice.take(), std::nullopt);
  choice.set_ready(3);
  choice.clear(3);
  EXPECT_EQ(choice.take(), std::nullopt);
}

TEST(SourceChoice, ALoneReadySourceIsTakenAtOnce) {
  for (const auto seed : kSeeds) {
    SCOPED_TRACE(seed);
    SourceChoice choice(seed);
    for (const std::size_t source : {0u, 5u, 15u, 5u, 5u}) {
      choice.set_ready(source);
      EXPECT_EQ(choice.take(), source);
      EXPECT_FALSE(choice.any_ready());
    }
  }
}

// Every source ready at once is taken once, each in its turn, before any is taken twice.
TEST(SourceChoice, EveryReadySourceIsTakenOnce) {
  struct Case {
    const char* name;
    std::vector<std::size_t> ready;
  };
  const Case cases[] = {{"two", {0, 1}},
                        {"seven, not from zero", {1, 2, 3, 4, 5, 6, 7}},
                        {"all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}};
  for (const auto& c : cases) {
    for (const auto seed : kSeeds) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(seed);
      SourceChoice choice(seed);
      for (const auto s : c.ready) choice.set_ready(s);
      std::set<std::size_t> taken;
      for (std::size_t pass = 0; pass < c.ready.size(); ++pass) {
        const auto source = choice.take();
        ASSERT_TRUE(source.has_value());
        EXPECT_TRUE(taken.insert(*source).second) << "taken twice: " << *source;
      }
      EXPECT_EQ(taken, std::set<std::size_t>(c.ready.begin(), c.ready.end()));
      EXPECT_EQ(choice.take(), std::nullopt);
    }
  }
}

// Sources that are ready again as soon as they have been handled (a flood of events, a stream of
// keys) never keep another ready source waiting for more than twice as many passes as there are
// sources.
TEST(SourceChoice, NoReadySourceStarvesUnderAStreamOfOthers) {
  struct Case {
    const char* name;
    std::vector<std::size_t> streams;  // ready again right after each take
    std::size_t waiting;               // made ready once, at some pass
  };
  const Case cases[] = {
      {"one stream", {0}, 1},
      {"six streams", {0, 1, 2, 4, 5, 6}, 3},
      {"fifteen streams", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15}, 14}};
  for (const auto& c : cases) {
    for (const auto seed : kSeeds) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(seed);
      SourceChoice choice(seed);
      for (const auto s : c.streams) choice.set_ready(s);
      const std::size_t bound = 2 * (c.streams.size() + 1);
      for (std::size_t start = 0; start < 50; ++start) {
        for (std::size_t pass = 0; pass < start; ++pass) {
          const auto source = choice.take();
          ASSERT_TRUE(source.has_value());
          choice.set_ready(*source);
        }
        choice.set_ready(c.waiting);
        std::size_t passes = 0;
        for (;;) {
          const auto source = choice.take();
          ASSERT_TRUE(source.has_value());
          ++passes;
          if (*source == c.waiting) break;
          choice.set_ready(*source);
          ASSERT_LT(passes, bound) << "made ready after " << start << " passes";
        }
      }
    }
  }
}

// Among several ready sources each is taken about as often (so the choice is not a fixed turn
// that an arrival pattern could lock onto), and the same seed takes them in the same order.
TEST(SourceChoice, RandomAndDeterministicForASeed) {
  static constexpr std::size_t kSources = 3;
  static constexpr int kPasses = 30000;
  auto run = [](std::uint32_t seed) {
    SourceChoice choice(seed);
    std::vector<std::size_t> order;
    for (std::size_t s = 0; s < kSources; ++s) choice.set_ready(s);
    for (int pass = 0; pass < kPasses; ++pass) {
      const auto source = choice.take();
      order.push_back(source.value_or(kSources));
      if (source) choice.set_ready(*source);
    }
    return order;
  };
  std::set<std::vector<std::size_t>> orders;
  for (const auto seed : kSeeds) {
    SCOPED_TRACE(seed);
    const auto order = run(seed);
    EXPECT_EQ(order, run(seed));
    orders.insert(order);
    std::vector<int> counts(kSources + 1);
    // The first choice of each round: over many rounds each source comes first about a third
    // of the time.
    for (std::size_t pass = 0; pass < order.size(); pass += kSources) ++counts[order[pass]];
    for (std::size_t s = 0; s < kSources; ++s) {
      EXPECT_GT(counts[s], kPasses / kSources / kSources * 8 / 10) << "source " << s;
    }
    EXPECT_EQ(counts[kSources], 0);
  }
  EXPECT_EQ(orders.size(), std::size(kSeeds)) << "different seeds, different orders";
}

}  // namespace
}  // namespace alert_monitor
