// Test program: the real main loop, display, runtime and interrupt task, with a scripted event
// source in place of a consumer. Used by the pseudo-terminal tests; never shipped.
//
//   alert-monitor-scripted [--interval-ms N] [--lines N] [--standard] [--rows N]
//                          [--end-after-ms N] [--stubborn] [--log FILE]
//
// The source sends Connected and N rows, then waits for the shutdown signal (or, with
// --end-after-ms, ends by itself after that time). With --stubborn it keeps running for a
// minute after seeing the shutdown signal, so the main loop's wait for it runs out.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "alert_monitor_core/error.hpp"
#include "alert_monitor_core/events.hpp"
#include "alert_monitor_tui/display.hpp"
#include "alert_monitor_tui/main_loop.hpp"
#include "alert_monitor_tui/runtime.hpp"
#include "alert_monitor_tui/startup.hpp"
#include "alert_monitor_tui/terminal.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace alert_monitor;

// Options of one run, with the values that hold when an option is not given. An empty `end_after`
// means the source has no time limit, and an empty `log` means no logging is installed.
struct Script {
  std::uint64_t interval_ms = 500;
  std::size_t lines = 3;
  bool standard = false;
  int rows = 2;
  std::optional<std::chrono::milliseconds> end_after;
  bool stubborn = false;
  std::string log;
};

// Row `i` differs from the others in symbol, price and time: row 0 is SYM0 at 10.0, row 1 is SYM1
// at 11.0. Fields not set here keep the defaults of AlertRow.
AlertRow scripted_row(int i) {
  AlertRow row;
  row.timestamp = to_local(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  row.symbol = "SYM" + std::to_string(i);
  row.alert_type = halvenor::AlertType::HodBreak;
  row.alert_type_code = U'H';
  row.alert_type_display = "HOD Break";
  row.price = 10.0 + i;
  row.move_percent = 1.5;
  row.volume = 12'000;
  row.volume_display = "12K";
  row.volume_ratio = 2.0;
  row.tier = halvenor::QualityTier::B;
  row.tier_display = "B";
  return row;
}

// The parameters are taken by value so that the coroutine frame owns them; the caller's objects
// may be gone while the source is still waiting.
asio::awaitable<void> scripted_source(AlertEventSender events, ShutdownReceiver shutdown,
                                      Script script) {
  const auto ex = co_await asio::this_coro::executor;
  events.send(event::Connected{});
  for (int i = 0; i < script.rows; ++i) events.send(event::Row{scripted_row(i)});
  // Without a time limit the timer is set to the latest time the clock can express, so the same
  // wait below serves both cases.
  asio::steady_timer end(ex, script.end_after ? std::chrono::steady_clock::now() + *script.end_after
                                              : std::chrono::steady_clock::time_point::max());
  // The signal's value is read again after each change, and a signal that is already set skips the
  // wait altogether.
  while (!shutdown.current()) {
    // The first of the two waits to finish cancels the other, and the index of the result tells
    // which it was. `as_tuple` hands over the timer's error as a value instead of throwing it.
    auto first =
        co_await (shutdown.changed() || end.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 1 is the timer: the source ends by itself here, without sending Disconnected and
    // without the stubborn hold.
    if (first.index() == 1) co_return;
  }
  if (script.stubborn) {
    asio::steady_timer hold(ex, std::chrono::seconds(60));
    co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  events.send(event::Disconnected{});
}

// Returns false on an unknown option or a missing value; `script` may then be partly filled. Text
// that does not start with a number is read as 0.
bool parse(int argc, char** argv, Script& script) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument and moves `i` onto it, so the loop does not read it as an option:
    // for "--rows 5" at i = 1 it returns argv[2] and the loop goes on at 3.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--standard") {
      script.standard = true;
    } else if (arg == "--stubborn") {
      script.stubborn = true;
    } else if (arg == "--interval-ms" || arg == "--lines" || arg == "--rows" ||
               arg == "--end-after-ms" || arg == "--log") {
      const char* v = value();
      if (v == nullptr) return false;
      if (arg == "--interval-ms") script.interval_ms = std::strtoull(v, nullptr, 10);
      if (arg == "--lines") script.lines = std::strtoull(v, nullptr, 10);
      if (arg == "--rows") script.rows = std::atoi(v);
      if (arg == "--end-after-ms") script.end_after = std::chrono::milliseconds(std::atoll(v));
      if (arg == "--log") script.log = v;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Exit codes: 2 for a bad command line, 1 when the runtime cannot be built or the main loop fails,
// 0 otherwise.
int main(int argc, char** argv) {
  Script script;
  if (!parse(argc, argv, script)) {
    std::cerr << "usage: alert-monitor-scripted [--interval-ms N] [--lines N] [--standard] "
                 "[--rows N] [--end-after-ms N] [--stubborn] [--log FILE]\n";
    return 2;
  }
  if (!script.log.empty()) install_logging(script.log, false);

  auto runtime = Runtime::build(2);
  if (!runtime) {
    std::cerr << "Failed building the Runtime: " << runtime.error() << "\n";
    return 1;
  }
  // Filled in completely before the display is constructed from it; the interval is read once more
  // for the redraw period.
  Config config;
  config.display.display_lines = script.lines;
  config.display.display_mode = script.standard ? DisplayMode::Standard : DisplayMode::Compact;
  config.display.update_interval_ms = script.interval_ms;
  config.display.audio_alerts = false;

  TerminalDisplay display(config);
  display.set_terminal_size(read_terminal_size(STDOUT_FILENO));
  display.print_header();
  // Events run from the source to the main loop, and the shutdown signal runs the other way. The
  // interrupt task must be given `shutdown_tx` before it is moved into the parts below.
  auto [events_tx, events_rx] = make_alert_channel();
  auto [shutdown_tx, shutdown_rx] = make_shutdown_signal();
  (*runtime)->start_interrupt_task(shutdown_tx);
  TaskHandle source =
      (*runtime)->spawn(scripted_source(std::move(events_tx), std::move(shutdown_rx), script));

  // The display and both channel ends move into the parts, so the local names must not be used
  // after this. The lambda holds its own copy of the task handle, through which the loop waits for
  // the source within a limit.
  MainLoopParts parts{std::move(display),
                      std::move(events_rx),
                      std::move(shutdown_tx),
                      [source](std::chrono::milliseconds limit) { return source.wait_for(limit); },
                      redraw_period(config.display.update_interval_ms),
                      STDIN_FILENO,
                      [](std::string_view text) { std::cerr << text << std::flush; },
                      kConsumerWaitLimit};
  // A function rather than a value, so that each call reads the size the terminal has at that
  // moment.
  parts.terminal_size = [] { return read_terminal_size(STDOUT_FILENO); };
  auto result = run_main_loop((*runtime)->root(), std::move(parts));
  if (!result) {
    std::cerr << format_fatal(result.error());
    return 1;
  }
  return 0;
}
