#include "alert_monitor_tui/main_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <utility>

#include "alert_monitor_tui/notifier.hpp"
#include "alert_monitor_tui/terminal.hpp"
#include "alert_monitor_tui/terminal_writer.hpp"

namespace alert_monitor {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Events handled in one pass of the loop at most (see handle_sources).
constexpr std::size_t kEventBatch = 32;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A wake-up flag between coroutines of one single-threaded context. A waiting coroutine is
// kept as a plain completion handler and posted back by notify(): cheaper than a timer, which
// would go through the reactor's timer queue twice per event.
class Wakeup {
 public:
  explicit Wakeup(const asio::any_io_executor& executor) : executor_(executor) {}

  void notify() {
    if (auto resume = take_waiter()) asio::post(executor_, std::move(*resume));
  }

  // As notify(), but a waiting coroutine runs at once, inside this call, until it waits again:
  // one trip through the executor (and its poll of the reactor) fewer. The caller must expect
  // the waiter to have run when this returns.
  void notify_now() {
    if (auto resume = take_waiter()) asio::dispatch(executor_, std::move(*resume));
  }

  // Only one coroutine waits on a Wakeup at a time. It returns at once when notified since
  // its last wait.
  asio::awaitable<void> wait() {
    if (!flag_) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) { waiter_.emplace(std::move(handler)); }, asio::use_awaitable);
    }
    flag_ = false;
  }

 private:
  // Raises the flag and takes the waiting coroutine, if there is one.
  std::optional<asio::any_completion_handler<void()>> take_waiter() {
    flag_ = true;
    return std::exchange(waiter_, std::nullopt);
  }

  asio::any_io_executor executor_;
  bool flag_ = false;
  std::optional<asio::any_completion_handler<void()>> waiter_;
};

// Each source holds at most one item ready for the loop and produces the next one only after
// the loop has taken it, so nothing is lost and the loop can choose among the ready sources.
struct LoopState {
  explicit LoopState(const asio::any_io_executor& ex)
      : loop_wake(ex),
        tick_taken(ex),
        event_taken(ex),
        key_taken(ex),
        output_left(ex),
        sources_done(ex) {}

  bool stopping = false;
  bool tick = false;
  std::optional<std::optional<AlertEvent>> event;  // an empty inner value: the channel closed
  std::optional<KeyPress> key;
  Wakeup loop_wake;
  Wakeup tick_taken;
  Wakeup event_taken;
  Wakeup key_taken;
  Wakeup output_left;
  Wakeup sources_done;
  int sources_running = 0;
};

// Periodic from now on; expiries missed while the loop was busy follow back to back.
asio::awaitable<void> redraw_ticks(LoopState& s, asio::steady_timer& timer,
                                   std::chrono::milliseconds period) {
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(kAwait);
    if (s.stopping) co_return;
    next += period;
    s.tick = true;
    s.loop_wake.notify();
    co_await s.tick_taken.wait();
    if (s.stopping) co_return;
  }
}

// An event that had to be waited for (alerts coming one at a time) is handed to the loop inside
// this coroutine's turn: the loop's pass for one event never ends the loop, and this turn began
// in the executor, so nothing waits behind it. An event already queued when asked for (alerts
// close together) goes through the executor, so that ticks and keys get their turn in a burst.
// The event goes from the channel's storage straight into the loop's slot.
asio::awaitable<void> alert_events(LoopState& s, AlertEventReceiver& receiver) {
  const auto take = [&s](AlertEvent&& event) { s.event.emplace(std::move(event)); };
  for (;;) {
    bool waited = false;
    while (!receiver.try_handle(take)) {
      waited = true;
      const bool ready = co_await receiver.wait_ready();
      if (s.stopping) co_return;
      if (!ready) {
        s.event.emplace(std::nullopt);
        break;
      }
    }
    if (s.stopping) co_return;
    const bool closed = !*s.event;
    if (waited && !closed) {
      s.loop_wake.notify_now();
    } else {
      s.loop_wake.notify();
    }
    if (closed) co_return;
    co_await s.event_taken.wait();
    if (s.stopping) co_return;
  }
}

// Key presses from the terminal. A read error or the end of input ends the key source only;
// the loop goes on with the others.
asio::awaitable<void> key_presses(LoopState& s, asio::posix::stream_descriptor& input,
                                  asio::steady_timer& escape_wait) {
  KeyDecoder decoder(std::getenv("TERM"));
  std::deque<KeyPress> keys;
  std::array<char, 512> buffer{};
  for (;;) {
    while (!keys.empty()) {
      s.key = keys.front();
      keys.pop_front();
      s.loop_wake.notify();
      co_await s.key_taken.wait();
      if (s.stopping) co_return;
    }
    if (const auto wait = decoder.pending_wait()) {
      // Waiting for readiness consumes nothing, so losing this race loses no byte.
      escape_wait.expires_after(*wait);
      auto first = co_await (input.async_wait(asio::posix::descriptor_base::wait_read, kAwait) ||
                             escape_wait.async_wait(kAwait));
      if (s.stopping) co_return;
      if (first.index() == 1) {
        for (const auto key : decoder.force_keys()) keys.push_back(key);
        continue;
      }
      if (std::get<0>(std::get<0>(first))) co_return;
    } else {
      auto [error] = co_await input.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
      if (s.stopping || error) co_return;
    }
    // The descriptor is readable, so this returns at once (waiting made it non-blocking: a
    // wake-up that finds nothing waits again).
    const ssize_t n = ::read(input.native_handle(), buffer.data(), buffer.size());
    if (n == 0) co_return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      co_return;
    }
    for (const auto key :
         decoder.push_keys(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      keys.push_back(key);
    }
  }
}

// Output the terminal could not take at once, finished as it makes room. It is the writer's
// own description (see TerminalWriter), so waiting on it, which makes it non-blocking, touches
// no description shared with other programs. Meanwhile the loop goes on, and the frames it
// draws replace one another in the writer.
asio::awaitable<void> output_room(LoopState& s, asio::posix::stream_descriptor& output,
                                  TerminalWriter& writer) {
  for (;;) {
    while (!writer.waiting_for_room()) {
      co_await s.output_left.wait();
      if (s.stopping) co_return;
    }
    auto [error] = co_await output.async_wait(asio::posix::descriptor_base::wait_write, kAwait);
    if (s.stopping) co_return;
    if (error) {
      writer.set_on_left({});  // without the wait, each new frame tries again
      co_return;
    }
    writer.write_more();
  }
}

// The terminal's size, read as the loop starts (a resize before the signal was caught is seen)
// and after every SIGWINCH; the display redraws at once in its new layout.
asio::awaitable<void> terminal_resizes(LoopState& s, asio::signal_set& signals,
                                       MainLoopParts& parts) {
  for (;;) {
    if (parts.display.set_terminal_size(parts.terminal_size())) parts.display.render();
    auto [error, number] = co_await signals.async_wait(kAwait);
    if (s.stopping || error) co_return;
  }
}

// apply_alert_event, counted by the feed's health when there is one. Kept out of the
// coroutine below, where g++ 12 crashes compiling this call.
void apply_counted_event(MainLoopParts& parts, AlertEvent&& event) {
  apply_alert_event(parts.display, std::move(event),
                    parts.feed_health ? &*parts.feed_health : nullptr, parts.notifier);
}

// The feed's health line every report period, until the loop stops.
asio::awaitable<void> health_reports(LoopState& s, asio::steady_timer& timer, FeedHealth& health,
                                     const AlertEventReceiver& events) {
  for (;;) {
    timer.expires_after(health.report_period());
    co_await timer.async_wait(kAwait);
    if (s.stopping) co_return;
    health.log_report(events.undecodable_count(), false);
  }
}

// Events already queued behind the one just handled are handled in the same pass, in order and
// each as it would be alone, up to a bound: a burst costs one wake-up and a few large writes of
// its frames (the display holds them until the pass ends), and keys and ticks still get their
// turn between batches. The event source goes on after them (a close is seen there, once the
// queue is empty).
void apply_queued_events(MainLoopParts& parts) {
  for (std::size_t more = 1; more < kEventBatch; ++more) {
    if (!parts.events.try_handle(
            [&parts](AlertEvent&& next) { apply_counted_event(parts, std::move(next)); })) {
      return;
    }
  }
}

// The sources handle_sources chooses among. Declared out here: g++ 12 can crash compiling a
// coroutine that declares a type in its body.
enum Source { kTick, kEvent, kKey };

// Handles one ready source per pass, chosen at random among the ready ones. Returns when a
// quit key was pressed or the channel closed.
asio::awaitable<void> handle_sources(LoopState& s, MainLoopParts& parts) {
  std::minstd_rand random(std::random_device{}());
  for (;;) {
    while (!s.tick && !s.event && !s.key) co_await s.loop_wake.wait();
    std::array<Source, 3> ready{};
    std::size_t count = 0;
    if (s.tick) ready[count++] = kTick;
    if (s.event) ready[count++] = kEvent;
    if (s.key) ready[count++] = kKey;
    const Source chosen =
        ready[count == 1 ? 0 : std::uniform_int_distribution<std::size_t>(0, count - 1)(random)];
    switch (chosen) {
      case kTick:
        s.tick = false;
        s.tick_taken.notify();
        parts.display.render();
        break;
      case kEvent: {
        if (!*s.event) co_return;  // the consumer has ended
        s.event_taken.notify();  // the source goes on only once this pass has ended
        parts.display.hold_output();
        apply_counted_event(parts, std::move(**s.event));
        s.event.reset();
        apply_queued_events(parts);
        parts.display.release_output();
        break;
      }
      case kKey: {
        const KeyPress key = *s.key;
        s.key.reset();
        s.key_taken.notify();
        if (parts.display.press_key(key) == KeyAction::Quit) {
          (void)parts.shutdown.request_shutdown();  // the consumer may be gone already
          co_return;
        }
        break;
      }
    }
  }
}

// A descriptor of its own for the key reader. Waiting on a descriptor makes it non-blocking, and
// a duplicate shares that with the terminal's other descriptors, standard output among them,
// whose frames must go out whole: so the terminal is opened again, which gives a description
// of its own. A duplicate when it cannot be (then writes that find no room wait a little).
int key_descriptor(int terminal_fd) {
  std::array<char, 256> name{};
  if (::ttyname_r(terminal_fd, name.data(), name.size()) == 0) {
    if (const int fd = ::open(name.data(), O_RDONLY | O_NOCTTY | O_CLOEXEC); fd >= 0) return fd;
  }
  return ::dup(terminal_fd);
}

asio::awaitable<void> main_task(MainLoopParts& parts) {
  const auto ex = co_await asio::this_coro::executor;
  LoopState s(ex);

  std::optional<asio::posix::stream_descriptor> input;
  // Its own descriptor, so that closing the stream never closes the terminal descriptor itself.
  if (const int fd = key_descriptor(parts.terminal_fd); fd >= 0) {
    try {
      input.emplace(ex, fd);
    } catch (const std::exception&) {
      ::close(fd);
    }
  }
  TerminalWriter* const writer = parts.display.writer();
  std::optional<asio::posix::stream_descriptor> output;
  if (writer != nullptr && writer->room_descriptor() >= 0) {
    // A duplicate for the stream to close; the writer keeps its own.
    if (const int fd = ::dup(writer->room_descriptor()); fd >= 0) {
      try {
        output.emplace(ex, fd);
      } catch (const std::exception&) {
        ::close(fd);
      }
    }
  }
  asio::steady_timer escape_wait(ex);
  asio::steady_timer redraw(ex);
  asio::steady_timer health_timer(ex);
  asio::cancellation_signal stop_events;
  asio::signal_set resize_signals(ex);

  auto ended = [&s](std::exception_ptr) {
    --s.sources_running;
    s.sources_done.notify();
  };
  ++s.sources_running;
  asio::co_spawn(ex, alert_events(s, parts.events),
                 asio::bind_cancellation_slot(stop_events.slot(), ended));
  if (input) {
    ++s.sources_running;
    asio::co_spawn(ex, key_presses(s, *input, escape_wait), ended);
  }
  if (output) {
    writer->set_on_left([&s] { s.output_left.notify(); });
    ++s.sources_running;
    asio::co_spawn(ex, output_room(s, *output, *writer), ended);
  }
  ++s.sources_running;
  asio::co_spawn(ex, redraw_ticks(s, redraw, parts.redraw_period), ended);
  if (parts.terminal_size) {
    boost::system::error_code added;
    resize_signals.add(SIGWINCH, added);
    if (!added) {
      ++s.sources_running;
      asio::co_spawn(ex, terminal_resizes(s, resize_signals, parts), ended);
    }
  }
  if (parts.feed_health) {
    ++s.sources_running;
    asio::co_spawn(ex, health_reports(s, health_timer, *parts.feed_health, parts.events), ended);
  }

  try {
    co_await handle_sources(s, parts);
  } catch (const std::exception&) {
    // Leave the loop; the way out still restores the terminal.
  }

  s.stopping = true;
  redraw.cancel();
  health_timer.cancel();
  escape_wait.cancel();
  resize_signals.cancel();
  if (input) input->cancel();
  if (output) {
    writer->set_on_left({});
    output->cancel();
  }
  stop_events.emit(asio::cancellation_type::terminal);
  s.tick_taken.notify();
  s.event_taken.notify();
  s.key_taken.notify();
  s.output_left.notify();
  while (s.sources_running > 0) co_await s.sources_done.wait();
}

}  // namespace

std::chrono::milliseconds redraw_period(std::uint64_t update_interval_ms) noexcept {
  constexpr std::uint64_t kLongest = 365ULL * 24 * 3600 * 1000;
  return std::chrono::milliseconds(
      static_cast<std::int64_t>(std::clamp<std::uint64_t>(update_interval_ms, 1, kLongest)));
}

namespace {

// Adds the row to the display, counting it first, so that the frame drawn shows its arrival.
void add_counted_alert(TerminalDisplay& display, FeedHealth* health, Notifier* notifier,
                       AlertRow&& row) {
  if (health != nullptr) health->on_alert(row.timestamp.utc);
  const bool kept = add_alert_and_notify(display, std::move(row), notifier);
  if (health != nullptr && !kept) health->on_filtered();
}

}  // namespace

void apply_alert_event(TerminalDisplay& display, AlertEvent&& event, FeedHealth* health,
                       Notifier* notifier) {
  std::visit(Overloaded{
                 [&](event::Row& r) { add_counted_alert(display, health, notifier, std::move(r.row)); },
                 [&](event::News& n) {
                   if (health != nullptr) health->on_news();
                   const halvenor::NewsContext& context = n.context;
                   if (!context.has_breaking_news) return;
                   std::string headline = "Breaking news available";
                   std::optional<std::string> time;
                   if (!context.articles.empty()) {
                     headline = context.articles.front().headline;
                     time = format_utc_rfc3339(context.articles.front().article_time);
                   }
                   display.update_news_context(context.symbol, headline, time, context.keywords,
                                               context.news_sentiment);
                 },
                 [&](event::Connected&) {
                   if (health != nullptr) health->on_connected();
                 },
                 [&](event::Disconnected&) {
                   if (health != nullptr) health->on_disconnected();
                 },
                 [](event::Error&) {},
             },
             event);
}

Result<void> run_main_loop(asio::io_context& root, MainLoopParts parts) {
  auto raw = RawMode::enable(parts.terminal_fd);
  if (!raw) return tl::unexpected(std::move(raw.error()));
  RawMode terminal = std::move(*raw);
  parts.redraw_period = redraw_period(
      static_cast<std::uint64_t>(std::max<std::int64_t>(parts.redraw_period.count(), 0)));

  if (parts.feed_health && parts.feed_health->stale_note_enabled()) {
    parts.display.set_status_note([&health = *parts.feed_health] { return health.stale_note(); });
  }

  bool done = false;
  asio::co_spawn(root, main_task(parts), [&done](std::exception_ptr) { done = true; });
  root.restart();
  while (!done) {
    try {
      if (root.run_one() == 0) root.restart();
    } catch (const std::exception&) {
      // A failing handler must not leave the terminal in raw mode; carry on.
    }
  }

  if (parts.feed_health) parts.feed_health->log_report(parts.events.undecodable_count(), true);
  if (parts.wait_for_consumer) {
    try {
      (void)parts.wait_for_consumer(parts.consumer_wait_limit);
    } catch (const std::exception&) {
    }
  }
  terminal.restore();
  parts.display.clear();
  // A terminal that takes nothing must not hold the exit: what it has not taken by then goes.
  if (TerminalWriter* writer = parts.display.writer()) writer->finish(kOutputFinishLimit);
  constexpr std::string_view kClosing = "\nAlert Monitor stopped\n";
  if (parts.closing_output) {
    parts.closing_output(kClosing);
  } else {
    write_within(STDERR_FILENO, kClosing, kOutputFinishLimit);
  }
  return {};
}

}  // namespace alert_monitor
