// The AMQP alert consumer against a real broker (scripts/test-broker.sh): skipped without
// AM_TEST_AMQP_URL and AM_TEST_RABBITMQCTL. Each test works in a virtual host of its own.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../types/src/test_messages.hpp"
#include "alert_monitor_core/amqp_consumer.hpp"
#include "alert_monitor_core/log.hpp"
#include "am_testing/broker.hpp"
#include "am_testing/io_threads.hpp"
#include "am_testing/log_capture.hpp"
#include "am_testing/shell.hpp"
#include "am_testing/wait.hpp"
#include "halvenor_common/log.hpp"

namespace alert_monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using am_testing::CaptureSink, am_testing::env, am_testing::shell, am_testing::Shell;

const std::string kExchange = "halvenor.alerts.evaluated";

// The result wrapped so that a future can hold it.
asio::awaitable<std::optional<Result<AlertConsumer>>> create_consumer(std::string url,
                                                                      std::string name) {
  auto op = AlertConsumer::create(std::move(url), kExchange, std::move(name), 10);
  co_return co_await std::move(op);
}

class AmqpConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string base_url = env("AM_TEST_AMQP_URL");
    ctl_ = env("AM_TEST_RABBITMQCTL");
    if (base_url.empty() || ctl_.empty()) {
      GTEST_SKIP() << "AM_TEST_AMQP_URL / AM_TEST_RABBITMQCTL not set (scripts/test-broker.sh)";
    }
    ASSERT_TRUE(vhost_.create(ctl_, am_testing::unique_name("amtest-consumer")));
    url_ = vhost_.url_of(base_url);

    sink_ = std::make_shared<CaptureSink>();
    log::add_sink(sink_);
    log::set_level(spdlog::level::trace);
    halvenor::set_log_sink_provider([](std::string_view target) { return log::get(target); });
    threads_.emplace(io_, 2);
  }

  void TearDown() override {
    threads_.reset();
    halvenor::set_log_sink_provider({});
    if (sink_) log::remove_sink(sink_);
    vhost_.remove();
  }

  Shell ctl(const std::string& args) { return shell(ctl_ + " " + args); }

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::seconds limit = 60s) {
    return am_testing::run_on(io_, std::move(aw), limit);
  }

  // A consumer run on a context the test drives itself, with the events it has sent so far.
  struct DrivenRun {
    explicit DrivenRun(AlertConsumer& consumer) {
      auto signal = make_shutdown_signal();
      sender.emplace(std::move(signal.sender));
      running = asio::co_spawn(
          driven, consumer.run(std::move(channel.sender), std::move(signal.receiver)),
          asio::use_future);
    }
    // Runs the context, collecting events, until `done` holds (true) or `limit` has passed.
    template <class Done>
    bool drive_until(Done done, std::chrono::milliseconds limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      for (;;) {
        while (auto e = channel.receiver.try_receive()) events.push_back(std::move(*e));
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        driven.run_for(10ms);
      }
    }

    asio::io_context driven;
    asio::executor_work_guard<asio::io_context::executor_type> keep_running =
        asio::make_work_guard(driven);
    AlertChannel channel = make_alert_channel();
    std::optional<ShutdownSender> sender;
    std::future<Result<void>> running;
    std::vector<AlertEvent> events;
  };

  // Until the run is connected with its queue's binding verified; then a moment for the consumer
  // to settle into its wait.
  void wait_connected(DrivenRun& run, const std::string& queue) {
    const std::string verified =
        fmt::format("Verified binding: queue {} -> exchange {}", queue, kExchange);
    ASSERT_TRUE(run.drive_until(
        [&] {
          return count<event::Connected>(run.events) == 1 &&
                 sink_->count(spdlog::level::debug, verified) == 1;
        },
        15000ms));
    (void)run.drive_until([] { return false; }, 300ms);
  }

  AlertConsumer make_consumer(const std::string& name) {
    auto c = *run(create_consumer(url_, name));
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    c->set_timing({200ms, 300000ms});
    return std::move(*c);
  }

  void publish(const std::string& body) {
    if (!side_.valid()) {
      auto c = run(halvenor::amqp::Connection::open(url_));
      ASSERT_TRUE(c);
      side_ = std::move(*c);
    }
    auto ch = run(side_.open_channel());
    ASSERT_TRUE(ch);
    ASSERT_TRUE(run(ch->basic_publish(kExchange, "", body)));
  }

  // Collects events until `done` holds for the list (bounded).
  template <class F>
  bool collect(AlertEventReceiver& rx, std::vector<AlertEvent>& events, F done,
               std::chrono::milliseconds limit = 15000ms) {
    return am_testing::eventually(
        [&] {
          while (auto e = rx.try_receive()) events.push_back(std::move(*e));
          return done(events);
        },
        limit, 10ms);
  }

  template <class E>
  static std::size_t count(const std::vector<AlertEvent>& events) {
    std::size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<E>(e) ? 1 : 0;
    return n;
  }

  template <class F>
  bool eventually(F f, std::chrono::milliseconds limit = 15000ms) {
    return am_testing::eventually(f, limit);
  }

  std::optional<std::uint32_t> message_count(const std::string& queue) {
    auto c = run(halvenor::amqp::Connection::open(url_));
    if (!c) return std::nullopt;
    auto ch = run(c->open_channel());
    if (!ch) return std::nullopt;
    halvenor::amqp::QueueFlags passive;
    passive.passive = true;
    auto ok = run(ch->queue_declare(queue, passive));
    if (!ok) return std::nullopt;
    return ok->message_count;
  }

  // Ready and unacknowledged messages of `queue`, as rabbitmqctl lists them.
  am_testing::BrokerVhost::QueueCounts counts(const std::string& queue) {
    return vhost_.queue_counts(queue).value_or(am_testing::BrokerVhost::QueueCounts{});
  }
  std::string ctl_listing() {
    return vhost_.listing("name messages_ready messages_unacknowledged");
  }

  std::string ctl_;
  am_testing::BrokerVhost vhost_;
  std::string url_;
  std::shared_ptr<CaptureSink> sink_;
  asio::io_context io_;
  std::optional<am_testing::IoThreads> threads_;
  halvenor::amqp::Connection side_;
};

TEST_F(AmqpConsumerTest, UnreachableBrokerFailsCreation) {
  auto c = *run(create_consumer("amqp://guest:guest@127.0.0.1:1/%2f", "t"));
  ASSERT_FALSE(c);
  const std::vector<std::string> chain = {
      "Failed to create RabbitMQ pool",
      "RabbitMQ error: Failed to connect: a socket error occurred"};
  EXPECT_EQ(c.error().chain(), chain);
}

TEST_F(AmqpConsumerTest, DeliversAcknowledgesRejectsAndStopsOnShutdown) {
  auto consumer = make_consumer("terminal");
  EXPECT_EQ(consumer.queue_name(), "alert-monitor-terminal");
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  auto running = asio::co_spawn(
      io_, consumer.run(std::move(channel.sender), std::move(signal.receiver)), asio::use_future);
  const std::string queue = kExchange + ".alert-monitor-terminal";

  std::vector<AlertEvent> events;
  ASSERT_TRUE(collect(channel.receiver, events,
                      [](const auto& ev) { return count<event::Connected>(ev) == 1; }));
  EXPECT_EQ(sink_->count(spdlog::level::info, "Consuming from queue: " + queue), 1u);
  EXPECT_EQ(sink_->count(spdlog::level::info,
                         "Started periodic binding maintenance task (every 5 minutes)"),
            1u);
  EXPECT_EQ(sink_->count(spdlog::level::info, "Connected to RabbitMQ, consuming from " + queue),
            1u);

  // The maintenance task checks the binding right after it starts.
  EXPECT_TRUE(eventually([&] {
    return sink_->count(
               spdlog::level::debug,
               fmt::format("Verified binding: queue {} -> exchange {}", queue, kExchange)) == 1;
  }));

  publish("not json");
  publish(halvenor::testing::to_json(halvenor::testing::minimal_alert()));
  ASSERT_TRUE(collect(channel.receiver, events,
                      [](const auto& ev) { return count<event::Row>(ev) == 1; }));
  const auto& row = std::get<event::Row>(events.back()).row;
  EXPECT_EQ(row.symbol, "ABCD");

  std::size_t parse_errors = 0;
  for (const auto& line : sink_->lines()) {
    if (line.level == spdlog::level::err &&
        line.text.rfind("Failed to parse evaluated alert: ", 0) == 0) {
      ++parse_errors;
    }
  }
  EXPECT_EQ(parse_errors, 1u);
  // Both are settled: the alert acknowledged, the bad body dead-lettered.
  EXPECT_TRUE(eventually([&] { return message_count(queue + ".dlq") == 1u; }));
  EXPECT_EQ(message_count(queue), 0u);

  signal.sender.request_shutdown();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(running.get());
  EXPECT_EQ(sink_->count(spdlog::level::info, "Shutdown signal received"), 1u);
}

TEST_F(AmqpConsumerTest, ShutdownSeenBeforeConsumingStopsAfterTheSetup) {
  auto consumer = make_consumer("terminal");
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  signal.sender.request_shutdown();
  auto result = run(consumer.run(std::move(channel.sender), std::move(signal.receiver)));
  EXPECT_TRUE(result);
  EXPECT_EQ(sink_->count(spdlog::level::info, "Shutdown requested, stopping consumer"), 1u);
  EXPECT_EQ(sink_->count(spdlog::level::info,
                         "Consuming from queue: " + kExchange + ".alert-monitor-terminal"),
            1u);
  std::vector<AlertEvent> events;
  while (auto e = channel.receiver.try_receive()) events.push_back(std::move(*e));
  EXPECT_TRUE(events.empty());
}

TEST_F(AmqpConsumerTest, UnknownExchangeEndsTheRunWithContext) {
  auto c = *run(create_consumer(url_, "terminal"));
  ASSERT_TRUE(c);
  AlertConsumer consumer{"Halvenor.Alerts.Evaluated", "terminal", c->pool(), 10};
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  auto result = run(consumer.run(std::move(channel.sender), std::move(signal.receiver)));
  ASSERT_FALSE(result);
  ASSERT_EQ(result.error().chain().size(), 2u);
  EXPECT_EQ(result.error().chain()[0], "Failed to setup fanout consumer queue");
  EXPECT_EQ(result.error().chain()[1],
            "RabbitMQ error: " + halvenor::unknown_exchange_message("Halvenor.Alerts.Evaluated"));
}

TEST_F(AmqpConsumerTest, BusyQueueLeadsToTheNextName) {
  auto first = make_consumer("terminal");
  auto second = make_consumer("terminal");
  auto ch1 = make_alert_channel();
  auto sig1 = make_shutdown_signal();
  auto ch2 = make_alert_channel();
  auto sig2 = make_shutdown_signal();
  auto run1 = asio::co_spawn(io_, first.run(std::move(ch1.sender), std::move(sig1.receiver)),
                             asio::use_future);
  std::vector<AlertEvent> ev1;
  ASSERT_TRUE(
      collect(ch1.receiver, ev1, [](const auto& ev) { return count<event::Connected>(ev) == 1; }));
  auto run2 = asio::co_spawn(io_, second.run(std::move(ch2.sender), std::move(sig2.receiver)),
                             asio::use_future);
  std::vector<AlertEvent> ev2;
  ASSERT_TRUE(
      collect(ch2.receiver, ev2, [](const auto& ev) { return count<event::Connected>(ev) == 1; }));
  EXPECT_EQ(sink_->count(spdlog::level::info,
                         "Consuming from queue: " + kExchange + ".alert-monitor-terminal-1"),
            1u);
  sig1.sender.request_shutdown();
  sig2.sender.request_shutdown();
  ASSERT_EQ(run1.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(run2.wait_for(30s), std::future_status::ready);
}

TEST_F(AmqpConsumerTest, BrokerClosingTheConnectionLeadsToErrorPauseAndReconnect) {
  auto consumer = make_consumer("terminal");
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  auto running = asio::co_spawn(
      io_, consumer.run(std::move(channel.sender), std::move(signal.receiver)), asio::use_future);
  std::vector<AlertEvent> events;
  ASSERT_TRUE(collect(channel.receiver, events,
                      [](const auto& ev) { return count<event::Connected>(ev) == 1; }));

  vhost_.close_connections("closed by test");
  ASSERT_TRUE(collect(
      channel.receiver, events, [](const auto& ev) { return count<event::Connected>(ev) == 2; },
      30000ms));
  // Connected, Error, Disconnected, Connected.
  ASSERT_GE(events.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<event::Error>(events[1]));
  EXPECT_EQ(std::get<event::Error>(events[1]).message, "CONNECTION_FORCED - closed by test");
  EXPECT_TRUE(std::holds_alternative<event::Disconnected>(events[2]));
  EXPECT_TRUE(std::holds_alternative<event::Connected>(events[3]));
  EXPECT_EQ(sink_->count(spdlog::level::err, "Consumer error: CONNECTION_FORCED - closed by test"),
            1u);
  EXPECT_EQ(sink_->count(spdlog::level::info, "Reconnecting to RabbitMQ..."), 1u);
  EXPECT_EQ(sink_->count(spdlog::level::info, "Successfully reconnected to RabbitMQ"), 1u);

  // Shutdown during the pause ends the run at once without a line.
  auto deleted = ctl(
      fmt::format("delete_queue -p {} {}", vhost_.name(), kExchange + ".alert-monitor-terminal"));
  ASSERT_TRUE(collect(
      channel.receiver, events, [](const auto& ev) { return count<event::Disconnected>(ev) == 2; },
      30000ms))
      << deleted.out;
  EXPECT_EQ(sink_->count(spdlog::level::warn, "Consumer stream ended"), 1u);
  signal.sender.request_shutdown();
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(running.get());
  EXPECT_EQ(sink_->count(spdlog::level::info, "Shutdown signal received"), 0u);
}

// A delivery handed over to the consumer just as the shutdown signal changes is never dropped.
// The consumer runs on a context that this test drives itself, so that both completions wait in
// its queue, the signal's first, before the consumer takes either: the signal wins the wait, and
// the delivery must still be handled, or given back to the broker.
TEST_F(AmqpConsumerTest, DeliveryHandedOverAsTheShutdownSignalChangesIsNotDropped) {
  struct Case {
    const char* name;
    bool raise;  // else every sender goes without raising the signal: consuming goes on
  };
  const Case cases[] = {{"signal raised", true}, {"every sender gone", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "race-" + std::to_string(n++);
    const std::string queue = kExchange + ".alert-monitor-" + name;
    auto consumer = make_consumer(name);
    DrivenRun run(consumer);
    ASSERT_NO_FATAL_FAILURE(wait_connected(run, queue));
    auto& sender = run.sender;
    auto& events = run.events;
    auto& running = run.running;
    const auto drive_until = [&run](auto done, std::chrono::milliseconds limit) {
      return run.drive_until(done, limit);
    };

    if (c.raise) {
      sender->request_shutdown();
    } else {
      sender.reset();
    }
    publish(halvenor::testing::to_json(halvenor::testing::minimal_alert()));
    // The broker has handed the delivery over; the consumer's connection passes it on at once.
    ASSERT_TRUE(eventually([&] { return counts(queue).unacked == 1; })) << ctl_listing();
    std::this_thread::sleep_for(300ms);

    if (c.raise) {
      ASSERT_TRUE(
          drive_until([&] { return running.wait_for(0s) == std::future_status::ready; }, 10000ms));
      EXPECT_TRUE(running.get());
      EXPECT_GE(sink_->count(spdlog::level::info, "Shutdown signal received"), 1u);
      // Back with the broker: ready again, or dead-lettered once its time-to-live ran out.
      EXPECT_TRUE(eventually([&] {
        const auto q = counts(queue);
        return q.unacked == 0 && q.ready + counts(queue + ".dlq").ready == 1;
      })) << ctl_listing();
    } else {
      ASSERT_TRUE(drive_until([&] { return count<event::Row>(events) == 1; }, 10000ms))
          << "the delivery was dropped";
      EXPECT_TRUE(drive_until(
          [&] {
            const auto q = counts(queue);
            return q.unacked == 0 && q.ready == 0;
          },
          15000ms))
          << ctl_listing();
    }
  }
}

// Deliveries that are already here when the consumer gets to them are handed over as one; a
// lone delivery is handed over by itself, at once.
TEST_F(AmqpConsumerTest, DeliveriesAlreadyHereAreHandedOverTogetherAndALoneOneAtOnce) {
  const std::string name = "together";
  const std::string queue = kExchange + ".alert-monitor-" + name;
  auto consumer = make_consumer(name);
  DrivenRun run(consumer);
  ASSERT_NO_FATAL_FAILURE(wait_connected(run, queue));
  const auto& events = run.events;
  const auto drive_until = [&run](auto done, std::chrono::milliseconds limit) {
    return run.drive_until(done, limit);
  };
  const std::uint64_t before = run.channel.receiver.hand_over_count();

  // As many as the consumer's prefetch lets the broker hand over, while the consumer is not run:
  // all of them are waiting for it when it next runs.
  constexpr std::size_t kTogether = 10;
  for (std::size_t i = 0; i < kTogether; ++i) {
    publish(halvenor::testing::to_json(halvenor::testing::minimal_alert()));
  }
  ASSERT_TRUE(eventually([&] { return counts(queue).unacked == kTogether; })) << ctl_listing();
  std::this_thread::sleep_for(300ms);  // the consumer's connection passes them on at once
  ASSERT_TRUE(drive_until([&] { return count<event::Row>(events) == kTogether; }, 10000ms));
  EXPECT_EQ(run.channel.receiver.hand_over_count(), before + 1);

  publish(halvenor::testing::to_json(halvenor::testing::minimal_alert()));
  ASSERT_TRUE(drive_until([&] { return count<event::Row>(events) == kTogether + 1; }, 10000ms));
  EXPECT_EQ(run.channel.receiver.hand_over_count(), before + 2);
  for (const auto& e : events) {
    if (const auto* r = std::get_if<event::Row>(&e)) {
      EXPECT_EQ(r->row.symbol, "ABCD");
    }
  }

  run.sender->request_shutdown();
  ASSERT_TRUE(
      drive_until([&] { return run.running.wait_for(0s) == std::future_status::ready; }, 10000ms));
  EXPECT_TRUE(run.running.get());
}

}  // namespace
}  // namespace alert_monitor
