// The AMQP consumer without a broker: its decision after each wait, and a creation that cannot
// even start a connection.
#include "alert_monitor_core/amqp_consumer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "am_testing/sanitizers.hpp"

namespace alert_monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AlertConsumerStep, ShutdownWinsButNeverDropsAHandedOverDelivery) {
  struct Case {
    const char* name;
    bool changed;
    bool requested;
    std::optional<bool> item_is_delivery;
    ConsumeStep expected;
  };
  const Case cases[] = {
      {"a delivery alone", false, false, true, ConsumeStep::HandleItem},
      {"an error item alone", false, false, false, ConsumeStep::HandleItem},
      {"a delivery while shutdown is already set but not yet seen", false, true, true,
       ConsumeStep::HandleItem},
      {"shutdown alone", true, true, std::nullopt, ConsumeStep::Stop},
      {"shutdown with a delivery handed over", true, true, true,
       ConsumeStep::ReturnDeliveryAndStop},
      {"shutdown with the stream's end", true, true, false, ConsumeStep::Stop},
      {"every sender gone, nothing else", true, false, std::nullopt, ConsumeStep::WaitAgain},
      {"every sender gone with a delivery handed over", true, false, true, ConsumeStep::HandleItem},
      {"every sender gone with an error item", true, false, false, ConsumeStep::HandleItem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(step_after_wait(c.changed, c.requested, c.item_is_delivery), c.expected);
  }
}

using am_testing::kSanitized;
using am_testing::NoNewDescriptors;

asio::awaitable<std::optional<Result<AlertConsumer>>> create_consumer() {
  auto op = AlertConsumer::create("amqp://guest:guest@127.0.0.1:1/%2f", "halvenor.alerts.evaluated",
                                  "terminal", 10);
  co_return co_await std::move(op);
}

TEST(AlertConsumerCreate, NoDescriptorForTheConnectionIsAnErrorWithItsCause) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  asio::io_context io;
  std::optional<Result<AlertConsumer>> created;
  {
    NoNewDescriptors limit;
    ASSERT_TRUE(limit.active());
    auto done = asio::co_spawn(io, create_consumer(), asio::use_future);
    io.run_for(20s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "creation never finished";
    created = done.get();
  }
  ASSERT_TRUE(created.has_value());
  ASSERT_FALSE(*created);
  const std::vector<std::string> chain{
      "Failed to create RabbitMQ pool",
      "RabbitMQ error: Failed to connect: could not create the connection's wake-up descriptor: "
      "Too many open files"};
  EXPECT_EQ(created->error().chain(), chain);
}

}  // namespace
}  // namespace alert_monitor
