/*
 * Keeps one RabbitMQ connection with a fixed set of channel slots and uses it to set up fanout
 * exchanges, queues with a TTL, their dead-letter queues and consumers. Operations get a newly
 * opened channel from get_healthy_channel or create_channel_internal, and both reconnect first
 * when the connection is dead. The broker closes a channel on which a request fails, so the code
 * takes another channel after a refusal. The text of the broker's error decides whether a queue is
 * migrated, a name counts as free or an exchange is declared again.
 */
#include "halvenor_common/rabbitmq.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "halvenor_common/log.hpp"

namespace halvenor {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> log() { return logger(kRabbitMQLogTarget); }

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

template <class... Args>
HalvenorError rabbitmq_error(fmt::format_string<Args...> format, Args&&... args) {
  return HalvenorError::rabbitmq(fmt::format(format, std::forward<Args>(args)...));
}

amqp::QueueFlags declare_flags() { return amqp::QueueFlags{}; }

// A passive declaration only asks: the broker reports the queue's state or NOT_FOUND and creates
// nothing.
amqp::QueueFlags passive_flags() {
  amqp::QueueFlags flags;
  flags.passive = true;
  return flags;
}

}  // namespace

// ---- decisions ----

bool is_known_exchange(std::string_view exchange) {
  return std::find(KNOWN_EXCHANGES.begin(), KNOWN_EXCHANGES.end(), exchange) !=
         KNOWN_EXCHANGES.end();
}

std::string unknown_exchange_message(std::string_view exchange) {
  return fmt::format(
      "Unknown exchange '{}'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
      "(common/src/rabbitmq). Known exchanges: {}",
      exchange, fmt::join(KNOWN_EXCHANGES, ", "));
}

// Both parts must be present, because the broker uses PRECONDITION_FAILED for other refusals too,
// and a match here leads declare_or_migrate to delete the queue.
bool needs_migration(std::string_view client_error) {
  return contains(client_error, "PRECONDITION_FAILED") &&
         contains(client_error, "inequivalent arg");
}

bool is_not_found(std::string_view client_error) { return contains(client_error, "NOT_FOUND"); }

// A missing queue matches as well; ensure_fanout_binding then gets its error from the second bind.
bool binding_needs_exchange(std::string_view client_error) {
  return contains(client_error, "NOT_FOUND") || contains(client_error, "no exchange");
}

// Number 0 is the bare base, so "bot" is followed by "bot-1" and "bot-2".
std::string candidate_name_part(std::string_view base, std::uint32_t n) {
  if (n == 0) return std::string{base};
  return fmt::format("{}-{}", base, n);
}

// Exchange "prices", base "bot" and n = 2 give "prices.bot-2", whose dead-letter queue is
// "prices.bot-2.dlq".
std::string candidate_queue_name(std::string_view exchange, std::string_view base,
                                 std::uint32_t n) {
  return fmt::format("{}.{}", exchange, candidate_name_part(base, n));
}

std::string dead_letter_queue_name(std::string_view queue) { return fmt::format("{}.dlq", queue); }

// The broker compares these arguments with those of an existing queue. Changing a key, a value or
// the TTL therefore makes the next declaration of that queue a migration, which deletes and
// recreates it. The TTL is sent as a signed 64-bit number and must fit one.
amqp::Arguments consumer_queue_arguments(std::string_view dlq, std::uint64_t message_ttl_ms) {
  return {
      {"x-dead-letter-exchange", amqp::FieldValue{std::string{}}},
      {"x-dead-letter-routing-key", amqp::FieldValue{std::string{dlq}}},
      {"x-message-ttl", amqp::FieldValue{static_cast<std::int64_t>(message_ttl_ms)}},
  };
}

// There are no dead-letter arguments here, so a message that expires in this queue is gone for
// good.
amqp::Arguments dead_letter_queue_arguments(std::uint64_t dlq_ttl_ms) {
  return {{"x-message-ttl", amqp::FieldValue{static_cast<std::int64_t>(dlq_ttl_ms)}}};
}

// ---- the pool ----

RabbitMQPool::RabbitMQPool(Private, RabbitMQPoolConfig config,
                           std::vector<std::unique_ptr<Slot>> channels, amqp::Connection connection)
    : config_(std::move(config)),
      channels_(std::move(channels)),
      connection_(std::move(connection)) {}

asio::awaitable<Result<std::shared_ptr<RabbitMQPool>>> RabbitMQPool::create(
    RabbitMQPoolConfig config) {
  // Without a slot, get_healthy_channel would have no index to use and its at() would throw.
  if (config.pool_size == 0) {
    co_return tl::make_unexpected(
        rabbitmq_error("Invalid pool size 0: the pool needs at least one channel slot"));
  }
  // The URL can carry a password, so only the masked form is logged.
  log()->info("Connecting to RabbitMQ: {}", mask_url_password(config.url));
  auto connection = co_await amqp::Connection::open(config.url);
  if (!connection) {
    co_return tl::make_unexpected(rabbitmq_error("Failed to connect: {}", connection.error()));
  }
  log()->info("Connected to RabbitMQ");

  std::vector<std::unique_ptr<Slot>> slots;
  slots.reserve(config.pool_size);
  // The slots are filled before a pool exists. If one channel fails, the caller gets the error and
  // no half-filled pool.
  for (std::size_t i = 0; i < config.pool_size; ++i) {
    auto channel = co_await connection->open_channel();
    if (!channel) {
      co_return tl::make_unexpected(
          rabbitmq_error("Failed to create channel {}: {}", i, channel.error()));
    }
    log()->debug("Created channel {}", i);
    auto slot = std::make_unique<Slot>();
    slot->channel = std::move(*channel);
    slots.push_back(std::move(slot));
  }
  // The config moves into the pool because reconnect_if_needed needs its URL again later.
  co_return std::make_shared<RabbitMQPool>(Private{}, std::move(config), std::move(slots),
                                           std::move(*connection));
}

std::size_t RabbitMQPool::next_channel_index() {
  // The counter only grows and the remainder picks the slot: with 3 slots, the values 0, 1, 2, 3
  // give slots 0, 1, 2, 0. The atomic increment gives concurrent callers different values without
  // a lock.
  std::size_t value = next_channel_.fetch_add(1, std::memory_order_seq_cst);
  return channels_.empty() ? 0 : value % channels_.size();
}

// The slot's channel serves only as a sign of health and is not handed out. The caller gets a new
// channel of its own, so an error that closes it leaves the slot as it was.
asio::awaitable<Result<amqp::Channel>> RabbitMQPool::get_healthy_channel() {
  const std::size_t i = next_channel_index();
  Slot& slot = *channels_.at(i);
  {
    auto read = co_await slot.lock.lock_shared();
    if (slot.channel.is_open()) co_return co_await create_channel_internal();
  }
  auto write = co_await slot.lock.lock();
  // Checked again because another coroutine may have replaced the channel between the release of
  // the shared lock and the grant of the exclusive one.
  if (slot.channel.is_open()) co_return co_await create_channel_internal();

  auto replacement = co_await create_channel_internal();
  if (!replacement) {
    co_return tl::make_unexpected(rabbitmq_error(
        "Failed to create replacement channel for slot {}: {}", i, replacement.error().display()));
  }
  log()->warn("Replaced closed channel in pool slot {} with new channel", i);
  slot.channel = std::move(*replacement);
  // The replacement stays in the slot, so the caller gets a second new channel.
  co_return co_await create_channel_internal();
}

// Uses the same double check as get_healthy_channel. The first coroutine to get the exclusive lock
// reconnects, while the others wait and then find the connection open. If opening fails, the old
// closed connection stays in place and the next call tries again.
asio::awaitable<Result<void>> RabbitMQPool::reconnect_if_needed() {
  {
    auto read = co_await connection_lock_.lock_shared();
    if (connection_.is_open()) co_return Result<void>{};
  }
  auto write = co_await connection_lock_.lock();
  if (connection_.is_open()) co_return Result<void>{};

  log()->warn("RabbitMQ connection is dead, attempting to reconnect...");
  auto connection = co_await amqp::Connection::open(config_.url);
  if (!connection) {
    co_return tl::make_unexpected(
        rabbitmq_error("Failed to reconnect to RabbitMQ: {}", connection.error()));
  }
  connection_ = std::move(*connection);
  log()->info("Successfully reconnected to RabbitMQ");
  co_return Result<void>{};
}

// Must be called without connection_lock_ held, since reconnect_if_needed takes it, possibly
// exclusively.
asio::awaitable<Result<amqp::Channel>> RabbitMQPool::create_channel_internal() {
  if (auto reconnected = co_await reconnect_if_needed(); !reconnected) {
    co_return tl::make_unexpected(std::move(reconnected.error()));
  }
  // The shared lock lets several coroutines open channels at once but keeps connection_ from being
  // replaced during the call. Should the connection die after the check above, open_channel fails
  // and the caller gets that error.
  auto read = co_await connection_lock_.lock_shared();
  auto channel = co_await connection_.open_channel();
  if (!channel) {
    co_return tl::make_unexpected(rabbitmq_error("Failed to create channel: {}", channel.error()));
  }
  co_return std::move(*channel);
}

// An index past the end gives 0, which AMQP reserves for the connection itself and which is
// therefore no usable channel's number.
std::uint16_t RabbitMQPool::slot_channel_id(std::size_t slot) const noexcept {
  return slot < channels_.size() ? channels_[slot]->channel.id() : 0;
}

bool RabbitMQPool::slot_channel_open(std::size_t slot) const noexcept {
  return slot < channels_.size() && channels_[slot]->channel.is_open();
}

// ---- topology ----

asio::awaitable<Result<void>> RabbitMQPool::setup_fanout_exchange(std::string exchange) {
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return tl::make_unexpected(std::move(channel.error()));
  // Declaring an existing exchange again with the same properties changes nothing, so callers need
  // not check first whether it exists.
  auto declared = co_await channel->exchange_declare(exchange, "fanout", true);
  if (!declared) {
    co_return tl::make_unexpected(
        rabbitmq_error("Failed to declare fanout exchange {}: {}", exchange, declared.error()));
  }
  log()->info("Declared fanout exchange: {}", exchange);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> RabbitMQPool::bind_queue_to_exchange(std::string queue,
                                                                   std::string exchange) {
  // Comes before the declaration, so that a mistyped name is refused instead of creating a new
  // exchange. setup_fanout_exchange makes no such check itself.
  if (!is_known_exchange(exchange)) {
    co_return tl::make_unexpected(HalvenorError::rabbitmq(unknown_exchange_message(exchange)));
  }
  if (auto declared = co_await setup_fanout_exchange(exchange); !declared) {
    co_return tl::make_unexpected(std::move(declared.error()));
  }
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return tl::make_unexpected(std::move(channel.error()));
  // A fanout exchange ignores the routing key and delivers to each bound queue.
  auto bound = co_await channel->queue_bind(queue, exchange, "");
  if (!bound) {
    co_return tl::make_unexpected(rabbitmq_error("Failed to bind queue {} to exchange {}: {}",
                                                 queue, exchange, bound.error()));
  }
  log()->info("Bound queue {} to exchange {}", queue, exchange);
  co_return Result<void>{};
}

namespace {

// How one queue's declaration and migration is reported; the consumer queue and its
// dead-letter queue word it differently. Each text takes the queue name first, then the TTL
// or the error where it has one.
struct QueueTexts {
  std::string_view declared;
  std::string_view migrating;
  std::string_view migration_channel_failed;  // the error only
  std::string_view delete_failed;
  std::string_view deleted;
  std::string_view recreate_failed;
  std::string_view recreated;
  std::string_view declare_failed;
};

constexpr QueueTexts kConsumerQueueTexts{
    "Declared queue: {} (message TTL: {}ms)",
    "Queue {} exists with different arguments, deleting and recreating...",
    "Failed to create migration channel: {}",
    "Failed to delete queue {} during migration: {}",
    "Deleted queue: {}",
    "Failed to recreate queue {}: {}",
    "Recreated queue: {} with message TTL: {}ms",
    "Failed to declare queue {}: {}",
};

constexpr QueueTexts kDeadLetterQueueTexts{
    "Declared DLQ: {} (TTL: {}ms)",
    "DLQ {} exists with different arguments, deleting and recreating...",
    "Failed to create migration channel for DLQ: {}",
    "Failed to delete DLQ {} during migration: {}",
    "Deleted DLQ: {}",
    "Failed to recreate DLQ {}: {}",
    "Recreated DLQ: {} with TTL: {}ms",
    "Failed to declare DLQ {}: {}",
};

// The texts are chosen at run time, so the compiler cannot match them with their arguments as it
// does for rabbitmq_error. A placeholder without an argument makes fmt throw when the error is
// built.
template <class... Args>
HalvenorError queue_error(std::string_view text, const Args&... args) {
  return HalvenorError::rabbitmq(fmt::format(fmt::runtime(text), args...));
}

// Declares `queue` with `arguments`; when the broker holds it with other arguments, deletes it
// on a fresh channel and declares it again there.
asio::awaitable<Result<void>> declare_or_migrate(RabbitMQPool& pool, amqp::Channel& channel,
                                                 const std::string& queue,
                                                 const amqp::Arguments& arguments,
                                                 std::uint64_t ttl, const QueueTexts& texts) {
  auto declared = co_await channel.queue_declare(queue, declare_flags(), arguments);
  if (declared) {
    log()->info(fmt::runtime(texts.declared), queue, ttl);
    co_return Result<void>{};
  }
  // Any other failure is returned at once and leaves the queue untouched.
  if (!needs_migration(declared.error())) {
    co_return tl::make_unexpected(queue_error(texts.declare_failed, queue, declared.error()));
  }
  log()->warn(fmt::runtime(texts.migrating), queue);
  // The refused declaration has made the broker close the channel passed in, so the deletion needs
  // another one.
  auto migration = co_await pool.create_channel_internal();
  if (!migration) {
    co_return tl::make_unexpected(
        queue_error(texts.migration_channel_failed, migration.error().display()));
  }
  // Messages still in the queue and its bindings are lost with it. Whoever relies on a binding has
  // to bind again afterwards, as setup_fanout_with_unique_queue_ttl does.
  auto deleted = co_await migration->queue_delete(queue, false, false);
  if (!deleted) {
    co_return tl::make_unexpected(queue_error(texts.delete_failed, queue, deleted.error()));
  }
  log()->info(fmt::runtime(texts.deleted), queue);
  // If this fails the queue no longer exists, and a later call simply creates it through the first
  // declaration.
  auto recreated = co_await migration->queue_declare(queue, declare_flags(), arguments);
  if (!recreated) {
    co_return tl::make_unexpected(queue_error(texts.recreate_failed, queue, recreated.error()));
  }
  log()->info(fmt::runtime(texts.recreated), queue, ttl);
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> RabbitMQPool::setup_queues_with_message_ttl(std::string queue,
                                                                          std::string dlq,
                                                                          std::uint64_t message_ttl,
                                                                          std::uint64_t dlq_ttl) {
  {
    // The block limits this channel to the consumer queue. A migration leaves it closed, so the
    // dead-letter queue below gets its own.
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return tl::make_unexpected(std::move(channel.error()));
    auto set_up = co_await declare_or_migrate(*this, *channel, queue,
                                              consumer_queue_arguments(dlq, message_ttl),
                                              message_ttl, kConsumerQueueTexts);
    // A failure ends the setup here, before the dead-letter queue is touched.
    if (!set_up) co_return set_up;
  }

  auto channel = co_await create_channel_internal();
  if (!channel) {
    co_return tl::make_unexpected(
        rabbitmq_error("Failed to create DLQ channel: {}", channel.error().display()));
  }
  co_return co_await declare_or_migrate(*this, *channel, dlq, dead_letter_queue_arguments(dlq_ttl),
                                        dlq_ttl, kDeadLetterQueueTexts);
}

// Looks for the first candidate name without active consumers, brings that queue and its
// dead-letter queue up to date, binds it and returns its name. A queue counts as taken only while
// a consumer is attached, so the caller holds the name only once it starts consuming.
asio::awaitable<Result<std::string>> RabbitMQPool::setup_fanout_with_unique_queue_ttl(
    std::string exchange, std::string base, std::uint64_t message_ttl, std::uint64_t dlq_ttl,
    std::uint32_t max_candidates) {
  if (auto declared = co_await setup_fanout_exchange(exchange); !declared) {
    co_return tl::make_unexpected(std::move(declared.error()));
  }
  std::uint32_t n = 0;
  std::uint32_t tries = 0;
  for (;;) {
    const std::string name_part = candidate_name_part(base, n);
    const std::string queue = candidate_queue_name(exchange, base, n);
    const std::string dlq = dead_letter_queue_name(queue);

    // Declared outside the block because the result is needed after the channel is gone. A
    // NOT_FOUND answer closes that channel, so the later steps each ask for their own.
    amqp::ClientResult<amqp::QueueDeclareOk> check;
    {
      auto channel = co_await get_healthy_channel();
      if (!channel) co_return tl::make_unexpected(std::move(channel.error()));
      check = co_await channel->queue_declare(queue, passive_flags());
    }

    if (check && check->consumer_count > 0) {
      log()->debug("Queue '{}' has {} active consumers, trying next", queue, check->consumer_count);
      ++n;
      ++tries;
      // With max_candidates = 3 the names for n = 0, 1 and 2 are tried. The test comes after a
      // busy candidate, so even a limit of 0 looks at one name.
      if (tries >= max_candidates) {
        co_return tl::make_unexpected(rabbitmq_error(
            "Could not find available queue after {} attempts (base: {})", max_candidates, base));
      }
      continue;
    }
    // An idle queue still goes through the setup below, since its arguments may be outdated.
    // NOT_FOUND means the name is free and leads there too, while any other error ends the search.
    if (check) {
      log()->info(
          "Found available queue '{}' (exists, {} consumers) - ensuring queue/DLQ config is "
          "current",
          queue, check->consumer_count);
    } else if (!is_not_found(check.error())) {
      co_return tl::make_unexpected(
          rabbitmq_error("Failed to check queue '{}': {}", queue, check.error()));
    }

    if (auto set_up = co_await setup_queues_with_message_ttl(queue, dlq, message_ttl, dlq_ttl);
        !set_up) {
      co_return tl::make_unexpected(std::move(set_up.error()));
    }
    // Has to follow the setup, because a migration there removes the old queue together with its
    // bindings.
    if (auto bound = co_await bind_queue_to_exchange(queue, exchange); !bound) {
      co_return tl::make_unexpected(std::move(bound.error()));
    }
    // Other errors have returned by now, so a failed check can only mean that the queue did not
    // exist before.
    if (!check) {
      log()->info("Created new queue '{}' for consumer '{}' (message TTL: {}ms)", queue, name_part,
                  message_ttl);
    }
    co_return queue;
  }
}

// Binding again what is already bound changes nothing at the broker, so this can be called
// repeatedly to verify a binding. It repairs a missing exchange once and returns an error if the
// second bind fails too.
asio::awaitable<Result<void>> RabbitMQPool::ensure_fanout_binding(std::string queue,
                                                                  std::string exchange) {
  amqp::ClientResult<void> bound;
  {
    auto channel = co_await get_healthy_channel();
    if (!channel) co_return tl::make_unexpected(std::move(channel.error()));
    // A failed bind closes this channel, so the block drops it and the retry below takes another.
    bound = co_await channel->queue_bind(queue, exchange, "");
  }
  if (bound) {
    log()->debug("Verified binding: queue {} -> exchange {}", queue, exchange);
    co_return Result<void>{};
  }
  if (!binding_needs_exchange(bound.error())) {
    co_return tl::make_unexpected(rabbitmq_error("Failed to bind queue {} to exchange {}: {}",
                                                 queue, exchange, bound.error()));
  }
  log()->info("Exchange {} not found while binding queue {}, re-creating exchange", exchange,
              queue);
  if (auto declared = co_await setup_fanout_exchange(exchange); !declared) {
    co_return tl::make_unexpected(std::move(declared.error()));
  }
  auto channel = co_await get_healthy_channel();
  if (!channel) co_return tl::make_unexpected(std::move(channel.error()));
  auto rebound = co_await channel->queue_bind(queue, exchange, "");
  if (!rebound) {
    co_return tl::make_unexpected(
        rabbitmq_error("Failed to bind queue {} to exchange {} after re-creating: {}", queue,
                       exchange, rebound.error()));
  }
  log()->info("Re-established binding: queue {} -> exchange {}", queue, exchange);
  co_return Result<void>{};
}

asio::awaitable<Result<amqp::Consumer>> RabbitMQPool::consume(std::string queue,
                                                              std::string consumer_tag,
                                                              std::uint16_t prefetch,
                                                              std::uint64_t max_body_size) {
  auto channel = co_await create_channel_internal();
  if (!channel) co_return tl::make_unexpected(std::move(channel.error()));
  // The prefetch limit has to be set before consuming starts, since RabbitMQ applies it to
  // consumers started afterwards on the channel.
  if (auto qos = co_await channel->basic_qos(prefetch, false); !qos) {
    co_return tl::make_unexpected(rabbitmq_error("Failed to set QoS: {}", qos.error()));
  }
  // The channel is moved into the call, so the consumer has it to itself and the local variable
  // must not be used again.
  auto consumer = co_await amqp::Channel::consume(std::move(*channel), queue, consumer_tag, false,
                                                  false, max_body_size);
  if (!consumer) {
    co_return tl::make_unexpected(
        rabbitmq_error("Failed to start consuming: {}", consumer.error()));
  }
  log()->info("Started consuming from queue: {} (prefetch: {})", queue, prefetch);
  co_return std::move(*consumer);
}

}  // namespace halvenor
