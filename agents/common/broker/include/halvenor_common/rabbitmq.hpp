// The platform's shared access point to the RabbitMQ broker: one connection, a fixed number of
// channel slots, lazy reconnection, and the exchange and queue topology built on top of it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halvenor_common/amqp_client.hpp"
#include "halvenor_common/async_rwlock.hpp"
#include "halvenor_common/error.hpp"
#include "halvenor_common/url.hpp"

namespace halvenor {

// Exchanges that queues may be bound to, in the order the refusal message lists them.
inline constexpr std::array<std::string_view, 17> KNOWN_EXCHANGES = {
    "halvenor.api.commands",
    "halvenor.alerts",
    "halvenor.alerts.enriched",
    "halvenor.alerts.evaluated",
    "halvenor.bars",
    "halvenor.candles",
    "halvenor.config.updates",
    "halvenor.market-data",
    "halvenor.news",
    "halvenor.news.context",
    "halvenor.pattern-alerts",
    "halvenor.universe.updates",
    "halvenor.volume-acceleration",
    "halvenor.watchlist.commands",
    "halvenor.luld",
    "halvenor.l2",
    "halvenor.scanner",
};

inline constexpr std::string_view kRabbitMQLogTarget = "halvenor_common::rabbitmq";

struct RabbitMQPoolConfig {
  std::string url;
  std::size_t pool_size = 1;
  // Carried for other programs of the platform; no operation of this library reads them.
  std::size_t connection_timeout_secs = 60;
  std::size_t max_channels = 128;
};

// ---- decisions, kept apart from the broker I/O ----

bool is_known_exchange(std::string_view exchange);
// "Unknown exchange '...'. Exchange must be declared in KNOWN_EXCHANGES whitelist ..."
std::string unknown_exchange_message(std::string_view exchange);
// A declaration refused because the object exists with other arguments: delete and re-declare.
bool needs_migration(std::string_view client_error);
// The passive check found no queue.
bool is_not_found(std::string_view client_error);
// A bind refused because the exchange (or the queue) is missing: re-declare the exchange.
bool binding_needs_exchange(std::string_view client_error);
// Candidate n of a base name: the base itself, then "base-1", "base-2", ...
std::string candidate_name_part(std::string_view base, std::uint32_t n);
std::string candidate_queue_name(std::string_view exchange, std::string_view base, std::uint32_t n);
std::string dead_letter_queue_name(std::string_view queue);
amqp::Arguments consumer_queue_arguments(std::string_view dlq, std::uint64_t message_ttl_ms);
amqp::Arguments dead_letter_queue_arguments(std::uint64_t dlq_ttl_ms);

class RabbitMQPool {
 public:
  // Connects and opens `pool_size` slot channels. A pool size of 0 is refused.
  static boost::asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>> create(
      RabbitMQPoolConfig config);

  RabbitMQPool(const RabbitMQPool&) = delete;
  RabbitMQPool& operator=(const RabbitMQPool&) = delete;

  std::size_t next_channel_index();
  // A new channel for the caller, after making sure the selected slot holds a live channel.
  boost::asio::awaitable<Result<amqp::Channel>> get_healthy_channel();
  boost::asio::awaitable<Result<void>> reconnect_if_needed();
  boost::asio::awaitable<Result<amqp::Channel>> create_channel_internal();

  // ---- topology ----
  boost::asio::awaitable<Result<void>> setup_fanout_exchange(std::string exchange);
  boost::asio::awaitable<Result<void>> bind_queue_to_exchange(std::string queue,
                                                              std::string exchange);
  boost::asio::awaitable<Result<void>> setup_queues_with_message_ttl(std::string queue,
                                                                     std::string dlq,
                                                                     std::uint64_t message_ttl,
                                                                     std::uint64_t dlq_ttl);
  boost::asio::awaitable<Result<std::string>> setup_fanout_with_unique_queue_ttl(
      std::string exchange, std::string base, std::uint64_t message_ttl, std::uint64_t dlq_ttl,
      std::uint32_t max_candidates);
  boost::asio::awaitable<Result<void>> ensure_fanout_binding(std::string queue,
                                                             std::string exchange);
  // Bodies over `max_body_size` are delivered with their size alone (amqp::Delivery).
  boost::asio::awaitable<Result<amqp::Consumer>> consume(
      std::string queue, std::string consumer_tag, std::uint16_t prefetch,
      std::uint64_t max_body_size = amqp::kNoBodyLimit);

  const RabbitMQPoolConfig& config() const noexcept { return config_; }
  std::size_t slot_count() const noexcept { return channels_.size(); }
  // Diagnostics for tests; they read without taking the locks.
  bool connection_is_open() const noexcept { return connection_.is_open(); }
  std::size_t open_channel_count() const noexcept { return connection_.open_channel_count(); }
  std::uint16_t slot_channel_id(std::size_t slot) const noexcept;
  bool slot_channel_open(std::size_t slot) const noexcept;
  // The slot's own channel, for tests that need the broker to close it.
  amqp::Channel& slot_channel(std::size_t slot) { return channels_.at(slot)->channel; }

 private:
  struct Slot {
    AsyncRwLock lock;
    amqp::Channel channel;
  };
  struct Private {};

 public:
  RabbitMQPool(Private, RabbitMQPoolConfig config, std::vector<std::unique_ptr<Slot>> channels,
               amqp::Connection connection);

 private:
  RabbitMQPoolConfig config_;
  std::vector<std::unique_ptr<Slot>> channels_;
  AsyncRwLock connection_lock_;
  amqp::Connection connection_;
  std::atomic<std::size_t> next_channel_{0};
};

}  // namespace halvenor
