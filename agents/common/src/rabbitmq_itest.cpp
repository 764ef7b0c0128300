// Integration tests against a real broker (scripts/test-broker.sh). They need AM_TEST_AMQP_URL
// and skip without it; tests that inspect or manipulate the broker from outside also need
// AM_TEST_RABBITMQCTL. Each test works in a virtual host of its own when rabbitmqctl is at hand.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "am_testing/broker.hpp"
#include "am_testing/io_threads.hpp"
#include "am_testing/log_capture.hpp"
#include "am_testing/shell.hpp"
#include "am_testing/wait.hpp"
#include "halvenor_common/log.hpp"
#include "halvenor_common/rabbitmq.hpp"

namespace halvenor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using namespace am_testing;

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_url_ = env("AM_TEST_AMQP_URL");
    if (base_url_.empty()) GTEST_SKIP() << "AM_TEST_AMQP_URL is not set (scripts/test-broker.sh)";
    ctl_ = env("AM_TEST_RABBITMQCTL");
    prefix_ = am_testing::unique_name("amtest");
    url_ = base_url_;
    if (!ctl_.empty()) {
      vhost_ = prefix_;
      ASSERT_TRUE(own_vhost_.create(ctl_, vhost_));
      url_ = own_vhost_.url_of(base_url_);
    }
    sink_ = std::make_shared<CaptureSink>();
    auto lg = std::make_shared<spdlog::logger>(std::string{kRabbitMQLogTarget}, sink_);
    lg->set_level(spdlog::level::trace);
    set_log_sink_provider([lg](std::string_view) { return lg; });
    threads_.emplace(io_, 2);
  }

  void TearDown() override {
    pool_.reset();
    threads_.reset();
    set_log_sink_provider({});
    own_vhost_.remove();
  }

  Shell ctl(const std::string& args) { return shell(ctl_ + " " + args); }
  bool have_ctl() const { return !ctl_.empty(); }

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = 60s) {
    return am_testing::run_on(io_, std::move(aw), limit);
  }

  std::shared_ptr<RabbitMQPool> make_pool(std::size_t slots = 1) {
    RabbitMQPoolConfig config;
    config.url = url_;
    config.pool_size = slots;
    auto pool = run(RabbitMQPool::create(config));
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().display());
    return pool ? *pool : nullptr;
  }

  amqp::Connection open_side_connection() {
    auto c = run(amqp::Connection::open(url_));
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return c ? std::move(*c) : amqp::Connection{};
  }

  // A queue with the monitor's arguments and a consumer on it, on a connection of the test's.
  amqp::Consumer busy_queue(amqp::Connection& side, const std::string& queue) {
    auto ch = run(side.open_channel());
    EXPECT_TRUE(ch);
    auto declared =
        run(ch->queue_declare(queue, {}, consumer_queue_arguments(queue + ".dlq", 5000)));
    EXPECT_TRUE(declared) << (declared ? "" : declared.error());
    auto consumer = run(amqp::Channel::consume(std::move(*ch), queue, "other-monitor"));
    EXPECT_TRUE(consumer) << (consumer ? "" : consumer.error());
    return consumer ? std::move(*consumer) : amqp::Consumer{};
  }

  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 10000ms) {
    return am_testing::eventually(f, limit);
  }

  std::string base_url_;
  std::string url_;
  std::string ctl_;
  std::string vhost_;
  am_testing::BrokerVhost own_vhost_;
  std::string prefix_;
  std::shared_ptr<CaptureSink> sink_;
  asio::io_context io_;
  std::optional<am_testing::IoThreads> threads_;
  std::shared_ptr<RabbitMQPool> pool_;
};

using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

TEST_F(BrokerTest, CreatesPoolAndLogsMaskedUrl) {
  pool_ = make_pool(1);
  ASSERT_TRUE(pool_);
  EXPECT_EQ(sink_->count(info, "Connecting to RabbitMQ: " + mask_url_password(url_)), 1u);
  EXPECT_EQ(sink_->count_containing("guest:guest"), 0u);
  EXPECT_EQ(sink_->count(info, "Connected to RabbitMQ"), 1u);
  EXPECT_EQ(sink_->count(debug, "Created channel 0"), 1u);
  EXPECT_TRUE(pool_->connection_is_open());
  EXPECT_EQ(pool_->open_channel_count(), 1u);
}

TEST_F(BrokerTest, PoolSizeZeroIsRefused) {
  RabbitMQPoolConfig config;
  config.url = url_;
  config.pool_size = 0;
  auto pool = run(RabbitMQPool::create(config));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), HalvenorError::Kind::RabbitMQError);
  EXPECT_TRUE(sink_->lines().empty());
}

TEST_F(BrokerTest, UnreachableBrokerFailsToConnect) {
  RabbitMQPoolConfig config;
  config.url = "amqp://guest:guest@127.0.0.1:1/%2f";
  auto pool = run(RabbitMQPool::create(config));
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().display(), "RabbitMQ error: Failed to connect: a socket error occurred");
  EXPECT_EQ(sink_->count(info, "Connecting to RabbitMQ: amqp://guest:***@127.0.0.1:1/%2f"), 1u);
}

// A password with the characters that end a URL's parts, unencoded (the broker library rejects
// the URL) or percent-encoded (it accepts it, and the broker or the socket refuses): neither the
// log nor the pool's error holds any piece of it.
TEST_F(BrokerTest, PasswordNeverInLogOrError) {
  const std::string broker = url_.substr(7, url_.find('/', 7) - 7);  // user:pw@host:port
  const std::string address = broker.substr(broker.rfind('@') + 1);
  const std::vector<std::string> pieces = {"pwA" + prefix_, "pwB" + prefix_, "pwC" + prefix_,
                                           "pwD" + prefix_};
  const std::string raw = pieces[0] + "/" + pieces[1] + "?" + pieces[2] + "#@:" + pieces[3];
  const std::string encoded =
      pieces[0] + "%2F" + pieces[1] + "%3F" + pieces[2] + "%23%40%3A" + pieces[3];
  struct Case {
    std::string name;
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"rejected URL", "amqp://guest:" + raw + "@" + address + "/%2f",
       "RabbitMQ error: Failed to connect: invalid AMQP URL: could not parse AMQP URL"},
      {"accepted URL, login refused", "amqp://guest:" + encoded + "@" + address + "/%2f",
       "RabbitMQ error: Failed to connect: ACCESS_REFUSED"},
      {"accepted URL, nothing listening", "amqp://guest:" + encoded + "@127.0.0.1:1/%2f",
       "RabbitMQ error: Failed to connect: a socket error occurred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->clear();
    RabbitMQPoolConfig config;
    config.url = c.url;
    auto pool = run(RabbitMQPool::create(config));
    ASSERT_FALSE(pool);
    const std::string error = pool.error().display();
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(sink_->count(info, "Connecting to RabbitMQ: " + c.url.substr(0, 13) + "***" +
                                     c.url.substr(c.url.rfind('@'))),
              1u);
    for (const auto& piece : pieces) {
      EXPECT_EQ(error.find(piece), std::string::npos) << error;
      EXPECT_EQ(sink_->count_containing(piece), 0u);
    }
  }
}

TEST_F(BrokerTest, SlotsAreTakenInTurnAndEachCallOpensOneChannel) {
  pool_ = make_pool(3);
  ASSERT_TRUE(pool_);
  std::vector<std::size_t> order;
  for (int i = 0; i < 4; ++i) order.push_back(pool_->next_channel_index());
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 0}));

  const auto slot1 = pool_->slot_channel_id(1);
  auto ch = run(pool_->get_healthy_channel());  // uses slot 1
  ASSERT_TRUE(ch) << ch.error().display();
  EXPECT_TRUE(ch->is_open());
  EXPECT_EQ(pool_->open_channel_count(), 4u);
  EXPECT_EQ(pool_->slot_channel_id(1), slot1);
  EXPECT_EQ(sink_->count_containing("Replaced closed channel"), 0u);
}

TEST_F(BrokerTest, DeclaresDurableFanoutExchange) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  auto r = run(pool_->setup_fanout_exchange("halvenor.alerts.evaluated"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sink_->count(info, "Declared fanout exchange: halvenor.alerts.evaluated"), 1u);
  // Repeating it is harmless.
  ASSERT_TRUE(run(pool_->setup_fanout_exchange("halvenor.alerts.evaluated")));
  if (have_ctl()) {
    auto listed = ctl(fmt::format("list_exchanges -p {} name type durable", vhost_));
    EXPECT_NE(listed.out.find("halvenor.alerts.evaluated\tfanout\ttrue"), std::string::npos)
        << listed.out;
  }
  // A durable direct exchange of the same name is refused: the broker holds a fanout one.
  auto ch = run(pool_->get_healthy_channel());
  ASSERT_TRUE(ch);
  auto other = run(ch->exchange_declare("halvenor.alerts.evaluated", "direct", true));
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().find("PRECONDITION_FAILED - inequivalent arg 'type'"), std::string::npos)
      << other.error();
}

TEST_F(BrokerTest, UnknownExchangeIsRefusedWithoutTouchingTheBroker) {
  pool_ = make_pool(3);
  ASSERT_TRUE(pool_);
  const auto before = pool_->next_channel_index();
  auto r = run(pool_->bind_queue_to_exchange(prefix_ + ".q", "Halvenor.Alerts.Evaluated"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "RabbitMQ error: " + unknown_exchange_message("Halvenor.Alerts.Evaluated"));
  EXPECT_EQ(pool_->next_channel_index(), before + 1);  // no channel was requested
  EXPECT_EQ(sink_->lines().size(), 5u);                // only the creation lines
  if (have_ctl()) {
    auto listed = ctl(fmt::format("list_exchanges -p {} name", vhost_));
    EXPECT_EQ(listed.out.find("Halvenor"), std::string::npos);
  }
}

TEST_F(BrokerTest, DeclaresQueueAndDeadLetterQueueWithTheirArguments) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  const std::string q = prefix_ + ".q";
  const std::string dlq = q + ".dlq";
  auto r = run(pool_->setup_queues_with_message_ttl(q, dlq, 5000, 60000));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(sink_->count(info, fmt::format("Declared queue: {} (message TTL: 5000ms)", q)), 1u);
  EXPECT_EQ(sink_->count(info, fmt::format("Declared DLQ: {} (TTL: 60000ms)", dlq)), 1u);

  // The broker holds exactly these arguments: a declaration with them is accepted, one without
  // the dead-letter exchange is not.
  auto ch = run(pool_->get_healthy_channel());
  ASSERT_TRUE(ch);
  auto same = run(ch->queue_declare(q, {}, consumer_queue_arguments(dlq, 5000)));
  ASSERT_TRUE(same) << same.error();
  auto fewer = run(ch->queue_declare(q, {}, dead_letter_queue_arguments(5000)));
  ASSERT_FALSE(fewer);
  EXPECT_NE(fewer.error().find("inequivalent arg 'x-dead-letter-exchange'"), std::string::npos);
  EXPECT_FALSE(ch->is_open());  // the broker closed it

  if (have_ctl()) {
    am_testing::expect_consumer_queues(own_vhost_.listing("name durable arguments"), q, dlq);
  }
}

TEST_F(BrokerTest, QueueWithOtherTtlIsMigrated) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  const std::string q = prefix_ + ".q";
  const std::string dlq = q + ".dlq";
  ASSERT_TRUE(run(pool_->setup_queues_with_message_ttl(q, dlq, 7000, 120000)));
  sink_->clear();

  auto r = run(pool_->setup_queues_with_message_ttl(q, dlq, 5000, 60000));
  ASSERT_TRUE(r) << r.error().display();
  const auto lines = sink_->lines();
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  const std::vector<std::string> expected = {
      fmt::format("Queue {} exists with different arguments, deleting and recreating...", q),
      fmt::format("Deleted queue: {}", q),
      fmt::format("Recreated queue: {} with message TTL: 5000ms", q),
      fmt::format("DLQ {} exists with different arguments, deleting and recreating...", dlq),
      fmt::format("Deleted DLQ: {}", dlq),
      fmt::format("Recreated DLQ: {} with TTL: 60000ms", dlq),
  };
  EXPECT_EQ(texts, expected);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].level, warn);
  EXPECT_EQ(lines[3].level, warn);

  // Now the arguments match: a second run declares without migrating.
  sink_->clear();
  ASSERT_TRUE(run(pool_->setup_queues_with_message_ttl(q, dlq, 5000, 60000)));
  EXPECT_EQ(sink_->count_containing("deleting"), 0u);
}

TEST_F(BrokerTest, OtherDeclarationFailureIsNotMigrated) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  const std::string q = prefix_ + ".locked";
  // An exclusive queue of another connection: the broker refuses with RESOURCE_LOCKED.
  auto side = open_side_connection();
  auto ch = run(side.open_channel());
  ASSERT_TRUE(ch);
  amqp::QueueFlags exclusive;
  exclusive.exclusive = true;
  ASSERT_TRUE(run(ch->queue_declare(q, exclusive)));

  auto r = run(pool_->setup_queues_with_message_ttl(q, q + ".dlq", 5000, 60000));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().display().rfind(
          fmt::format("RabbitMQ error: Failed to declare queue {}: RESOURCE_LOCKED - ", q), 0),
      0u)
      << r.error().display();
  EXPECT_EQ(sink_->count_containing("deleting"), 0u);
}

TEST_F(BrokerTest, BusyCandidatesAreSkippedAndTheThirdIsCreated) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  const std::string exchange = "halvenor.alerts.evaluated";
  const std::string base = prefix_ + "-monitor";
  auto side = open_side_connection();
  auto c0 = busy_queue(side, candidate_queue_name(exchange, base, 0));
  auto c1 = busy_queue(side, candidate_queue_name(exchange, base, 1));

  auto r = run(pool_->setup_fanout_with_unique_queue_ttl(exchange, base, 5000, 60000, 10));
  ASSERT_TRUE(r) << r.error().display();
  const std::string third = candidate_queue_name(exchange, base, 2);
  EXPECT_EQ(*r, third);
  EXPECT_EQ(sink_->count(debug, fmt::format("Queue '{}' has 1 active consumers, trying next",
                                            candidate_queue_name(exchange, base, 0))),
            1u);
  EXPECT_EQ(sink_->count(debug, fmt::format("Queue '{}' has 1 active consumers, trying next",
                                            candidate_queue_name(exchange, base, 1))),
            1u);
  EXPECT_EQ(sink_->count(info, fmt::format("Bound queue {} to exchange {}", third, exchange)), 1u);
  EXPECT_EQ(sink_->count(info, fmt::format("Created new queue '{}' for consumer '{}-2' (message "
                                           "TTL: 5000ms)",
                                           third, base)),
            1u);

  // The same call again finds the queue it created, idle, and keeps it.
  sink_->clear();
  auto again = run(pool_->setup_fanout_with_unique_queue_ttl(exchange, base, 5000, 60000, 10));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, third);
  EXPECT_EQ(sink_->count(info, fmt::format("Found available queue '{}' (exists, 0 consumers) - "
                                           "ensuring queue/DLQ config is current",
                                           third)),
            1u);
}

TEST_F(BrokerTest, TenBusyCandidatesGiveUp) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  const std::string exchange = "halvenor.alerts.evaluated";
  const std::string base = prefix_ + "-busy";
  auto side = open_side_connection();
  std::vector<amqp::Consumer> busy;
  for (std::uint32_t n = 0; n < 10; ++n) {
    busy.push_back(busy_queue(side, candidate_queue_name(exchange, base, n)));
  }
  auto r = run(pool_->setup_fanout_with_unique_queue_ttl(exchange, base, 5000, 60000, 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            fmt::format("RabbitMQ error: Could not find available queue after 10 attempts (base: "
                        "{})",
                        base));
}

TEST_F(BrokerTest, LostExchangeIsRecreatedByTheBindingCheck) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  const std::string exchange = "halvenor.alerts.evaluated";
  const std::string q = prefix_ + ".bound";
  ASSERT_TRUE(run(pool_->setup_queues_with_message_ttl(q, q + ".dlq", 5000, 60000)));
  ASSERT_TRUE(run(pool_->bind_queue_to_exchange(q, exchange)));
  ASSERT_TRUE(run(pool_->ensure_fanout_binding(q, exchange)));
  EXPECT_EQ(
      sink_->count(debug, fmt::format("Verified binding: queue {} -> exchange {}", q, exchange)),
      1u);

  {
    auto ch = run(pool_->get_healthy_channel());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(run(ch->exchange_delete(exchange)));
  }
  sink_->clear();
  auto r = run(pool_->ensure_fanout_binding(q, exchange));
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> texts;
  for (const auto& l : sink_->lines()) texts.push_back(l.text);
  const std::vector<std::string> expected = {
      fmt::format("Exchange {} not found while binding queue {}, re-creating exchange", exchange,
                  q),
      fmt::format("Declared fanout exchange: {}", exchange),
      fmt::format("Re-established binding: queue {} -> exchange {}", q, exchange),
  };
  EXPECT_EQ(texts, expected);

  // The binding is real: a message published to the exchange reaches the queue.
  auto ch = run(pool_->get_healthy_channel());
  ASSERT_TRUE(ch);
  ASSERT_TRUE(run(ch->basic_publish(exchange, "", "hello")));
  EXPECT_TRUE(eventually([&] {
    auto probe = run(pool_->get_healthy_channel());
    amqp::QueueFlags passive;
    passive.passive = true;
    auto ok =
        probe ? run(probe->queue_declare(q, passive)) : amqp::ClientResult<amqp::QueueDeclareOk>{};
    return ok && ok->message_count == 1;
  }));
}

TEST_F(BrokerTest, BindingCheckOnMissingQueueFailsAfterRecreatingTheExchange) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  const std::string exchange = "halvenor.alerts.evaluated";
  const std::string q = prefix_ + ".missing";
  auto r = run(pool_->ensure_fanout_binding(q, exchange));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            fmt::format("RabbitMQ error: Failed to bind queue {} to exchange {} after re-creating: "
                        "NOT_FOUND - no queue '{}' in vhost '{}'",
                        q, exchange, q, vhost_.empty() ? "/" : vhost_));
}

TEST_F(BrokerTest, ClosedSlotChannelIsReplacedOnce) {
  pool_ = make_pool(1);
  ASSERT_TRUE(pool_);
  amqp::QueueFlags passive;
  passive.passive = true;
  auto failed = run(pool_->slot_channel(0).queue_declare(prefix_ + ".nothing", passive));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("NOT_FOUND - no queue", 0), 0u) << failed.error();
  EXPECT_FALSE(pool_->slot_channel_open(0));
  const auto old_id = pool_->slot_channel_id(0);

  auto ch = run(pool_->get_healthy_channel());
  ASSERT_TRUE(ch) << ch.error().display();
  EXPECT_TRUE(ch->is_open());
  EXPECT_TRUE(pool_->slot_channel_open(0));
  EXPECT_NE(pool_->slot_channel_id(0), old_id);
  EXPECT_NE(pool_->slot_channel_id(0), ch->id());
  EXPECT_EQ(sink_->count(warn, "Replaced closed channel in pool slot 0 with new channel"), 1u);

  auto again = run(pool_->get_healthy_channel());
  ASSERT_TRUE(again);
  EXPECT_EQ(sink_->count_containing("Replaced closed channel"), 1u);
}

class BrokerCtlTest : public BrokerTest {
 protected:
  void SetUp() override {
    BrokerTest::SetUp();
    if (IsSkipped()) return;
    if (!have_ctl()) GTEST_SKIP() << "AM_TEST_RABBITMQCTL is not set";
  }

  int broker_channel_count() {
    auto listed = ctl("list_connections vhost channels");
    std::istringstream lines{listed.out};
    std::string line;
    int total = 0;
    while (std::getline(lines, line)) {
      auto tab = line.find('\t');
      if (tab != std::string::npos && line.substr(0, tab) == vhost_) {
        total += std::stoi(line.substr(tab + 1));
      }
    }
    return total;
  }
};

TEST_F(BrokerCtlTest, KilledConnectionIsReopenedOnceOnTheNextRequest) {
  pool_ = make_pool(2);
  ASSERT_TRUE(pool_);
  own_vhost_.close_connections();
  ASSERT_TRUE(eventually([&] { return !pool_->connection_is_open(); }));
  EXPECT_FALSE(pool_->slot_channel_open(0));

  // Two requests at once: one reconnect between them.
  auto f1 = asio::co_spawn(io_, pool_->get_healthy_channel(), asio::use_future);
  auto f2 = asio::co_spawn(io_, pool_->get_healthy_channel(), asio::use_future);
  ASSERT_EQ(f1.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(60s), std::future_status::ready);
  auto c1 = f1.get();
  auto c2 = f2.get();
  ASSERT_TRUE(c1) << c1.error().display();
  ASSERT_TRUE(c2) << c2.error().display();
  EXPECT_TRUE(c1->is_open());
  EXPECT_TRUE(c2->is_open());
  EXPECT_EQ(sink_->count(warn, "RabbitMQ connection is dead, attempting to reconnect..."), 1u);
  EXPECT_EQ(sink_->count(info, "Successfully reconnected to RabbitMQ"), 1u);
  EXPECT_EQ(sink_->count(warn, "Replaced closed channel in pool slot 0 with new channel"), 1u);
  EXPECT_EQ(sink_->count(warn, "Replaced closed channel in pool slot 1 with new channel"), 1u);
  EXPECT_TRUE(pool_->connection_is_open());
}

TEST_F(BrokerCtlTest, FailedReconnectIsRetriedByTheNextRequest) {
  pool_ = make_pool(1);
  ASSERT_TRUE(pool_);
  ASSERT_EQ(ctl(fmt::format("clear_permissions -p {} guest", vhost_)).status, 0);
  own_vhost_.close_connections();
  ASSERT_TRUE(eventually([&] { return !pool_->connection_is_open(); }));

  auto failed = run(pool_->get_healthy_channel());
  ASSERT_FALSE(failed);
  const std::string prefix =
      "RabbitMQ error: Failed to create replacement channel for slot 0: RabbitMQ error: Failed to "
      "reconnect to RabbitMQ: ";
  EXPECT_EQ(failed.error().display().rfind(prefix, 0), 0u) << failed.error().display();
  EXPECT_EQ(sink_->count(warn, "RabbitMQ connection is dead, attempting to reconnect..."), 1u);

  ASSERT_EQ(ctl(fmt::format("set_permissions -p {} guest '.*' '.*' '.*'", vhost_)).status, 0);
  auto ok = run(pool_->get_healthy_channel());
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(sink_->count(warn, "RabbitMQ connection is dead, attempting to reconnect..."), 2u);
  EXPECT_EQ(sink_->count(info, "Successfully reconnected to RabbitMQ"), 1u);
}

TEST_F(BrokerCtlTest, ManyRequestsLeaveTheChannelCountFlat) {
  pool_ = make_pool(1);
  ASSERT_TRUE(pool_);
  for (int i = 0; i < 300; ++i) {
    auto ch = run(pool_->get_healthy_channel());
    ASSERT_TRUE(ch) << ch.error().display();
    ASSERT_LE(pool_->open_channel_count(), 2u);
  }
  {
    auto last = run(pool_->get_healthy_channel());
    ASSERT_TRUE(last);
    ASSERT_TRUE(run(last->close()));
  }
  EXPECT_EQ(pool_->open_channel_count(), 1u);
  EXPECT_TRUE(eventually([&] { return broker_channel_count() == 1; }, 15000ms))
      << broker_channel_count();
}

TEST_F(BrokerTest, ConsumerDeliversAcksRejectsAndEnds) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  const std::string exchange = "halvenor.alerts.evaluated";
  const std::string q = prefix_ + ".consume";
  const std::string dlq = q + ".dlq";
  ASSERT_TRUE(run(pool_->setup_queues_with_message_ttl(q, dlq, 60000, 60000)));
  ASSERT_TRUE(run(pool_->bind_queue_to_exchange(q, exchange)));

  auto consumer = run(pool_->consume(q, "alert-monitor-test", 5));
  ASSERT_TRUE(consumer) << consumer.error().display();
  EXPECT_EQ(sink_->count(info, fmt::format("Started consuming from queue: {} (prefetch: 5)", q)),
            1u);

  {
    auto pub = run(pool_->get_healthy_channel());
    ASSERT_TRUE(pub);
    ASSERT_TRUE(run(pub->basic_publish(exchange, "", "first")));
    ASSERT_TRUE(run(pub->basic_publish(exchange, "", "second")));
  }
  auto first = run(consumer->next(), 10s);
  ASSERT_TRUE(std::holds_alternative<amqp::Delivery>(first));
  const auto& d1 = std::get<amqp::Delivery>(first);
  EXPECT_EQ(std::string(d1.body.begin(), d1.body.end()), "first");
  ASSERT_TRUE(run(consumer->ack(d1.delivery_tag)));

  auto second = run(consumer->next(), 10s);
  ASSERT_TRUE(std::holds_alternative<amqp::Delivery>(second));
  const auto& d2 = std::get<amqp::Delivery>(second);
  EXPECT_EQ(std::string(d2.body.begin(), d2.body.end()), "second");
  ASSERT_TRUE(run(consumer->reject(d2.delivery_tag, false)));

  // The rejected message is dead-lettered into the DLQ.
  EXPECT_TRUE(eventually([&] {
    auto probe = run(pool_->get_healthy_channel());
    amqp::QueueFlags passive;
    passive.passive = true;
    auto ok = probe ? run(probe->queue_declare(dlq, passive))
                    : amqp::ClientResult<amqp::QueueDeclareOk>{};
    return ok && ok->message_count == 1;
  }));

  // Deleting the queue under the consumer ends its stream.
  {
    auto ch = run(pool_->get_healthy_channel());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(run(ch->queue_delete(q, false, false)));
  }
  auto end = run(consumer->next(), 10s);
  EXPECT_TRUE(std::holds_alternative<amqp::EndOfStream>(end));
  EXPECT_TRUE(std::holds_alternative<amqp::EndOfStream>(run(consumer->next(), 10s)));
}

TEST_F(BrokerTest, BodiesOfAnySizeArriveWholeAndThoseOverTheLimitAsTheirSizeAlone) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  const std::string q = prefix_ + ".sizes";
  ASSERT_TRUE(run(pool_->setup_queues_with_message_ttl(q, q + ".dlq", 60000, 60000)));
  constexpr std::uint64_t kLimit = 200000;
  auto consumer = run(pool_->consume(q, "alert-monitor-test", 100, kLimit));
  ASSERT_TRUE(consumer) << consumer.error().display();

  struct Case {
    const char* name;
    std::size_t size;
  };
  // A body frame carries up to 131064 bytes with the default frame size.
  const Case cases[] = {
      {"empty", 0},
      {"one byte", 1},
      {"one full frame", 131064},
      {"two frames", 131065},
      {"at the limit", kLimit},
      {"one byte over", kLimit + 1},
      {"many frames over", 3000000},
      {"after them", 10},
  };
  auto body_of = [](std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    return body;
  };
  {
    auto pub = run(pool_->get_healthy_channel());
    ASSERT_TRUE(pub);
    for (const auto& c : cases) ASSERT_TRUE(run(pub->basic_publish("", q, body_of(c.size))));
  }
  // Requests on other channels meanwhile: the deliveries' frames are set aside for them and read
  // afterwards.
  for (int i = 0; i < 10; ++i) {
    auto probe = run(pool_->get_healthy_channel());
    ASSERT_TRUE(probe);
    amqp::QueueFlags passive;
    passive.passive = true;
    ASSERT_TRUE(run(probe->queue_declare(q, passive)));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto item = run(consumer->next(), 20s);
    ASSERT_TRUE(std::holds_alternative<amqp::Delivery>(item));
    const auto& d = std::get<amqp::Delivery>(item);
    EXPECT_EQ(d.body_size, c.size);
    if (c.size <= kLimit) {
      EXPECT_TRUE(std::string(d.body.begin(), d.body.end()) == body_of(c.size));
    } else {
      EXPECT_TRUE(d.body.empty());
    }
    ASSERT_TRUE(run(consumer->ack(d.delivery_tag)));
  }
}

TEST_F(BrokerTest, ConsumerReportsABrokerClosedChannel) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  const std::string q = prefix_ + ".closing";
  ASSERT_TRUE(run(pool_->setup_queues_with_message_ttl(q, q + ".dlq", 60000, 60000)));
  auto consumer = run(pool_->consume(q, "alert-monitor-test", 5));
  ASSERT_TRUE(consumer) << consumer.error().display();
  // Acknowledging an unknown delivery makes the broker close the channel.
  ASSERT_TRUE(run(consumer->ack(999)));
  auto item = run(consumer->next(), 10s);
  ASSERT_TRUE(std::holds_alternative<amqp::ConsumerError>(item));
  EXPECT_EQ(std::get<amqp::ConsumerError>(item).message,
            "PRECONDITION_FAILED - unknown delivery tag 999");
  EXPECT_FALSE(consumer->is_open());
  auto ack = run(consumer->ack(1));
  ASSERT_FALSE(ack);
  EXPECT_TRUE(std::holds_alternative<amqp::EndOfStream>(run(consumer->next(), 10s)));
}

TEST_F(BrokerTest, IdleConnectionOutlivesSeveralHeartbeats) {
  amqp::ConnectionSettings settings;
  settings.heartbeat = std::chrono::seconds{1};
  auto c = run(amqp::Connection::open(url_, settings));
  ASSERT_TRUE(c) << c.error();
  // Without heartbeats the broker drops a connection after two silent intervals.
  std::this_thread::sleep_for(4500ms);
  EXPECT_TRUE(c->is_open());
  auto ch = run(c->open_channel());
  ASSERT_TRUE(ch) << ch.error();
  EXPECT_TRUE(run(ch->queue_declare(prefix_ + ".hb", {})));
}

TEST_F(BrokerTest, ConsumeOnMissingQueueFails) {
  pool_ = make_pool();
  ASSERT_TRUE(pool_);
  auto consumer = run(pool_->consume(prefix_ + ".absent", "tag", 5));
  ASSERT_FALSE(consumer);
  EXPECT_EQ(consumer.error().display().rfind(
                "RabbitMQ error: Failed to start consuming: NOT_FOUND - no queue", 0),
            0u)
      << consumer.error().display();
}

}  // namespace
}  // namespace halvenor
