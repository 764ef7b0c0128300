/*
 * Checks that an installed provider supplies the loggers and that resetting it brings back the
 * fallback.
 */
#include "halvenor_common/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace halvenor {
namespace {

TEST(LogProviderTest, InstalledProviderServesEveryTargetUntilReset) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Level, logger name and text without a time stamp, so the output can be compared exactly.
  sink->set_pattern("%l %n %v");
  std::string asked;
  // The lambda refers to this test's locals, so the reset below must happen before they go out of
  // scope.
  set_log_sink_provider([&](std::string_view target) {
    asked = target;
    auto lg = std::make_shared<spdlog::logger>(std::string{target}, sink);
    lg->set_level(spdlog::level::trace);
    return lg;
  });
  logger("halvenor_common::rabbitmq")
      ->warn("Replaced closed channel in pool slot {} with new channel", 0);
  EXPECT_EQ(asked, "halvenor_common::rabbitmq");
  EXPECT_EQ(out.str(),
            "warning halvenor_common::rabbitmq Replaced closed channel in pool slot 0 with new "
            "channel\n");

  set_log_sink_provider({});
  // Emptied so that the final check sees only what the fallback logger might write.
  out.str("");
  auto fallback = logger("halvenor_common::rabbitmq");
  ASSERT_NE(fallback, nullptr);
  fallback->warn("not captured");
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace halvenor
