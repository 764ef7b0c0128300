// The synthetic evaluated alerts of alert-feed are what the platform publishes: every one of them
// decodes with the platform's own decoder, and short runs cover every kind and every tier.
#include "amqp_publisher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "halvenor_types/alerts.hpp"

namespace alert_feed {
namespace {

TEST(SyntheticEvaluatedAlerts, EveryMessageDecodes) {
  const std::uint64_t seeds[] = {1, 42, 20240501};
  for (const auto seed : seeds) {
    SCOPED_TRACE(seed);
    auto source = synthetic_evaluated_source_factory(seed)();
    for (int n = 0; n < 500; ++n) {
      auto message = source->next();
      ASSERT_TRUE(message.has_value());
      auto decoded = halvenor::EvaluatedAlert::from_json_bytes(std::string_view{message->text});
      ASSERT_TRUE(decoded) << "message " << n << ": " << decoded.error().description << "\n"
                           << message->text;
      // The kind named by the message is the kind its details hold.
      const auto& alert = decoded->enriched.alert;
      EXPECT_EQ(halvenor::to_string(alert.alert_type), message->label);
      EXPECT_EQ(alert.details.index(), static_cast<std::size_t>(alert.alert_type));
      EXPECT_FALSE(decoded->reasoning.empty());
      EXPECT_GT(alert.price, 0.0);
    }
  }
}

TEST(SyntheticEvaluatedAlerts, TwentyOneMessagesHoldEveryKindWithEveryTier) {
  auto source = synthetic_evaluated_source_factory(7)();
  std::set<std::pair<halvenor::AlertType, halvenor::QualityTier>> seen;
  for (int n = 0; n < 21; ++n) {
    auto decoded =
        halvenor::EvaluatedAlert::from_json_bytes(std::string_view{source->next()->text});
    ASSERT_TRUE(decoded);
    seen.emplace(decoded->enriched.alert.alert_type, decoded->enriched.quality_tier);
    // Tiers take turns A, B, C, so a test can tell how many rows a tier filter lets through.
    const std::array tiers{halvenor::QualityTier::A, halvenor::QualityTier::B,
                           halvenor::QualityTier::C};
    EXPECT_EQ(decoded->enriched.quality_tier, tiers[n % 3]) << "message " << n;
  }
  EXPECT_EQ(seen.size(), 21u);
}

TEST(SyntheticEvaluatedAlerts, TheObjectIsFlatWithTaggedDetails) {
  auto source = synthetic_evaluated_source_factory(3)();
  const auto value = boost::json::parse(source->next()->text);
  const auto& object = value.as_object();
  for (const auto* member : {"symbol", "quality_tier", "recommendation", "evaluation_latency_us"}) {
    SCOPED_TRACE(member);
    EXPECT_TRUE(object.contains(member));
  }
  for (const auto& [name, member] : object) {
    if (name == "details") {
      EXPECT_EQ(member.as_object().at("type").as_string(), object.at("alert_type").as_string());
    } else {
      EXPECT_FALSE(member.is_object()) << name << " is the only nested object allowed";
    }
  }
}

TEST(SyntheticEvaluatedAlerts, SameSeedSameFigures) {
  auto a = synthetic_evaluated_source_factory(99)();
  auto b = synthetic_evaluated_source_factory(99)();
  for (int n = 0; n < 10; ++n) {
    auto x = boost::json::parse(a->next()->text).as_object();
    auto y = boost::json::parse(b->next()->text).as_object();
    // Time stamps come from the clock; everything else from the seed.
    for (auto* o : {&x, &y}) {
      o->erase("timestamp");
      o->erase("latest_news_ts");
      o->erase("details");
    }
    EXPECT_EQ(x, y) << "message " << n;
  }
}

TEST(PaddedJson, SameValueAtTheAskedSize) {
  auto source = synthetic_evaluated_source_factory(5)();
  const std::string text = source->next()->text;
  for (std::size_t size : {text.size() - 1, text.size(), text.size() + 1, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string padded = padded_json(text, size);
    EXPECT_EQ(padded.size(), std::max(size, text.size()));
    EXPECT_EQ(boost::json::parse(padded), boost::json::parse(text));
    EXPECT_TRUE(halvenor::EvaluatedAlert::from_json_bytes(std::string_view{padded}));
  }
  EXPECT_EQ(padded_json("[1]", 6), "[1]   ");
}

}  // namespace
}  // namespace alert_feed
