// The reconnect-and-shutdown cycle every alert consumer follows: attempt, and after an attempt
// that failed or whose session dropped, pause and attempt again, until shutdown is requested.
// `ReconnectPolicy` only decides the next step; `run_reconnecting` performs the steps for a
// consumer, which supplies the attempt.
#pragma once

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "alert_monitor_core/error.hpp"
#include "alert_monitor_core/events.hpp"

namespace alert_monitor {

// The pause between two attempts.
inline constexpr std::chrono::milliseconds kReconnectPause{5000};

enum class ReconnectAction : unsigned char {
  Attempt,         // connect and consume
  Pause,           // wait out the pause, unless shutdown is requested first
  Stop,            // the task ends: the step that saw the request has already said so
  AnnounceAndStop  // the task ends on a request seen before an attempt: say so first
};

enum class ReconnectEvent : unsigned char {
  Started,          // the consumer task begins
  AttemptStopped,   // an attempt ended because shutdown was requested
  AttemptFailed,    // an attempt failed, or its session dropped
  PauseElapsed,     // the pause ran its full length
  PauseInterrupted  // shutdown was requested during the pause
};

class ReconnectPolicy {
 public:
  // The next step after `event`; `shutdown_requested` is the signal's value as the event is
  // handled. An event that cannot follow the last step (a pause that ended during an attempt, or
  // anything after the end) stops the cycle.
  ReconnectAction next(ReconnectEvent event, bool shutdown_requested);

 private:
  enum class Stage : unsigned char { Idle, Attempting, Pausing, Stopped };
  ReconnectAction attempt_unless(bool shutdown_requested);
  Stage stage_ = Stage::Idle;
};

// What ended one attempt.
enum class AttemptEnd : unsigned char { Stopped, Failed };

struct ReconnectLines {
  std::string_view stopping;      // logged when shutdown is seen before an attempt
  std::string_view reconnecting;  // logged when the pause has run its full length
};

// Runs `attempt` until an attempt ends on shutdown or shutdown is seen between attempts, with
// `pause` between attempts. An attempt that fails reports its failure itself before it returns.
// The pause ends early only when shutdown is requested.
boost::asio::awaitable<void> run_reconnecting(
    ShutdownReceiver& shutdown, std::chrono::steady_clock::duration pause, spdlog::logger& logger,
    ReconnectLines lines, std::function<boost::asio::awaitable<AttemptEnd>()> attempt);

// Runs a consumer's task, whose coroutines wait on several things at once, on a strand: the
// strand it is started on when there is one (a strand over another strand would only add a
// hand-over to every step), or else a new one over its executor.
boost::asio::awaitable<Result<void>> run_on_strand(boost::asio::awaitable<Result<void>> task);

}  // namespace alert_monitor
