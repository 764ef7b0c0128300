#include "alert_monitor_core/amqp_consumer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_core/log_limit.hpp"
#include "alert_monitor_core/memory_return.hpp"
#include "alert_monitor_core/reconnect.hpp"
#include "alert_monitor_core/recorder.hpp"
#include "halvenor_common/log_text.hpp"
#include "halvenor_types/alerts.hpp"

namespace alert_monitor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "alert_monitor_core::amqp_consumer";

struct ConsumerParams {
  std::string exchange;
  std::string base;
  std::shared_ptr<halvenor::RabbitMQPool> pool;
  std::uint16_t prefetch = 0;
  AlertConsumerTiming timing;
  std::shared_ptr<const Recorder> recorder;
};

asio::awaitable<void> binding_maintenance(std::shared_ptr<halvenor::RabbitMQPool> pool,
                                          std::string queue, std::string exchange,
                                          std::chrono::milliseconds period) {
  auto lg = log::get(kTarget);
  asio::steady_timer timer{co_await asio::this_coro::executor};
  auto next = std::chrono::steady_clock::now();  // the first check runs at once
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    auto check = pool->ensure_fanout_binding(queue, exchange);
    auto checked = co_await std::move(check);
    if (!checked) {
      lg->warn("Failed to verify binding {} -> {}: {}", queue, exchange, checked.error().display());
    }
    // A check that overran its period is not made up for: the next one follows a full period
    // after the missed tick.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + period;
  }
}

void spawn_binding_maintenance(const asio::any_io_executor& executor,
                               std::shared_ptr<halvenor::RabbitMQPool> pool, std::string queue,
                               std::string exchange, std::chrono::milliseconds period) {
  auto task = binding_maintenance(std::move(pool), std::move(queue), std::move(exchange), period);
  asio::co_spawn(executor, std::move(task), [](const std::exception_ptr&) {});
  log::get(kTarget)->info("Started periodic binding maintenance task (every 5 minutes)");
}

// The consumer's next item; nothing when the wait was cancelled before an item came.
asio::awaitable<std::optional<halvenor::amqp::ConsumerItem>> next_item(
    halvenor::amqp::Consumer& consumer) {
  auto next = consumer.next();
  auto item = co_await std::move(next);
  if (std::holds_alternative<halvenor::amqp::EndOfStream>(item)) {
    // A cancelled wait reads as an end of the stream that did not happen.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
  co_return item;
}

struct Woken {
  bool shutdown_woke = false;
  std::optional<halvenor::amqp::ConsumerItem> item;
};

// Waits for the consumer's next item or a shutdown request. Both can come: an item taken from
// the consumer as shutdown was requested is returned all the same, never dropped.
asio::awaitable<Woken> next_item_or_shutdown(halvenor::amqp::Consumer& consumer,
                                             ShutdownReceiver& shutdown) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, next_item(consumer), asio::deferred),
      asio::co_spawn(ex, shutdown.requested(), asio::deferred));
  auto wait = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, item_failure, item, shutdown_failure] = co_await std::move(wait);
  (void)order;
  Woken woken;
  woken.shutdown_woke = !shutdown_failure;
  if (!item_failure) woken.item = std::move(item);
  co_return woken;
}

// The lines a publisher can have written at any rate, limited for one consuming session.
struct DeliveryLogLimits {
  log::LimitedLine rejected{kTarget, spdlog::level::warn, "Rejected message"};
  log::LimitedLine undecodable{kTarget, spdlog::level::err, "Failed to parse evaluated alert"};
};

// Decodes one delivery into its row, adds it to the batch and settles it with the broker.
asio::awaitable<void> process_delivery(halvenor::amqp::Consumer& consumer,
                                       halvenor::amqp::Delivery delivery, EventBatch& batch,
                                       const Recorder* recorder, DeliveryLogLimits& limits) {
  if (delivery.body_size > kMaxMessageBodyBytes) {
    batch.sender().note_undecodable();
    limits.rejected.write("Rejected message of {} bytes (limit {} bytes)", delivery.body_size,
                          kMaxMessageBodyBytes);
    auto reject = consumer.reject(delivery.delivery_tag, false);
    (void)co_await std::move(reject);
    co_return;
  }
  const std::span<const std::byte> body{reinterpret_cast<const std::byte*>(delivery.body.data()),
                                        delivery.body.size()};
  auto decoded = halvenor::EvaluatedAlert::from_json_bytes(body);
  note_message_handled(body.size());
  if (decoded) {
    if (recorder != nullptr) {
      recorder->record(RecordTransport::Amqp, RecordType::Evaluated,
                       std::string_view(reinterpret_cast<const char*>(delivery.body.data()),
                                        delivery.body.size()));
    }
    batch.add(event::Row{AlertRow::from_evaluated(*decoded)});
    auto ack = consumer.ack(delivery.delivery_tag);
    auto acked = co_await std::move(ack);
    if (!acked) log::get(kTarget)->error("Failed to ack message: {}", acked.error());
    co_return;
  }
  batch.sender().note_undecodable();
  limits.undecodable.write("Failed to parse evaluated alert: {}",
                           halvenor::outside_text(decoded.error().description));
  auto reject = consumer.reject(delivery.delivery_tag, false);
  (void)co_await std::move(reject);
}

asio::awaitable<Result<void>> consume_until_shutdown(ConsumerParams p, AlertEventSender events,
                                                     ShutdownReceiver shutdown,
                                                     asio::any_io_executor maintenance_executor) {
  auto lg = log::get(kTarget);
  auto setup =
      p.pool->setup_fanout_with_unique_queue_ttl(p.exchange, p.base, kConsumerQueueMessageTtlMs,
                                                 kDeadLetterQueueMessageTtlMs, kQueueCandidates);
  auto queue = co_await std::move(setup);
  if (!queue) {
    co_return tl::make_unexpected(
        Error::from(queue.error()).context("Failed to setup fanout consumer queue"));
  }
  lg->info("Consuming from queue: {}", *queue);
  spawn_binding_maintenance(maintenance_executor, p.pool, *queue, p.exchange,
                            p.timing.binding_check_period);

  const auto pause = std::chrono::steady_clock::duration(p.timing.reconnect_pause);
  auto attempt = [&]() -> asio::awaitable<AttemptEnd> {
    {
      auto consume = p.pool->consume(*queue, p.base, p.prefetch, kMaxMessageBodyBytes);
      auto consumer = co_await std::move(consume);
      if (!consumer) {
        std::string text = consumer.error().display();
        lg->error("Failed to connect consumer: {}", text);
        events.send(event::Error{std::move(text)});
      } else {
        events.send(event::Connected{});
        lg->info("Connected to RabbitMQ, consuming from {}", *queue);
        DeliveryLogLimits limits;  // what it still counts is written as consuming ends
        // The rows of deliveries that are already here are handed over together.
        EventBatch batch(events);
        for (bool consuming = true; consuming;) {
          if (!consumer->has_queued()) batch.hand_over();
          auto wait = next_item_or_shutdown(*consumer, shutdown);
          Woken woken = co_await std::move(wait);
          const bool requested = shutdown.current();
          const ConsumeStep step = step_after_wait(
              woken.shutdown_woke, requested,
              woken.item ? std::optional<bool>{std::holds_alternative<halvenor::amqp::Delivery>(
                               *woken.item)}
                         : std::nullopt);
          if (step == ConsumeStep::Stop || step == ConsumeStep::ReturnDeliveryAndStop) {
            lg->info("Shutdown signal received");
            if (step == ConsumeStep::ReturnDeliveryAndStop) {
              // Handed over as the signal came: back to the broker, for whoever reads the
              // queue next, rather than left unacknowledged.
              const auto tag = std::get<halvenor::amqp::Delivery>(*woken.item).delivery_tag;
              auto give_back = consumer->reject(tag, true);
              (void)co_await std::move(give_back);
            }
            co_return AttemptEnd::Stopped;
          }
          if (step == ConsumeStep::WaitAgain) continue;
          halvenor::amqp::ConsumerItem item = std::move(*woken.item);

          if (auto* delivery = std::get_if<halvenor::amqp::Delivery>(&item)) {
            auto process = process_delivery(*consumer, std::move(*delivery), batch,
                                            p.recorder.get(), limits);
            co_await std::move(process);
          } else if (auto* error = std::get_if<halvenor::amqp::ConsumerError>(&item)) {
            lg->error("Consumer error: {}", error->message);
            batch.add(event::Error{error->message});
            consuming = false;
          } else {
            lg->warn("Consumer stream ended");
            consuming = false;
          }
        }
      }
    }  // the consumer is dropped here
    events.send(event::Disconnected{});
    co_return AttemptEnd::Failed;
  };
  const ReconnectLines lines{.stopping = "Shutdown requested, stopping consumer",
                             .reconnecting = "Reconnecting to RabbitMQ..."};
  auto cycle = run_reconnecting(shutdown, pause, *lg, lines, std::move(attempt));
  co_await std::move(cycle);
  co_return Result<void>{};
}

}  // namespace

ConsumeStep step_after_wait(bool shutdown_woke, bool shutdown_requested,
                            std::optional<bool> item_is_delivery) {
  if (shutdown_woke && shutdown_requested) {
    return item_is_delivery.value_or(false) ? ConsumeStep::ReturnDeliveryAndStop
                                            : ConsumeStep::Stop;
  }
  return item_is_delivery.has_value() ? ConsumeStep::HandleItem : ConsumeStep::WaitAgain;
}

AlertConsumer::AlertConsumer(std::string exchange, std::string consumer_name,
                             std::shared_ptr<halvenor::RabbitMQPool> pool,
                             std::uint16_t prefetch_count)
    : exchange_(std::move(exchange)),
      consumer_name_(std::move(consumer_name)),
      pool_(std::move(pool)),
      prefetch_count_(prefetch_count) {}

asio::awaitable<Result<AlertConsumer>> AlertConsumer::create(std::string url, std::string exchange,
                                                             std::string consumer_name,
                                                             std::uint16_t prefetch_count) {
  halvenor::RabbitMQPoolConfig config;
  config.url = std::move(url);
  config.pool_size = 1;
  config.connection_timeout_secs = 60;
  config.max_channels = 128;
  auto create = halvenor::RabbitMQPool::create(std::move(config));
  auto pool = co_await std::move(create);
  if (!pool) {
    co_return tl::make_unexpected(
        Error::from(pool.error()).context("Failed to create RabbitMQ pool"));
  }
  co_return AlertConsumer{std::move(exchange), std::move(consumer_name), std::move(*pool),
                          prefetch_count};
}

std::string AlertConsumer::queue_name() const { return "alert-monitor-" + consumer_name_; }

void AlertConsumer::start_binding_maintenance(const asio::any_io_executor& executor,
                                              std::string queue) const {
  spawn_binding_maintenance(executor, pool_, std::move(queue), exchange_,
                            timing_.binding_check_period);
}

asio::awaitable<Result<void>> AlertConsumer::run(AlertEventSender events,
                                                 ShutdownReceiver shutdown) {
  auto executor = co_await asio::this_coro::executor;
  ConsumerParams params{exchange_, queue_name(), pool_, prefetch_count_, timing_, recorder_};
  // Racing operations needs a strand on a multi-threaded executor.
  co_return co_await run_on_strand(
      consume_until_shutdown(std::move(params), std::move(events), std::move(shutdown), executor));
}

}  // namespace alert_monitor
