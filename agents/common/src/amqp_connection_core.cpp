#include "amqp_connection_core.hpp"

#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace halvenor::amqp::detail {

ConnectionCore::ConnectionCore(ConnectionSettings settings) : settings_(settings) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "could not create the connection's wake-up descriptor");
  }
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error& e) {
    ::close(wake_fd_);
    throw std::system_error(e.code(), "could not start the connection's thread");
  }
}

ConnectionCore::~ConnectionCore() {
  {
    std::lock_guard lock{mutex_};
    stopping_ = true;
  }
  wake();
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    // The broker gets a moment to take the connection's close; one that does not answer
    // (stopped, or cut off by the network) is given up rather than waited for.
    if (!wait_until_finished(kCloseGrace)) abandon();
    finish();
  }
  if (abort_fd_ >= 0) ::close(abort_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ConnectionCore::submit(std::unique_ptr<Task> task) {
  {
    std::unique_lock lock{mutex_};
    if (accepting_) {
      queue_.push_back(std::move(task));
      lock.unlock();
      wake();
      return;
    }
    // The thread is closing the connection or has closed it; the task then meets the closed
    // state, and nothing else touches it any more.
    changed_.wait(lock, [this] { return finished_; });
  }
  task->run(*this);
}

void ConnectionCore::finish() {
  {
    std::lock_guard lock{mutex_};
    stopping_ = true;
  }
  wake();
  std::lock_guard lock{join_mutex_};
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void ConnectionCore::abandon() {
  {
    std::lock_guard lock{mutex_};
    abandon_requested_ = true;
    if (abort_fd_ >= 0) ::shutdown(abort_fd_, SHUT_RDWR);
  }
  wake();
}

ClientResult<void> ConnectionCore::do_open(const std::string& url) {
  {
    std::lock_guard lock{mutex_};
    // Run on the caller's thread: the connection thread has ended.
    if (!accepting_) {
      return tl::make_unexpected(abandon_requested_ ? std::string{kAbandoned} : dead_text());
    }
  }
  std::vector<char> buf(url.begin(), url.end());
  buf.push_back('\0');
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (int rc = amqp_parse_url(buf.data(), &info); rc != AMQP_STATUS_OK) {
    return tl::make_unexpected(fmt::format("invalid AMQP URL: {}", amqp_error_string2(rc)));
  }
  conn_ = amqp_new_connection();
  if (conn_ == nullptr) return tl::make_unexpected(std::string{"out of memory"});
  amqp_socket_t* socket = info.ssl ? amqp_ssl_socket_new(conn_) : amqp_tcp_socket_new(conn_);
  if (socket == nullptr) return tl::make_unexpected(std::string{"could not create a socket"});
  if (info.ssl) {
    amqp_ssl_socket_set_verify_peer(socket, 1);
    amqp_ssl_socket_set_verify_hostname(socket, 1);
    const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::error_code ec;
    if (std::filesystem::exists(bundle, ec)) {
      if (int rc = amqp_ssl_socket_set_cacert(socket, bundle); rc != AMQP_STATUS_OK) {
        return tl::make_unexpected(std::string{amqp_error_string2(rc)});
      }
    }
  }
  if (abandon_was_requested()) return tl::make_unexpected(std::string{kAbandoned});
  if (info.ssl) {
    // The library connects and shakes hands in one call, which ends at the connect timeout
    // at the latest.
    timeval connect_tv = to_timeval(settings_.connect_timeout);
    if (int rc = amqp_socket_open_noblock(socket, info.host, info.port, &connect_tv);
        rc != AMQP_STATUS_OK) {
      return tl::make_unexpected(std::string{amqp_error_string2(rc)});
    }
  } else {
    auto fd = connect_tcp(info.host, info.port);
    if (!fd) return tl::make_unexpected(std::move(fd.error()));
    amqp_tcp_socket_set_sockfd(socket, *fd);
  }
  {
    // A second descriptor of the socket, for abandon(): shutting it down ends the library's
    // waits on the broker from another thread, and it stays ours, so it can never name
    // another socket.
    std::lock_guard lock{mutex_};
    abort_fd_ = ::fcntl(amqp_get_sockfd(conn_), F_DUPFD_CLOEXEC, 0);
    if (abandon_requested_ && abort_fd_ >= 0) ::shutdown(abort_fd_, SHUT_RDWR);
  }
  timeval rpc_tv = to_timeval(settings_.rpc_timeout);
  amqp_set_handshake_timeout(conn_, &rpc_tv);
  amqp_set_rpc_timeout(conn_, &rpc_tv);

  // Ask for basic.cancel when the broker drops a consumer (queue deleted), so that a consumer
  // notices the end of its stream.
  std::string capabilities_key = "capabilities";
  std::string cancel_key = "consumer_cancel_notify";
  amqp_table_entry_t capability{};
  capability.key = as_bytes(cancel_key);
  capability.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  capability.value.value.boolean = 1;
  amqp_table_entry_t property{};
  property.key = as_bytes(capabilities_key);
  property.value.kind = AMQP_FIELD_KIND_TABLE;
  property.value.value.table.num_entries = 1;
  property.value.value.table.entries = &capability;
  amqp_table_t properties{1, &property};

  amqp_rpc_reply_t r = amqp_login_with_properties(
      conn_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(settings_.heartbeat.count()),
      &properties, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    std::string text = describe(r);
    return tl::make_unexpected(text);
  }
  int max = amqp_get_channel_max(conn_);
  channel_max_ = static_cast<std::uint16_t>(max <= 0 || max > 65535 ? 65535 : max);
  heartbeat_ = amqp_get_heartbeat(conn_);
  open = true;
  return {};
}

ClientResult<std::shared_ptr<ChannelState>> ConnectionCore::do_open_channel() {
  if (!open) return tl::make_unexpected(dead_text());
  amqp_maybe_release_buffers(conn_);
  auto id = free_channel_id();
  if (!id) return tl::make_unexpected(std::string{"no free channel number"});
  if (amqp_channel_open(conn_, *id) == nullptr) {
    return tl::make_unexpected(fail(amqp_get_rpc_reply(conn_), *id));
  }
  auto st = std::make_shared<ChannelState>(*id);
  channels_[*id] = st;
  channel_count = channels_.size();
  return st;
}

void ConnectionCore::do_release(const std::shared_ptr<ChannelState>& st) {
  if (!current(*st)) return;
  amqp_maybe_release_buffers(conn_);
  amqp_rpc_reply_t r = amqp_channel_close(conn_, st->id, AMQP_REPLY_SUCCESS);
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    (void)fail(r, st->id);
  }
  forget(*st, "channel is closed", false);
}

ClientResult<void> ConnectionCore::do_consume(ChannelState& st,
                                              const std::shared_ptr<ConsumerSink>& sink,
                                              const std::string& queue, const std::string& tag,
                                              bool no_ack, bool exclusive) {
  if (!current(st)) return tl::make_unexpected(closed_text(st));
  st.sink = sink;
  auto result = rpc<void>(
      st,
      [&](amqp_connection_state_t c, amqp_channel_t ch) {
        return amqp_basic_consume(c, ch, as_bytes(queue), as_bytes(tag), 0, no_ack ? 1 : 0,
                                  exclusive ? 1 : 0, amqp_empty_table);
      },
      [](const amqp_basic_consume_ok_t&) -> ClientResult<void> { return {}; });
  if (!result) st.sink.reset();
  return result;
}

void ConnectionCore::wake() {
  std::uint64_t one = 1;
  if (wake_fd_ >= 0) {
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
}

void ConnectionCore::loop() {
  for (;;) {
    std::deque<std::unique_ptr<Task>> batch;
    bool stop = false;
    bool give_up = false;
    {
      std::lock_guard lock{mutex_};
      batch.swap(queue_);
      stop = stopping_;
      give_up = abandon_requested_ && !abandoned_;
    }
    if (give_up) {
      mark_dead(kAbandoned);
      {
        std::lock_guard lock{mutex_};
        abandoned_ = true;
      }
      changed_.notify_all();
    }
    for (auto& task : batch) task->run(*this);
    batch.clear();
    if (stop) {
      std::lock_guard lock{mutex_};
      if (queue_.empty()) {
        accepting_ = false;
        break;
      }
      continue;
    }
    pump();
    wait();
  }
  shutdown();
  {
    std::lock_guard lock{mutex_};
    finished_ = true;
  }
  changed_.notify_all();
}

bool ConnectionCore::abandon_was_requested() {
  std::lock_guard lock{mutex_};
  return abandon_requested_;
}

bool ConnectionCore::wait_until_finished(std::chrono::milliseconds limit) {
  std::unique_lock lock{mutex_};
  return changed_.wait_for(lock, limit, [this] { return finished_; });
}

ClientResult<int> ConnectionCore::connect_tcp(const char* host, int port) {
  const auto deadline = std::chrono::steady_clock::now() + settings_.connect_timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* addresses = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host, service.c_str(), &hints, &addresses) != 0) {
    return tl::make_unexpected(
        std::string{amqp_error_string2(AMQP_STATUS_HOSTNAME_RESOLUTION_FAILED)});
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned{addresses, &::freeaddrinfo};
  // A wake-up taken here is for the loop too (a task or the stop handed over meanwhile).
  bool woken = false;
  struct Rewake {
    ConnectionCore& core;
    bool& woken;
    ~Rewake() {
      if (woken) core.wake();
    }
  } rewake{*this, woken};
  int status = AMQP_STATUS_SOCKET_ERROR;
  for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    bool ok = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    if (ok && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ok = false;
      if (errno == EINPROGRESS) {
        // Waits for the peer, and for abandon() on the wake-up descriptor.
        for (;;) {
          if (abandon_was_requested()) {
            ::close(fd);
            return tl::make_unexpected(std::string{kAbandoned});
          }
          auto left = std::chrono::ceil<std::chrono::milliseconds>(
              deadline - std::chrono::steady_clock::now());
          if (left.count() <= 0) {
            status = AMQP_STATUS_TIMEOUT;
            break;
          }
          pollfd fds[2]{};
          fds[0].fd = fd;
          fds[0].events = POLLOUT;
          fds[1].fd = wake_fd_;
          fds[1].events = POLLIN;
          int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
          if (n < 0 && errno != EINTR) break;
          if (fds[1].revents & POLLIN) {
            std::uint64_t value;
            [[maybe_unused]] auto r = ::read(wake_fd_, &value, sizeof value);
            woken = true;
          }
          if (fds[0].revents != 0) {
            int error = 0;
            socklen_t len = sizeof error;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
            break;
          }
        }
      }
    }
    if (ok) return fd;
    ::close(fd);
    if (status == AMQP_STATUS_TIMEOUT) break;
  }
  return tl::make_unexpected(std::string{amqp_error_string2(status)});
}

void ConnectionCore::shutdown() {
  if (conn_ == nullptr) return;
  if (open) {
    timeval tv{2, 0};
    amqp_set_rpc_timeout(conn_, &tv);
    amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    mark_dead("connection is closed");
  }
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
}

void ConnectionCore::wait() {
  pollfd fds[2]{};
  fds[0].fd = wake_fd_;
  fds[0].events = POLLIN;
  nfds_t n = 1;
  int timeout_ms = heartbeat_ > 0 ? heartbeat_ * 500 : 5000;
  if (open) {
    if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) timeout_ms = 0;
    fds[1].fd = amqp_get_sockfd(conn_);
    fds[1].events = POLLIN;
    if (fds[1].fd >= 0) n = 2;
  }
  if (!overflowing_.empty()) timeout_ms = std::min(timeout_ms, 20);
  ::poll(fds, n, timeout_ms);
  if (fds[0].revents & POLLIN) {
    std::uint64_t value;
    [[maybe_unused]] auto r = ::read(wake_fd_, &value, sizeof value);
  }
}

// Reads whatever the broker has sent, one frame at a time: deliveries go to their consumers,
// closes are answered. A delivery comes in several frames (the method, a content header and
// body frames), which may be spread over several calls. Every frame is decoded into the
// library's pool of its channel, and a pool keeps as many pages as it ever held at once, so
// the pools are recycled after every frame: a large body then passes through one page
// instead of staying in as many pages as it had frames.
void ConnectionCore::pump() {
  flush_overflow();
  while (open) {
    amqp_maybe_release_buffers(conn_);
    amqp_frame_t frame;
    timeval zero{0, 0};
    int rc = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
    if (rc == AMQP_STATUS_TIMEOUT) break;
    if (rc != AMQP_STATUS_OK) {
      mark_dead(amqp_error_string2(rc));
      break;
    }
    switch (frame.frame_type) {
      case AMQP_FRAME_METHOD:
        // The content frames of a channel are contiguous: a method cuts off a delivery that
        // was still being read there.
        incoming_.erase(frame.channel);
        if (frame.payload.method.id == AMQP_BASIC_DELIVER_METHOD) {
          begin_delivery(frame);
        } else {
          handle_frame(frame);
        }
        break;
      case AMQP_FRAME_HEADER:
        on_content_header(frame);
        break;
      case AMQP_FRAME_BODY:
        on_body(frame);
        break;
      default:
        break;
    }
  }
  if (conn_ != nullptr) amqp_maybe_release_buffers(conn_);
}

void ConnectionCore::begin_delivery(const amqp_frame_t& frame) {
  const auto* m = static_cast<const amqp_basic_deliver_t*>(frame.payload.method.decoded);
  Incoming in;
  in.delivery.delivery_tag = m->delivery_tag;
  in.delivery.redelivered = m->redelivered != 0;
  in.delivery.exchange = to_string(m->exchange);
  in.delivery.routing_key = to_string(m->routing_key);
  if (auto it = channels_.find(frame.channel); it != channels_.end()) in.sink = it->second->sink;
  incoming_[frame.channel] = std::move(in);
}

void ConnectionCore::on_content_header(const amqp_frame_t& frame) {
  auto it = incoming_.find(frame.channel);
  if (it == incoming_.end() || it->second.have_header) return;
  Incoming& in = it->second;
  in.have_header = true;
  in.delivery.body_size = frame.payload.properties.body_size;
  auto sink = in.sink.lock();
  in.keep = sink && in.delivery.body_size <= sink->max_body_size;
  if (in.keep) in.delivery.body.reserve(in.delivery.body_size);
  if (in.delivery.body_size == 0) complete_delivery(it);
}

void ConnectionCore::on_body(const amqp_frame_t& frame) {
  auto it = incoming_.find(frame.channel);
  if (it == incoming_.end() || !it->second.have_header) return;
  Incoming& in = it->second;
  const amqp_bytes_t& fragment = frame.payload.body_fragment;
  if (fragment.len > in.delivery.body_size - in.received) {
    incoming_.erase(it);
    mark_dead(amqp_error_string2(AMQP_STATUS_BAD_AMQP_DATA));
    return;
  }
  if (in.keep && fragment.len > 0) {
    const auto* data = static_cast<const std::uint8_t*>(fragment.bytes);
    in.delivery.body.insert(in.delivery.body.end(), data, data + fragment.len);
  }
  in.received += fragment.len;
  if (in.received == in.delivery.body_size) complete_delivery(it);
}

void ConnectionCore::complete_delivery(std::map<amqp_channel_t, Incoming>::iterator it) {
  auto sink = it->second.sink.lock();
  Delivery delivery = std::move(it->second.delivery);
  incoming_.erase(it);
  if (!sink || sink->finished) return;
  push(sink, ConsumerItem{std::move(delivery)});
}

void ConnectionCore::handle_frame(const amqp_frame_t& frame) {
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  const auto& method = frame.payload.method;
  switch (method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_channel_close_t*>(method.decoded);
      std::string text = format_broker_reply(m->reply_code, to_string(m->reply_text));
      amqp_channel_close_ok_t ok{};
      amqp_send_method(conn_, frame.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
      close_channel(frame.channel, text);
      break;
    }
    case AMQP_CONNECTION_CLOSE_METHOD: {
      const auto* m = static_cast<const amqp_connection_close_t*>(method.decoded);
      std::string text = format_broker_reply(m->reply_code, to_string(m->reply_text));
      amqp_connection_close_ok_t ok{};
      amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
      mark_dead(text);
      break;
    }
    case AMQP_BASIC_CANCEL_METHOD: {
      const auto* m = static_cast<const amqp_basic_cancel_t*>(method.decoded);
      if (!m->nowait) {
        amqp_basic_cancel_ok_t ok{};
        ok.consumer_tag = m->consumer_tag;
        amqp_send_method(conn_, frame.channel, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
      }
      auto it = channels_.find(frame.channel);
      if (it != channels_.end()) {
        if (auto sink = it->second->sink.lock(); sink && !sink->finished) {
          sink->finished = true;
          push(sink, ConsumerItem{EndOfStream{}});
        }
      }
      break;
    }
    default:
      break;
  }
}

void ConnectionCore::push(const std::shared_ptr<ConsumerSink>& sink, ConsumerItem item) {
  if (sink->overflow.empty() && sink->queue.try_send(boost::system::error_code{}, item)) return;
  sink->overflow.push_back(std::move(item));
  overflowing_.push_back(sink);
}

void ConnectionCore::flush_overflow() {
  std::vector<std::weak_ptr<ConsumerSink>> still;
  for (auto& weak : overflowing_) {
    auto sink = weak.lock();
    if (!sink) continue;
    while (!sink->overflow.empty() &&
           sink->queue.try_send(boost::system::error_code{}, sink->overflow.front())) {
      sink->overflow.pop_front();
    }
    if (!sink->overflow.empty()) still.push_back(sink);
  }
  overflowing_ = std::move(still);
}

std::string ConnectionCore::describe(const amqp_rpc_reply_t& r) const {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "no error";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply type";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return format_broker_reply(m->reply_code, to_string(m->reply_text));
      }
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return format_broker_reply(m->reply_code, to_string(m->reply_text));
      }
      return fmt::format("unexpected method {:#010x} from the broker", r.reply.id);
  }
  return "unknown reply";
}

// Turns a failed reply into its text and updates the state the broker's answer implies.
std::string ConnectionCore::fail(const amqp_rpc_reply_t& r, amqp_channel_t channel) {
  std::string text = describe(r);
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    amqp_channel_close_ok_t ok{};
    if (amqp_send_method(conn_, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok) != AMQP_STATUS_OK) {
      mark_dead("a socket error occurred");
    }
    close_channel(channel, text);
  } else if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
             r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    mark_dead(text);
  } else {
    // Timeouts and socket failures leave the connection in an unknown state; the library
    // closes the socket itself after a timed-out request.
    mark_dead(text);
  }
  return text;
}

void ConnectionCore::close_channel(amqp_channel_t id, const std::string& reason) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  auto st = it->second;
  forget(*st, reason, true);
}

void ConnectionCore::forget(ChannelState& st, const std::string& reason, bool notify) {
  st.open = false;
  if (st.reason.empty()) st.reason = reason;
  if (notify) {
    if (auto sink = st.sink.lock(); sink && !sink->finished) {
      sink->finished = true;
      push(sink, ConsumerItem{ConsumerError{reason}});
    }
  }
  st.sink.reset();
  incoming_.erase(st.id);
  auto it = channels_.find(st.id);
  if (it != channels_.end() && it->second.get() == &st) channels_.erase(it);
  channel_count = channels_.size();
}

void ConnectionCore::mark_dead(const std::string& reason) {
  if (!open) return;
  open = false;
  dead_reason_ = reason;
  incoming_.clear();
  auto channels = std::move(channels_);
  channels_.clear();
  for (auto& [id, st] : channels) forget(*st, reason, true);
  channel_count = 0;
}

bool ConnectionCore::current(const ChannelState& st) const {
  if (!open || !st.open) return false;
  auto it = channels_.find(st.id);
  return it != channels_.end() && it->second.get() == &st;
}

std::string ConnectionCore::dead_text() const {
  return dead_reason_.empty() ? std::string{"connection is closed"} : dead_reason_;
}

std::string ConnectionCore::closed_text(const ChannelState& st) const {
  if (!open) return dead_text();
  return st.reason.empty() ? std::string{"channel is closed"} : st.reason;
}

std::optional<std::uint16_t> ConnectionCore::free_channel_id() {
  // Numbers are taken in turn rather than lowest-first, so a number is not reused right after
  // its channel closed.
  for (std::uint32_t tries = 0; tries < channel_max_; ++tries) {
    next_id_ = static_cast<std::uint16_t>(next_id_ >= channel_max_ ? 1 : next_id_ + 1);
    if (!channels_.contains(next_id_)) return next_id_;
  }
  return std::nullopt;
}

}  // namespace halvenor::amqp::detail
