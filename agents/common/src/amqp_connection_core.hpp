// The connection core: the thread that owns one rabbitmq-c connection, runs the calls handed to
// it and reads deliveries for the consumers of its channels.
#pragma once

#include <amqp.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "amqp_wire.hpp"
#include "halvenor_common/amqp_client.hpp"

namespace halvenor::amqp::detail {

namespace asio = boost::asio;

struct ConsumerSink {
  using Queue =
      asio::experimental::concurrent_channel<void(boost::system::error_code, ConsumerItem)>;
  static constexpr std::size_t kCapacity = 1024;

  ConsumerSink(const asio::any_io_executor& ex, std::uint64_t max_body)
      : queue(ex, kCapacity), max_body_size(max_body) {}

  Queue queue;
  const std::uint64_t max_body_size;
  // Connection thread only: items that did not fit into the queue yet, and whether the stream
  // has been finished (an error or an end was pushed).
  std::deque<ConsumerItem> overflow;
  bool finished = false;
};

struct ChannelState {
  explicit ChannelState(std::uint16_t channel_id) : id(channel_id) {}
  const std::uint16_t id;
  std::atomic<bool> open{true};
  // Connection thread only.
  std::string reason;
  std::weak_ptr<ConsumerSink> sink;
};

// A delivery whose content is still arriving (connection thread only).
struct Incoming {
  Delivery delivery;
  std::weak_ptr<ConsumerSink> sink;
  bool have_header = false;
  bool keep = false;  // the body is within the consumer's limit
  std::uint64_t received = 0;
};

struct Task {
  virtual ~Task() = default;
  virtual void run(ConnectionCore& core) = 0;
};

class ConnectionCore {
 public:
  // Throws std::system_error when the connection's thread or its wake-up descriptor cannot be
  // made.
  explicit ConnectionCore(ConnectionSettings settings);

  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

  ~ConnectionCore();

  // Hands `task` to the connection thread. Once that thread has ended, the task runs at once on
  // the calling thread and finds the connection closed.
  void submit(std::unique_ptr<Task> task);

  // Gives the connection up without a word to the broker: a call waiting for the broker's
  // answer fails at once, and so does every later one. Any thread.
  void abandon();

  // Ends the connection thread and waits for it: the tasks handed over so far run first and
  // the broker is asked to close the connection (at once, after abandon()). Any thread but the
  // connection's own; later calls return at once.
  void finish();

  std::atomic<bool> open{false};
  std::atomic<std::size_t> channel_count{0};

  // ---- everything below runs on the connection thread only ----

  ClientResult<void> do_open(const std::string& url);
  ClientResult<std::shared_ptr<ChannelState>> do_open_channel();
  void do_release(const std::shared_ptr<ChannelState>& st);

  // Runs one synchronous request/response exchange on the channel: `call` returns the library's
  // reply pointer (null on failure) and `take` turns it into the result value.
  template <class T, class Call, class Take>
  ClientResult<T> rpc(ChannelState& st, Call&& call, Take&& take) {
    if (!current(st)) return tl::make_unexpected(closed_text(st));
    amqp_maybe_release_buffers(conn_);
    auto* reply = call(conn_, st.id);
    if (reply == nullptr) return tl::make_unexpected(fail(amqp_get_rpc_reply(conn_), st.id));
    return take(*reply);
  }

  // Sends one method that has no answer (acknowledgements, publishing).
  template <class Send>
  ClientResult<void> send(ChannelState& st, Send&& send_fn) {
    if (!current(st)) return tl::make_unexpected(closed_text(st));
    int rc = send_fn(conn_, st.id);
    if (rc != AMQP_STATUS_OK) {
      std::string text = amqp_error_string2(rc);
      mark_dead(text);
      return tl::make_unexpected(text);
    }
    return {};
  }

  ClientResult<void> do_consume(ChannelState& st, const std::shared_ptr<ConsumerSink>& sink,
                                const std::string& queue, const std::string& tag, bool no_ack,
                                bool exclusive);

 private:
  void wake();
  void loop();
  bool abandon_was_requested();
  bool wait_until_finished(std::chrono::milliseconds limit);
  // Connects the TCP socket of a plain connection; a wait for the peer ends at abandon().
  ClientResult<int> connect_tcp(const char* host, int port);
  void shutdown();
  void wait();
  void pump();
  void begin_delivery(const amqp_frame_t& frame);
  void on_content_header(const amqp_frame_t& frame);
  void on_body(const amqp_frame_t& frame);
  void complete_delivery(std::map<amqp_channel_t, Incoming>::iterator it);
  void handle_frame(const amqp_frame_t& frame);
  void push(const std::shared_ptr<ConsumerSink>& sink, ConsumerItem item);
  void flush_overflow();
  std::string describe(const amqp_rpc_reply_t& r) const;
  std::string fail(const amqp_rpc_reply_t& r, amqp_channel_t channel);
  void close_channel(amqp_channel_t id, const std::string& reason);
  void forget(ChannelState& st, const std::string& reason, bool notify);
  void mark_dead(const std::string& reason);
  bool current(const ChannelState& st) const;
  std::string dead_text() const;
  std::string closed_text(const ChannelState& st) const;
  std::optional<std::uint16_t> free_channel_id();

  static constexpr const char* kAbandoned = "connection abandoned";
  // How long the last handle's end waits for the connection's close to be answered.
  static constexpr std::chrono::milliseconds kCloseGrace{250};

  ConnectionSettings settings_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex join_mutex_;  // one finish() joins the thread
  std::mutex mutex_;
  std::condition_variable changed_;  // finished_ became true
  // Under mutex_:
  std::deque<std::unique_ptr<Task>> queue_;
  bool stopping_ = false;
  bool accepting_ = true;  // tasks still go to the connection thread
  int abort_fd_ = -1;  // a duplicate of the socket's descriptor, once it is open
  bool abandon_requested_ = false;
  bool abandoned_ = false;  // the connection thread has marked the connection dead
  bool finished_ = false;   // the connection thread has left its loop and closed the connection

  amqp_connection_state_t conn_ = nullptr;
  std::uint16_t channel_max_ = 65535;
  std::uint16_t next_id_ = 0;
  int heartbeat_ = 0;
  std::string dead_reason_;
  std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;
  std::map<amqp_channel_t, Incoming> incoming_;
  std::vector<std::weak_ptr<ConsumerSink>> overflowing_;
};

}  // namespace halvenor::amqp::detail
