// An asynchronous AMQP 0-9-1 client on top of rabbitmq-c.
//
// rabbitmq-c is blocking and a connection may only be used from one thread at a time, so every
// connection has one owner: a thread of its own that performs every library call, woken by its
// socket, by queued requests and by a poll timer (heartbeats). Callers get awaitable operations
// whose completions are posted back to the caller's executor; no library call ever runs on the
// caller's threads.
//
// Channel and connection state is tracked from what the broker actually sent: a channel.close is
// answered with channel.close-ok and closes the channel handle, a connection.close is answered and
// closes the connection and all of its channels, and socket failures close everything.
//
// Ending never waits on the broker for long. When the last handle of a connection goes, the
// broker gets a moment to answer the connection's close; one that does not answer is given up.
// When an execution context whose coroutines use a connection is destroyed, that connection is
// given up first and its thread joined, so that every call it still serves completes while the
// context exists: nothing is posted to a context once it is gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <variant>
#include <vector>

namespace halvenor::amqp {

// Error side of the client: the client's error text ("NOT_FOUND - no queue 'q' in vhost '/'",
// "a socket error occurred", ...).
template <class T>
using ClientResult = tl::expected<T, std::string>;

namespace detail {
class ConnectionCore;
struct ChannelState;
struct ConsumerSink;
}  // namespace detail

struct ConnectionSettings {
  // Heartbeat interval offered to the broker; the library is polled at least every half of it.
  std::chrono::seconds heartbeat{30};
  // Upper bound for one request/response exchange with the broker (and for the login).
  std::chrono::seconds rpc_timeout{10};
  std::chrono::seconds connect_timeout{10};
};

// Values of an argument table.
struct FieldValue {
  std::variant<std::string, std::int64_t, bool> value;  // long string, signed 64-bit, boolean
};
using Arguments = std::vector<std::pair<std::string, FieldValue>>;

struct QueueFlags {
  bool passive = false;
  bool durable = false;
  bool exclusive = false;
  bool auto_delete = false;
};

struct QueueDeclareOk {
  std::string queue;
  std::uint32_t message_count = 0;
  std::uint32_t consumer_count = 0;
};

struct Delivery {
  // The message body; empty when the body is larger than the consumer's limit (its bytes are
  // read from the connection and thrown away as they come).
  std::vector<std::uint8_t> body;
  // The body's size as the broker announced it.
  std::uint64_t body_size = 0;
  std::uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
};
// The broker or the connection ended the consumer with an error (channel or connection closed).
struct ConsumerError {
  std::string message;
};
// The consumer's stream ended without an error (basic.cancel from the broker).
struct EndOfStream {};
using ConsumerItem = std::variant<Delivery, ConsumerError, EndOfStream>;

class Channel;
class Consumer;

inline constexpr std::uint64_t kNoBodyLimit = UINT64_MAX;

// Formats a broker reply as "<REPLY-CODE-NAME> - <reply text>", keeping the text as it is when the
// broker already starts it with the code's name (RabbitMQ does).
std::string format_broker_reply(std::uint16_t reply_code, std::string_view reply_text);
// "NOT_FOUND" for 404 and so on; "REPLY_CODE_<n>" for a code outside the protocol's list.
std::string reply_code_name(std::uint16_t reply_code);

// A connection handle; copies share the one connection. The connection is closed when the last
// handle and the last of its channels are gone.
class Connection {
 public:
  Connection() = default;

  static boost::asio::awaitable<ClientResult<Connection>> open(std::string url,
                                                               ConnectionSettings settings = {});

  // True while the connection is usable (handshake done, no close or socket failure seen).
  bool is_open() const noexcept;
  boost::asio::awaitable<ClientResult<Channel>> open_channel();
  // Channels currently open on this connection (as this side knows them).
  std::size_t open_channel_count() const noexcept;
  bool valid() const noexcept { return core_ != nullptr; }

 private:
  explicit Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ConnectionCore> core_;
};

// A channel owned by one caller. Dropping it closes the channel on the broker (asynchronously).
class Channel {
 public:
  Channel() = default;
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  // True while the channel and its connection are open.
  bool is_open() const noexcept;
  std::uint16_t id() const noexcept;
  bool valid() const noexcept { return state_ != nullptr; }

  boost::asio::awaitable<ClientResult<void>> exchange_declare(std::string exchange,
                                                              std::string type, bool durable);
  boost::asio::awaitable<ClientResult<void>> exchange_delete(std::string exchange);
  boost::asio::awaitable<ClientResult<QueueDeclareOk>> queue_declare(std::string queue,
                                                                     QueueFlags flags,
                                                                     Arguments arguments = {});
  boost::asio::awaitable<ClientResult<void>> queue_bind(std::string queue, std::string exchange,
                                                        std::string routing_key);
  // Returns the number of messages deleted with the queue.
  boost::asio::awaitable<ClientResult<std::uint32_t>> queue_delete(std::string queue,
                                                                   bool if_unused, bool if_empty);
  boost::asio::awaitable<ClientResult<void>> basic_qos(std::uint16_t prefetch_count, bool global);
  // Publishes one message (tests and tools; the monitor itself never publishes).
  boost::asio::awaitable<ClientResult<void>> basic_publish(std::string exchange,
                                                           std::string routing_key,
                                                           std::string body);
  // Closes the channel now and waits for the broker's answer.
  boost::asio::awaitable<ClientResult<void>> close();

  // Starts consuming on this channel, which then belongs to the returned consumer. Deliveries
  // are queued for the consumer on the calling coroutine's executor. Bodies larger than
  // `max_body_size` are not kept: their deliveries arrive with the size alone.
  static boost::asio::awaitable<ClientResult<Consumer>> consume(
      Channel channel, std::string queue, std::string consumer_tag, bool no_ack = false,
      bool exclusive = false, std::uint64_t max_body_size = kNoBodyLimit);

 private:
  friend class Connection;
  friend class Consumer;
  Channel(std::shared_ptr<detail::ConnectionCore> core, std::shared_ptr<detail::ChannelState> st)
      : core_(std::move(core)), state_(std::move(st)) {}
  void release() noexcept;

  std::shared_ptr<detail::ConnectionCore> core_;
  std::shared_ptr<detail::ChannelState> state_;
};

// A consumer on a channel of its own: a stream of deliveries ending in an error item or an end.
class Consumer {
 public:
  Consumer() = default;
  Consumer(Consumer&&) noexcept;
  Consumer& operator=(Consumer&&) noexcept;
  ~Consumer();

  // The next item. After an error item or the end, every further call yields EndOfStream.
  // Safe to cancel (an item that has not been handed out stays queued).
  boost::asio::awaitable<ConsumerItem> next();
  // Whether an item is queued, so that next() completes without waiting.
  bool has_queued() const noexcept;
  boost::asio::awaitable<ClientResult<void>> ack(std::uint64_t delivery_tag);
  boost::asio::awaitable<ClientResult<void>> reject(std::uint64_t delivery_tag,
                                                    bool requeue = false);
  bool is_open() const noexcept { return channel_.is_open(); }
  const std::string& consumer_tag() const noexcept { return tag_; }

 private:
  friend class Channel;
  Channel channel_;
  std::shared_ptr<detail::ConsumerSink> sink_;
  std::string tag_;
  bool ended_ = false;
};

}  // namespace halvenor::amqp
