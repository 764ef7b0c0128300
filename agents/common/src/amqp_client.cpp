/*
 * Turns the awaitable handles into requests for a connection's own thread: call() packs a lambda
 * and the suspended coroutine's handler into a task, the core runs it, and an AsyncWaiter carries
 * the result back. The lambdas share ownership of the ChannelState, so a request can outlive the
 * handle that made it. Before a request is queued, its core is registered with the caller's
 * execution context, whose shutdown can then end the core while completions still have somewhere
 * to go. Deliveries take a separate path, through the queue of a ConsumerSink that
 * Consumer::next() drains. A channel has to be opened first, and consume() takes it over for good.
 */
#include "halvenor_common/amqp_client.hpp"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "amqp_connection_core.hpp"
#include "halvenor_common/async_waiter.hpp"
#include "halvenor_common/log_text.hpp"

namespace halvenor::amqp {

namespace asio = boost::asio;

// The spelling matters beyond display: format_broker_reply looks for these names at the start of
// the broker's text. If 404 gave "NOTFOUND", a reply of "NOT_FOUND - no queue 'q'" would come out
// as "NOTFOUND - NOT_FOUND - no queue 'q'".
std::string reply_code_name(std::uint16_t reply_code) {
  switch (reply_code) {
    case 200:
      return "REPLY_SUCCESS";
    case 311:
      return "CONTENT_TOO_LARGE";
    case 312:
      return "NO_ROUTE";
    case 313:
      return "NO_CONSUMERS";
    case 320:
      return "CONNECTION_FORCED";
    case 402:
      return "INVALID_PATH";
    case 403:
      return "ACCESS_REFUSED";
    case 404:
      return "NOT_FOUND";
    case 405:
      return "RESOURCE_LOCKED";
    case 406:
      return "PRECONDITION_FAILED";
    case 501:
      return "FRAME_ERROR";
    case 502:
      return "SYNTAX_ERROR";
    case 503:
      return "COMMAND_INVALID";
    case 504:
      return "CHANNEL_ERROR";
    case 505:
      return "UNEXPECTED_FRAME";
    case 506:
      return "RESOURCE_ERROR";
    case 530:
      return "NOT_ALLOWED";
    case 540:
      return "NOT_IMPLEMENTED";
    case 541:
      return "INTERNAL_ERROR";
    default:
      return fmt::format("REPLY_CODE_{}", reply_code);
  }
}

// For code 404, the text "no queue" gives "NOT_FOUND - no queue", the text "NOT_FOUND - no queue"
// stays as it is, and an empty text gives "NOT_FOUND" without a dangling dash. The reply text is
// escaped and cut by outside_text; a name put in front of it does not count towards that limit.
std::string format_broker_reply(std::uint16_t reply_code, std::string_view reply_text) {
  std::string name = reply_code_name(reply_code);
  // substr clamps to the text's length, so a reply shorter than the name compares unequal instead
  // of throwing.
  if (reply_text.substr(0, name.size()) == name) return fmt::format("{}", outside_text(reply_text));
  if (reply_text.empty()) return name;
  return fmt::format("{} - {}", name, outside_text(reply_text));
}

namespace detail {

namespace {

// The connections that serve the coroutines of one execution context: those its calls and
// consumers use.
//
// It is kept by a service of the context. A context shuts its services down, the newest first,
// before it destroys the handlers it still holds; the service then gives up the connections
// that serve the context and joins their threads, so that nothing is posted to the context
// once it is gone, and no wait on a silent broker holds the context's end.
struct ServedContext {
  // Guards `cores`, which is changed by whichever threads start calls or consumers and emptied by
  // the context's shutdown.
  std::mutex mutex;
  // Weak, so that being listed here does not keep a connection open after its last handle has
  // gone.
  std::vector<std::weak_ptr<ConnectionCore>> cores;

  // Under `mutex`.
  void serve(const std::shared_ptr<ConnectionCore>& core) {
    // Dropping dead entries on each registration keeps the list from growing on a long-lived
    // context that reconnects many times.
    std::erase_if(cores, [](const std::weak_ptr<ConnectionCore>& w) { return w.expired(); });
    // Two pointers share an owner when neither is ordered before the other. This finds a core
    // already listed without locking the weak pointers, so a thousand calls on one connection
    // leave one entry.
    for (const auto& w : cores) {
      if (!w.owner_before(core) && !core.owner_before(w)) return;
    }
    cores.push_back(core);
  }
};

// Every call a connection still serves then completes at once, with the connection's end as
// its error, and its completion is posted while the context is still there to take it; the
// context destroys it with the rest of its handlers.
void give_up_connections(ServedContext& served) {
  // Strong references are collected under the mutex and used after it is released. finish() waits
  // for a thread, and a CallTask being built elsewhere would otherwise be stuck on the mutex for
  // that whole wait.
  std::vector<std::shared_ptr<ConnectionCore>> cores;
  {
    std::lock_guard lock{served.mutex};
    for (const auto& w : served.cores) {
      if (auto core = w.lock()) cores.push_back(std::move(core));
    }
    served.cores.clear();
  }
  // Two passes, so that the last core is already ending while the first is being waited for; with
  // one pass the waits would add up. A connection used for calls and for a consumer is listed
  // under both roles, so abandon() and finish() have to bear being called a second time on the
  // same core.
  for (const auto& core : cores) core->abandon();
  for (const auto& core : cores) core->finish();
}

// One service per role: the one for consumers is first made right after a consumer's queue, so
// that it is newer than the queue's own service and shut down before it, while the queue can
// still take what the connection thread pushes.
struct ForCalls {};
struct ForConsumers {};

// The role is only a tag: each one instantiates a separate service type with its own `id`, and
// therefore its own list and its own place in the context's shutdown order.
template <class Role>
class ServedContextService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit ServedContextService(asio::execution_context& owner)
      : asio::execution_context::service(owner), served(std::make_shared<ServedContext>()) {}

  // Shared, so that code holding the result of served_context() keeps the list and its mutex valid
  // independently of the service object.
  const std::shared_ptr<ServedContext> served;

 private:
  void shutdown() override { give_up_connections(*served); }
};

// use_service creates the service on first request, so the moment of the first call for a role
// fixes when it is shut down relative to the context's other services. Moving a call to this
// function can change that order.
template <class Role, class Executor>
std::shared_ptr<ServedContext> served_context(const Executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<ServedContextService<Role>>(context).served;
}

// One queued request: the function to run on the connection thread and the parked handler that
// receives its result.
template <class R, class F>
class CallTask final : public Task {
 public:
  template <class Handler>
  CallTask(F f, Handler handler, const std::shared_ptr<ConnectionCore>& core) : f_(std::move(f)) {
    // Has to come before the handler is moved into `waiter_` below, because the executor is read
    // from the handler.
    auto caller = served_context<ForCalls>(asio::get_associated_executor(handler));
    {
      std::lock_guard lock{caller->mutex};
      // Registration happens while the task is being built, before submit() sees it, so no queued
      // call belongs to a core that the caller's context does not know about.
      caller->serve(core);
    }
    waiter_ = AsyncWaiter<R>(std::move(handler));
  }

  // Hands the result to the caller's executor, together with the work that keeps it running.
  void run(ConnectionCore& core) override { waiter_.complete(f_(core)); }

 private:
  F f_;
  AsyncWaiter<R> waiter_;
};

// Runs `f(core)` on the connection thread and completes with its result on the caller's executor.
template <class R, class F>
asio::awaitable<R> call(const std::shared_ptr<ConnectionCore>& core, F f) {
  // The completion signature carries only R and no error code, so co_await yields R itself and
  // failures travel inside the ClientResult instead of being thrown. An awaitable starts lazily:
  // nothing is submitted until it is awaited, and `core` is captured by value because the handle
  // may be gone by then.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [core](auto handler, F fn) {
        core->submit(std::make_unique<CallTask<R, F>>(std::move(fn), std::move(handler), core));
      },
      asio::use_awaitable, std::move(f));
}

// A request without a waiter, for destructors, which cannot await. It owns the channel's state
// until the connection thread has dealt with it.
class ReleaseTask final : public Task {
 public:
  explicit ReleaseTask(std::shared_ptr<ChannelState> st) : st_(std::move(st)) {}
  void run(ConnectionCore& core) override { core.do_release(st_); }

 private:
  std::shared_ptr<ChannelState> st_;
};

}  // namespace
}  // namespace detail

using detail::call;
using detail::ChannelState;
using detail::ConnectionCore;

// ---- Connection ----

asio::awaitable<ClientResult<Connection>> Connection::open(std::string url,
                                                           ConnectionSettings settings) {
  std::shared_ptr<ConnectionCore> core;
  // A throwing constructor becomes an ordinary error result, so callers have one kind of failure
  // to handle.
  try {
    core = std::make_shared<ConnectionCore>(settings);
  } catch (const std::exception& e) {
    co_return tl::make_unexpected(std::string{e.what()});
  }
  // Lambdas and awaitables are named locals: g++ 12 mishandles temporaries of a co_await
  // expression that own resources.
  auto work = [url = std::move(url)](ConnectionCore& c) { return c.do_open(url); };
  auto op = call<ClientResult<void>>(core, std::move(work));
  auto opened = co_await std::move(op);
  if (!opened) co_return tl::make_unexpected(std::move(opened.error()));
  co_return Connection{std::move(core)};
}

// A snapshot of an atomic flag, read without asking the connection thread. It may be outdated by
// the time the caller acts on it, so the result of the next operation still has to be checked.
bool Connection::is_open() const noexcept { return core_ && core_->open.load(); }

std::size_t Connection::open_channel_count() const noexcept {
  return core_ ? core_->channel_count.load() : 0;
}

// This is a member coroutine that reads `core_` again after resuming, so the Connection object has
// to stay in place until the await ends. The new channel gets its own reference to the core and
// keeps the connection alive after that.
asio::awaitable<ClientResult<Channel>> Connection::open_channel() {
  if (!core_) co_return tl::make_unexpected(std::string{"connection is closed"});
  auto work = [](ConnectionCore& c) { return c.do_open_channel(); };
  auto op = call<ClientResult<std::shared_ptr<ChannelState>>>(core_, std::move(work));
  auto st = co_await std::move(op);
  if (!st) co_return tl::make_unexpected(std::move(st.error()));
  co_return Channel{core_, std::move(*st)};
}

// ---- Channel ----

Channel& Channel::operator=(Channel&& other) noexcept {
  // Without this check, a self-assignment would release the very channel it is meant to keep.
  if (this != &other) {
    // The channel held so far is handed back first; plain member moves would overwrite its state
    // and never queue its release.
    release();
    core_ = std::move(other.core_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Channel::~Channel() { release(); }

// Runs from the destructor and is noexcept, while building or queuing the task may throw, so
// exceptions stop here instead of ending the program. The pointers are empty afterwards, which
// makes a repeated call, or one on a moved-from handle, do nothing.
void Channel::release() noexcept {
  if (core_ && state_) {
    try {
      core_->submit(std::make_unique<detail::ReleaseTask>(std::move(state_)));
    } catch (...) {
    }
  }
  core_.reset();
  state_.reset();
}

bool Channel::is_open() const noexcept {
  // Both flags count: the broker can close one channel while the connection lives on.
  return core_ && state_ && state_->open.load() && core_->open.load();
}

// Zero cannot be mistaken for an open channel, since AMQP reserves channel 0 for the connection
// itself.
std::uint16_t Channel::id() const noexcept { return state_ ? state_->id : 0; }

namespace {
std::string invalid_channel() { return "channel is closed"; }

// Lets the operations below be plain functions instead of coroutines: they copy the state and move
// their arguments into the request before returning, so the awaitable does not refer to the
// Channel object. This supplies the matching awaitable for their early error result.
template <class R>
asio::awaitable<R> ready(R value) {
  co_return value;
}
}  // namespace

asio::awaitable<ClientResult<void>> Channel::exchange_declare(std::string exchange,
                                                              std::string type, bool durable) {
  if (!state_) return ready<ClientResult<void>>(tl::make_unexpected(invalid_channel()));
  return call<ClientResult<void>>(core_, [st = state_, exchange = std::move(exchange),
                                          type = std::move(type), durable](ConnectionCore& c) {
    // The first lambda issues the library call, the second turns the broker's ok reply into the
    // result. The strings live in the enclosing closure, which outlasts the byte views passed to
    // the library.
    return c.rpc<void>(
        *st,
        [&](amqp_connection_state_t conn, amqp_channel_t ch) {
          // The literal zeros are passive, auto_delete and internal: the exchange is created when
          // missing, stays after its last binding goes, and accepts messages from publishers.
          // Declaring an existing exchange with different properties is refused with a channel
          // error.
          return amqp_exchange_declare(conn, ch, detail::as_bytes(exchange), detail::as_bytes(type),
                                       0, durable ? 1 : 0, 0, 0, amqp_empty_table);
        },
        [](const amqp_exchange_declare_ok_t&) -> ClientResult<void> { return {}; });
  });
}

asio::awaitable<ClientResult<void>> Channel::exchange_delete(std::string exchange) {
  if (!state_) return ready<ClientResult<void>>(tl::make_unexpected(invalid_channel()));
  return call<ClientResult<void>>(
      core_, [st = state_, exchange = std::move(exchange)](ConnectionCore& c) {
        return c.rpc<void>(
            *st,
            [&](amqp_connection_state_t conn, amqp_channel_t ch) {
              // The zero is if_unused, so the exchange is deleted even while queues are bound to
              // it.
              return amqp_exchange_delete(conn, ch, detail::as_bytes(exchange), 0);
            },
            [](const amqp_exchange_delete_ok_t&) -> ClientResult<void> { return {}; });
      });
}

asio::awaitable<ClientResult<QueueDeclareOk>> Channel::queue_declare(std::string queue,
                                                                     QueueFlags flags,
                                                                     Arguments arguments) {
  if (!state_) return ready<ClientResult<QueueDeclareOk>>(tl::make_unexpected(invalid_channel()));
  return call<ClientResult<QueueDeclareOk>>(core_, [st = state_, queue = std::move(queue), flags,
                                                    arguments =
                                                        std::move(arguments)](ConnectionCore& c) {
    // A named local, so that the table outlives the rpc() call that uses it.
    detail::Table table{arguments};
    return c.rpc<QueueDeclareOk>(
        *st,
        [&](amqp_connection_state_t conn, amqp_channel_t ch) {
          // With `passive` set the broker only checks for the queue. A missing one is answered
          // with 404, which closes the channel, so a caller that probes this way needs a new
          // channel to go on.
          return amqp_queue_declare(conn, ch, detail::as_bytes(queue), flags.passive, flags.durable,
                                    flags.exclusive, flags.auto_delete, table.get());
        },
        [](const amqp_queue_declare_ok_t& ok) -> ClientResult<QueueDeclareOk> {
          // The name is taken from the reply because the broker chooses one when the request
          // leaves it empty.
          return QueueDeclareOk{detail::to_string(ok.queue), ok.message_count, ok.consumer_count};
        });
  });
}

asio::awaitable<ClientResult<void>> Channel::queue_bind(std::string queue, std::string exchange,
                                                        std::string routing_key) {
  if (!state_) return ready<ClientResult<void>>(tl::make_unexpected(invalid_channel()));
  return call<ClientResult<void>>(
      core_, [st = state_, queue = std::move(queue), exchange = std::move(exchange),
              routing_key = std::move(routing_key)](ConnectionCore& c) {
        return c.rpc<void>(
            *st,
            [&](amqp_connection_state_t conn, amqp_channel_t ch) {
              return amqp_queue_bind(conn, ch, detail::as_bytes(queue), detail::as_bytes(exchange),
                                     detail::as_bytes(routing_key), amqp_empty_table);
            },
            [](const amqp_queue_bind_ok_t&) -> ClientResult<void> { return {}; });
      });
}

asio::awaitable<ClientResult<std::uint32_t>> Channel::queue_delete(std::string queue,
                                                                   bool if_unused, bool if_empty) {
  if (!state_) return ready<ClientResult<std::uint32_t>>(tl::make_unexpected(invalid_channel()));
  return call<ClientResult<std::uint32_t>>(
      core_, [st = state_, queue = std::move(queue), if_unused, if_empty](ConnectionCore& c) {
        return c.rpc<std::uint32_t>(
            *st,
            [&](amqp_connection_state_t conn, amqp_channel_t ch) {
              // If a requested condition does not hold, the broker refuses with a channel error
              // instead of deleting, and the channel is closed with it.
              return amqp_queue_delete(conn, ch, detail::as_bytes(queue), if_unused ? 1 : 0,
                                       if_empty ? 1 : 0);
            },
            [](const amqp_queue_delete_ok_t& ok) -> ClientResult<std::uint32_t> {
              return ok.message_count;
            });
      });
}

asio::awaitable<ClientResult<void>> Channel::basic_qos(std::uint16_t prefetch_count, bool global) {
  if (!state_) return ready<ClientResult<void>>(tl::make_unexpected(invalid_channel()));
  return call<ClientResult<void>>(core_, [st = state_, prefetch_count, global](ConnectionCore& c) {
    return c.rpc<void>(
        *st,
        [&](amqp_connection_state_t conn, amqp_channel_t ch) {
          // The zero is the prefetch size, meaning no limit in bytes. On RabbitMQ a count of 20
          // with `global` false allows 20 unacknowledged messages for each consumer started
          // afterwards, so it has to precede consume(); with `global` true the channel's consumers
          // share the 20. A count of 0 means no limit.
          return amqp_basic_qos(conn, ch, 0, prefetch_count, global ? 1 : 0);
        },
        [](const amqp_basic_qos_ok_t&) -> ClientResult<void> { return {}; });
  });
}

asio::awaitable<ClientResult<void>> Channel::basic_publish(std::string exchange,
                                                           std::string routing_key,
                                                           std::string body) {
  if (!state_) return ready<ClientResult<void>>(tl::make_unexpected(invalid_channel()));
  return call<ClientResult<void>>(core_, [st = state_, exchange = std::move(exchange),
                                          routing_key = std::move(routing_key),
                                          body = std::move(body)](ConnectionCore& c) {
    // basic.publish has no reply, hence send() and not rpc(): success does not mean the broker
    // routed the message. A missing exchange shows up later, as a closed channel. With the
    // mandatory flag at 0, a message that matches no queue is dropped without notice.
    return c.send(*st, [&](amqp_connection_state_t conn, amqp_channel_t ch) {
      return amqp_basic_publish(conn, ch, detail::as_bytes(exchange), detail::as_bytes(routing_key),
                                0, 0, nullptr, detail::as_bytes(body));
    });
  });
}

asio::awaitable<ClientResult<void>> Channel::close() {
  if (!state_) co_return ClientResult<void>{};
  // The handle is emptied before the first suspension, so its destructor does not queue a second
  // release and nothing here touches the Channel after resuming.
  auto st = state_;
  auto core = core_;
  core_.reset();
  state_.reset();
  auto work = [st](ConnectionCore& c) {
    c.do_release(st);
    // call() delivers exactly one value, so a placeholder stands in for a release that has no
    // result of its own.
    return true;
  };
  auto op = call<bool>(core, std::move(work));
  co_await std::move(op);
  co_return ClientResult<void>{};
}

asio::awaitable<ClientResult<Consumer>> Channel::consume(Channel channel, std::string queue,
                                                         std::string consumer_tag, bool no_ack,
                                                         bool exclusive,
                                                         std::uint64_t max_body_size) {
  if (!channel.state_) co_return tl::make_unexpected(invalid_channel());
  auto ex = co_await asio::this_coro::executor;
  // The sink has to exist before the request is sent: the broker may deliver as soon as it has
  // accepted the consumer, before this coroutine runs again.
  auto sink = std::make_shared<detail::ConsumerSink>(ex, max_body_size);
  {
    // After the sink's queue: see ForConsumers.
    auto served = detail::served_context<detail::ForConsumers>(ex);
    // Held only within this block, so the mutex is never locked across a co_await.
    std::lock_guard lock{served->mutex};
    served->serve(channel.core_);
  }
  // The tag and the sink are copied, not moved, because the Consumer built below needs them too.
  auto work = [st = channel.state_, sink, queue = std::move(queue), tag = consumer_tag, no_ack,
               exclusive](ConnectionCore& c) {
    return c.do_consume(*st, sink, queue, tag, no_ack, exclusive);
  };
  auto op = call<ClientResult<void>>(channel.core_, std::move(work));
  auto started = co_await std::move(op);
  // The channel was passed by value, so after a failed start it is released along with this
  // coroutine; the caller does not get it back and needs a new one to retry.
  if (!started) co_return tl::make_unexpected(std::move(started.error()));
  Consumer consumer;
  consumer.channel_ = std::move(channel);
  consumer.sink_ = std::move(sink);
  consumer.tag_ = std::move(consumer_tag);
  co_return consumer;
}

// ---- Consumer ----

Consumer::Consumer(Consumer&&) noexcept = default;
// Assigning `channel_` goes through Channel's own assignment, which releases the replaced
// consumer's channel. The moved-from consumer has no sink, so its next() reports the end.
Consumer& Consumer::operator=(Consumer&&) noexcept = default;
Consumer::~Consumer() = default;

// The coroutine reads and writes members after it resumes, so the Consumer must not be moved or
// destroyed while a call is pending.
asio::awaitable<ConsumerItem> Consumer::next() {
  if (ended_ || !sink_) co_return EndOfStream{};
  auto [ec, item] = co_await sink_->queue.async_receive(asio::as_tuple(asio::use_awaitable));
  // The caller sees the same item as at a real end, but `ended_` stays false, so a later call
  // carries on with whatever is queued.
  if (ec) co_return EndOfStream{};  // cancelled: nothing was taken from the queue
  // With two deliveries and then an error queued, the third call returns the error and the fourth
  // returns EndOfStream without touching the queue.
  if (!std::holds_alternative<Delivery>(item)) ended_ = true;
  co_return std::move(item);
}

bool Consumer::has_queued() const noexcept { return !ended_ && sink_ && sink_->queue.ready(); }

asio::awaitable<ClientResult<void>> Consumer::ack(std::uint64_t delivery_tag) {
  if (!channel_.state_) return ready<ClientResult<void>>(tl::make_unexpected(invalid_channel()));
  return call<ClientResult<void>>(
      channel_.core_, [st = channel_.state_, delivery_tag](ConnectionCore& c) {
        return c.send(*st, [&](amqp_connection_state_t conn, amqp_channel_t ch) {
          // The zero is the multiple flag: only this delivery is acknowledged, not the earlier
          // ones. Tags count per channel, so the ack has to go out on the channel that delivered
          // the message. There is no reply; a tag the broker does not know closes the channel
          // later.
          return amqp_basic_ack(conn, ch, delivery_tag, 0);
        });
      });
}

asio::awaitable<ClientResult<void>> Consumer::reject(std::uint64_t delivery_tag, bool requeue) {
  if (!channel_.state_) return ready<ClientResult<void>>(tl::make_unexpected(invalid_channel()));
  return call<ClientResult<void>>(
      channel_.core_, [st = channel_.state_, delivery_tag, requeue](ConnectionCore& c) {
        return c.send(*st, [&](amqp_connection_state_t conn, amqp_channel_t ch) {
          // Without requeue the broker discards the message, or passes it to the dead-letter
          // exchange if the queue has one. With requeue it can be delivered again, marked as
          // redelivered.
          return amqp_basic_reject(conn, ch, delivery_tag, requeue ? 1 : 0);
        });
      });
}

}  // namespace halvenor::amqp
