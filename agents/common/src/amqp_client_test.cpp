// The AMQP client without a broker: a connection that cannot even be started reports why.
#include "halvenor_common/amqp_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "am_testing/sanitizers.hpp"
#include "halvenor_common/rabbitmq.hpp"

namespace halvenor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using am_testing::kSanitized;
using am_testing::NoNewDescriptors;

// Runs `task` on `io` from this thread until it is done (bounded).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(20s);
  if (done.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not finish";
    std::abort();
  }
  return done.get();
}

asio::awaitable<std::optional<Result<std::shared_ptr<RabbitMQPool>>>> create_pool(std::string url) {
  RabbitMQPoolConfig config;
  config.url = std::move(url);
  co_return co_await RabbitMQPool::create(std::move(config));
}

TEST(AmqpConnection, OpeningWithoutAnyDescriptorLeftFailsWithTheReason) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  asio::io_context io;
  amqp::ClientResult<amqp::Connection> opened;
  std::optional<Result<std::shared_ptr<RabbitMQPool>>> pool;
  {
    NoNewDescriptors limit;
    ASSERT_TRUE(limit.active());
    opened = run(io, amqp::Connection::open("amqp://guest:guest@127.0.0.1:1/%2f"));
    io.restart();
    pool = run(io, create_pool("amqp://guest:guest@127.0.0.1:1/%2f"));
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "could not create the connection's wake-up descriptor: Too many open files");
  ASSERT_TRUE(pool.has_value());
  ASSERT_FALSE(*pool);
  EXPECT_EQ((*pool).error().display(),
            "RabbitMQ error: Failed to connect: could not create the connection's wake-up "
            "descriptor: Too many open files");
}

}  // namespace
}  // namespace halvenor
