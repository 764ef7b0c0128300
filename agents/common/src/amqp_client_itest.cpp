// The AMQP client's way out when the broker stops answering, against the real test broker
// (AM_TEST_AMQP_URL; skipped without it) behind a relay that stops forwarding: the last handle
// of a connection goes at once, and a context that goes away takes the requests it was waiting
// for with it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "am_testing/broker.hpp"
#include "am_testing/tcp_relay.hpp"
#include "am_testing/wait.hpp"
#include "halvenor_common/amqp_client.hpp"

namespace halvenor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The limit for giving up a connection whose broker does not answer.
constexpr auto kPrompt = 1s;

using TestBroker = am_testing::BrokerAddress;
using am_testing::test_broker;

// An io_context run by a thread of its own until it is stopped.
class Context {
 public:
  Context() : io_(std::make_unique<asio::io_context>()), work_(io_->get_executor()) {
    thread_ = std::thread([this] { io_->run(); });
  }
  ~Context() { stop(); }
  asio::io_context& io() { return *io_; }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto done = asio::co_spawn(*io_, std::move(task), asio::use_future);
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not finish";
      std::abort();
    }
    return done.get();
  }

  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_->stop();
    thread_.join();
  }
  // Stops the thread and destroys the context with the handlers it still holds.
  void destroy() {
    stop();
    io_.reset();
  }

 private:
  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

class SilentBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_ = test_broker();
    if (!broker_) GTEST_SKIP() << "AM_TEST_AMQP_URL not set (scripts/test-broker.sh)";
    relay_.emplace(broker_->host, broker_->port);
    ASSERT_GT(relay_->port(), 0);
    url_ = "amqp://" + broker_->credentials + "127.0.0.1:" + std::to_string(relay_->port()) +
           broker_->path;
  }

  std::optional<TestBroker> broker_;
  std::optional<testing::TcpRelay> relay_;
  std::string url_;
};

TEST_F(SilentBrokerTest, LastHandleOfAConnectionGoesAtOnce) {
  Context context;
  auto connection = context.run(amqp::Connection::open(url_));
  ASSERT_TRUE(connection) << connection.error();
  auto channel = context.run(connection->open_channel());
  ASSERT_TRUE(channel) << channel.error();
  relay_->freeze();

  const auto start = Clock::now();
  // Giving up the channel asks the broker to close it; the answer never comes.
  channel = tl::make_unexpected(std::string{"given up"});
  connection = tl::make_unexpected(std::string{"given up"});
  const auto took = Clock::now() - start;
  EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
}

// Marks the end of the coroutine frame that holds it.
struct EndMark {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndMark() { *ended = true; }
};

asio::awaitable<void> declare_and_mark(amqp::Channel channel,
                                       std::shared_ptr<std::atomic<bool>> started,
                                       std::shared_ptr<std::atomic<bool>> ended) {
  EndMark mark{std::move(ended)};
  *started = true;
  amqp::QueueFlags passive;
  passive.passive = true;
  auto declare = channel.queue_declare("amtest.silent-broker", passive);
  (void)co_await std::move(declare);
  ADD_FAILURE() << "the request completed after its context was destroyed";
}

TEST_F(SilentBrokerTest, ContextThatGoesAwayTakesItsWaitingRequestWithIt) {
  Context context;
  amqp::ConnectionSettings settings;
  settings.rpc_timeout = 1s;
  auto connection = context.run(amqp::Connection::open(url_, settings));
  ASSERT_TRUE(connection) << connection.error();
  auto channel = context.run(connection->open_channel());
  ASSERT_TRUE(channel) << channel.error();
  relay_->freeze();

  auto started = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(context.io(), declare_and_mark(std::move(*channel), started, ended),
                 asio::detached);
  // The request is on its way to a broker that does not answer.
  ASSERT_TRUE(am_testing::eventually([&] { return started->load(); }, 5s, 10ms));
  std::this_thread::sleep_for(200ms);

  const auto start = Clock::now();
  context.destroy();
  const auto took = Clock::now() - start;
  // The waiting coroutine went with its context, not later from the connection's thread.
  EXPECT_TRUE(*ended);
  EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
  EXPECT_FALSE(connection->is_open()) << "the connection is given up with the context";
  // Past the request's own time limit nothing arrives for the destroyed context.
  std::this_thread::sleep_for(settings.rpc_timeout + 500ms);
  connection = tl::make_unexpected(std::string{"given up"});
}

TEST_F(SilentBrokerTest, ConnectionWhoseContextWentAnswersLaterCallsAtOnce) {
  amqp::ClientResult<amqp::Connection> connection;
  {
    Context first;
    connection = first.run(amqp::Connection::open(url_));
    ASSERT_TRUE(connection) << connection.error();
    auto channel = first.run(connection->open_channel());
    ASSERT_TRUE(channel) << channel.error();
    first.destroy();
  }
  EXPECT_FALSE(connection->is_open());

  Context second;
  const auto start = Clock::now();
  auto channel = second.run(connection->open_channel());
  const auto took = Clock::now() - start;
  ASSERT_FALSE(channel);
  // Which end the connection meets first depends on the machine's timing: its own abandonment,
  // or the socket found closed under it.
  EXPECT_THAT(channel.error(), ::testing::AnyOf(::testing::Eq("connection abandoned"),
                                                ::testing::Eq("connection closed unexpectedly")));
  EXPECT_LT(took, kPrompt) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms";
}

}  // namespace
}  // namespace halvenor
