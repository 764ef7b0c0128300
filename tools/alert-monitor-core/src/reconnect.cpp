/*
 * Repeats a connection attempt, with a pause after each failed one, until shutdown is requested or
 * an attempt reports that it stopped. ReconnectPolicy alone decides the next step from the event
 * and its stage; run_reconnecting carries the step out, reports back what happened, and ends on
 * either stop action. run_on_strand is separate: it makes sure that a task runs on a strand.
 */
#include "alert_monitor_core/reconnect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace alert_monitor {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

ReconnectAction ReconnectPolicy::attempt_unless(bool shutdown_requested) {
  if (shutdown_requested) {
    stage_ = Stage::Stopped;
    return ReconnectAction::AnnounceAndStop;
  }
  stage_ = Stage::Attempting;
  return ReconnectAction::Attempt;
}

// An event that does not fit the stage falls out of the switch and stops the cycle; once Stopped,
// whatever comes next gives Stop.
ReconnectAction ReconnectPolicy::next(ReconnectEvent event, bool shutdown_requested) {
  switch (event) {
    case ReconnectEvent::Started:
      if (stage_ == Stage::Idle) return attempt_unless(shutdown_requested);
      break;
    case ReconnectEvent::AttemptStopped:
      if (stage_ != Stage::Attempting) break;
      stage_ = Stage::Stopped;
      return ReconnectAction::Stop;
    case ReconnectEvent::AttemptFailed:
      // Even with shutdown requested: the pause sees the request at once, and ends quietly.
      if (stage_ != Stage::Attempting) break;
      stage_ = Stage::Pausing;
      return ReconnectAction::Pause;
    case ReconnectEvent::PauseElapsed:
      if (stage_ == Stage::Pausing) return attempt_unless(shutdown_requested);
      break;
    case ReconnectEvent::PauseInterrupted:
      if (stage_ != Stage::Pausing) break;
      stage_ = Stage::Stopped;
      return ReconnectAction::Stop;
  }
  stage_ = Stage::Stopped;
  return ReconnectAction::Stop;
}

// shutdown and logger are held by reference and must outlive the coroutine.
asio::awaitable<void> run_reconnecting(ShutdownReceiver& shutdown,
                                       std::chrono::steady_clock::duration pause,
                                       spdlog::logger& logger, ReconnectLines lines,
                                       std::function<asio::awaitable<AttemptEnd>()> attempt) {
  const auto ex = co_await asio::this_coro::executor;
  ReconnectPolicy policy;
  auto action = policy.next(ReconnectEvent::Started, shutdown.current());
  for (;;) {
    switch (action) {
      case ReconnectAction::Attempt: {
        const AttemptEnd end = co_await attempt();
        action = policy.next(end == AttemptEnd::Stopped ? ReconnectEvent::AttemptStopped
                                                        : ReconnectEvent::AttemptFailed,
                             shutdown.current());
        break;
      }
      case ReconnectAction::Pause: {
        asio::steady_timer timer(ex, pause);
        // Whichever wait finishes first cancels the other; index 0 is the timer. as_tuple returns
        // the timer's error as a value instead of throwing it.
        auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              shutdown.requested());
        if (woke.index() == 0) {
          logger.info(lines.reconnecting);
          // The signal is read again, as a request may arrive just as the timer fires; then the
          // cycle announces the stop instead of attempting.
          action = policy.next(ReconnectEvent::PauseElapsed, shutdown.current());
        } else {
          action = policy.next(ReconnectEvent::PauseInterrupted, true);
        }
        break;
      }
      case ReconnectAction::AnnounceAndStop:
        logger.info(lines.stopping);
        co_return;
      case ReconnectAction::Stop:
        co_return;
    }
  }
}

asio::awaitable<Result<void>> run_on_strand(asio::awaitable<Result<void>> task) {
  const auto ex = co_await asio::this_coro::executor;
  // Already on a strand over the io_context's executor, the task is awaited in place, so no second
  // strand is laid over the first.
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr) {
    co_return co_await std::move(task);
  }
  co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
}

}  // namespace alert_monitor
