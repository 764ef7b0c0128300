// The AMQP alert consumer: a queue of its own on the fanout exchange of evaluated alerts,
// consumed with explicit acknowledgements, every message decoded into an `Evaluated` event;
// consuming again five seconds after any failure, and a maintenance task that re-checks the
// queue's binding every five minutes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "alert_monitor_core/events.hpp"
#include "alert_monitor_core/error.hpp"
#include "halvenor_common/rabbitmq.hpp"

namespace alert_monitor {

class Recorder;

inline constexpr std::uint64_t kConsumerQueueMessageTtlMs = 5000;
inline constexpr std::uint64_t kDeadLetterQueueMessageTtlMs = 60000;
inline constexpr std::uint32_t kQueueCandidates = 10;
// The largest message body that is decoded (the WebSocket limit). A larger one is rejected
// without requeue, so that it goes to the dead-letter queue, and its bytes are never kept.
inline constexpr std::uint64_t kMaxMessageBodyBytes = std::uint64_t{1} << 20;

// What the consumer does after one wait for the next item or a shutdown request, from what the
// wait brought: whether the shutdown wait woke, whether shutdown is now requested, and
// the item, if one came (true for a delivery, false for an error or the end of the stream).
// Shutdown wins over an item that came with it, but a delivery already handed over is returned
// to the broker rather than left unacknowledged on a channel that may stay open.
enum class ConsumeStep : unsigned char { HandleItem, WaitAgain, Stop, ReturnDeliveryAndStop };
ConsumeStep step_after_wait(bool shutdown_woke, bool shutdown_requested,
                            std::optional<bool> item_is_delivery);

struct AlertConsumerTiming {
  std::chrono::milliseconds reconnect_pause{5000};
  std::chrono::milliseconds binding_check_period{300000};
};

class AlertConsumer {
 public:
  // Opens the broker connection pool (one channel slot); declares nothing yet.
  static boost::asio::awaitable<Result<AlertConsumer>> create(std::string url, std::string exchange,
                                                              std::string consumer_name,
                                                              std::uint16_t prefetch_count);

  // The base queue name: "alert-monitor-<consumer name>".
  std::string queue_name() const;

  // Sets up the queue once, then consumes until shutdown, pausing between attempts. Runs on a
  // strand of the calling coroutine's executor; the task owns what it needs, so the consumer
  // object may go away once it has been called.
  boost::asio::awaitable<Result<void>> run(AlertEventSender events, ShutdownReceiver shutdown);

  // Starts the binding maintenance task on `executor`; it is never waited for and ends with the
  // runtime.
  void start_binding_maintenance(const boost::asio::any_io_executor& executor,
                                 std::string queue) const;

  const std::string& exchange() const noexcept { return exchange_; }
  const std::string& consumer_name() const noexcept { return consumer_name_; }
  std::uint16_t prefetch_count() const noexcept { return prefetch_count_; }
  const std::shared_ptr<halvenor::RabbitMQPool>& pool() const noexcept { return pool_; }

  // Shorter pauses for tests.
  void set_timing(AlertConsumerTiming timing) { timing_ = timing; }

  // Every evaluated alert that decodes is recorded too, its body as received (nothing when
  // null).
  void set_recorder(std::shared_ptr<const Recorder> recorder) { recorder_ = std::move(recorder); }

  AlertConsumer(std::string exchange, std::string consumer_name,
                std::shared_ptr<halvenor::RabbitMQPool> pool, std::uint16_t prefetch_count);

 private:
  std::string exchange_;
  std::string consumer_name_;
  std::shared_ptr<halvenor::RabbitMQPool> pool_;
  std::uint16_t prefetch_count_;
  AlertConsumerTiming timing_;
  std::shared_ptr<const Recorder> recorder_;
};

}  // namespace alert_monitor
