// The main event loop: raw mode, then redraw ticks, alert events and key presses, one at a
// time, until a quit key or the end of the alert event channel; then the way out.
#pragma once

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "alert_monitor_core/events.hpp"
#include "alert_monitor_core/error.hpp"
#include "alert_monitor_tui/display.hpp"
#include "alert_monitor_tui/feed_health.hpp"

namespace alert_monitor {

class Notifier;

// How long the way out waits for the consumer task after a quit or the channel's end before
// restoring the terminal regardless.
inline constexpr std::chrono::milliseconds kConsumerWaitLimit{3000};

// How long the way out waits for the terminal to take the last frame, the blanking of the
// region, and again the closing line, before dropping what it has not taken.
inline constexpr std::chrono::milliseconds kOutputFinishLimit{200};

// The redraw period for display.update_interval_ms: at least 1 ms, and no longer than a year
// (so that the timer's arithmetic cannot overflow).
std::chrono::milliseconds redraw_period(std::uint64_t update_interval_ms) noexcept;

struct MainLoopParts {
  TerminalDisplay display;
  AlertEventReceiver events;
  ShutdownSender shutdown;
  // Waits at most the given time for the consumer task to end; true when it has ended.
  std::function<bool(std::chrono::milliseconds)> wait_for_consumer;
  // From redraw_period(display.update_interval_ms); kept within the same bounds.
  std::chrono::milliseconds redraw_period{500};
  // The terminal: put into raw mode and read for keys (never closed here).
  int terminal_fd = STDIN_FILENO;
  // Where the closing line goes (standard error unless a test says otherwise).
  OutputWriter closing_output;
  std::chrono::milliseconds consumer_wait_limit = kConsumerWaitLimit;
  // Desktop notifications for the alerts the display keeps; null when they are off.
  Notifier* notifier = nullptr;
  // When present: counts the events, logs the feed's health every report period and once on
  // the way out, and draws its stale-feed note on the status line when that is on.
  std::optional<FeedHealth> feed_health{};
  // When present: read again on every SIGWINCH (and once as the loop starts), handed to the
  // display, which redraws.
  std::function<TerminalSize()> terminal_size{};
};

// Runs the loop as a task on `root`, driven by the calling thread, and then leaves: waits for
// the consumer (bounded), leaves raw mode, clears the table region and writes
// "\nAlert Monitor stopped\n". The terminal is restored on every way out. Fails only when raw
// mode cannot be enabled ("Failed to enable raw mode"); the consumer is not waited for then.
Result<void> run_main_loop(boost::asio::io_context& root, MainLoopParts parts);

// What the loop does with one alert event (the closed channel aside). `health`, when given,
// counts it; a kept alert is handed to `notifier`, when there is one and the alert is worth a
// notification.
void apply_alert_event(TerminalDisplay& display, AlertEvent&& event, FeedHealth* health = nullptr,
                       Notifier* notifier = nullptr);

}  // namespace alert_monitor
