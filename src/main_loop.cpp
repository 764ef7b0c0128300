#include "alert_monitor_tui/main_loop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

#include "alert_monitor_tui/notifier.hpp"
#include "alert_monitor_tui/source_choice.hpp"
#include "alert_monitor_tui/terminal.hpp"
#include "alert_monitor_tui/terminal_writer.hpp"

namespace alert_monitor {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
// Events handled in one pass of the loop at most (see apply_queued_events).
constexpr std::size_t kEventBatch = 32;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

enum class LoopStep { Continue, Quit };

// What a key does (the display's view may take it first): a quit asks the consumer to stop and
// leaves the loop.
LoopStep handle_key(MainLoopParts& parts, const KeyPress& key) {
  if (parts.display.press_key(key) == KeyAction::Quit) {
    (void)parts.shutdown.request_shutdown();  // the consumer may be gone already
    return LoopStep::Quit;
  }
  return LoopStep::Continue;
}

// apply_alert_event, counted by the feed's health when there is one.
void apply_counted_event(MainLoopParts& parts, AlertEvent&& event) {
  apply_alert_event(parts.display, std::move(event),
                    parts.feed_health ? &*parts.feed_health : nullptr, parts.notifier);
}

// Events already queued behind the one just handled are handled in the same pass, in order and
// each as it would be alone, up to a bound: a burst costs one wake-up and a few large writes of
// its frames (the display holds them until the pass ends), and keys and ticks still get their
// turn between batches. A close is seen by the event source, once the queue is empty.
void apply_queued_events(MainLoopParts& parts) {
  for (std::size_t more = 1; more < kEventBatch; ++more) {
    if (!parts.events.try_handle(
            [&parts](AlertEvent&& next) { apply_counted_event(parts, std::move(next)); })) {
      return;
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

// A stream on `fd`, which it closes; none (and `fd` closed) when that fails.
std::optional<asio::posix::stream_descriptor> stream_on(const asio::any_io_executor& ex, int fd) {
  std::optional<asio::posix::stream_descriptor> stream;
  if (fd < 0) return stream;
  try {
    stream.emplace(ex, fd);
  } catch (const std::exception&) {
    ::close(fd);
  }
  return stream;
}

// What the loop waits on.
enum Source : std::size_t {
  kEvent,       // the alert event channel
  kRedraw,      // the redraw timer
  kKeyInput,    // the terminal has key bytes to read
  kEscape,      // a lone Esc has waited long enough for the rest of a sequence
  kResize,      // SIGWINCH
  kOutputRoom,  // the terminal has room for the output the writer has left
  kHealth,      // the feed's health report timer
};

// The loop's sources and its one wake-up. Each source's wait is armed with a completion handler
// that marks the source ready and wakes the loop; the loop takes one ready source a pass,
// handles it and arms it again. Every handler runs on the loop's own single-threaded executor.
class LoopSources {
 public:
  LoopSources(MainLoopParts& parts, const asio::any_io_executor& ex)
      : parts_(parts),
        ex_(ex),
        choice_(std::random_device{}()),
        decoder_(std::getenv("TERM")),
        input_(stream_on(ex, key_descriptor(parts.terminal_fd))),
        writer_(parts.display.writer()),
        redraw_(ex),
        escape_wait_(ex),
        health_timer_(ex),
        resize_signals_(ex) {
    // A duplicate for the stream to close; the writer keeps its own.
    if (writer_ != nullptr && writer_->room_descriptor() >= 0) {
      output_ = stream_on(ex, ::dup(writer_->room_descriptor()));
    }
  }
  LoopSources(const LoopSources&) = delete;
  LoopSources& operator=(const LoopSources&) = delete;

  void start();
  // Takes the next ready source, if any, and handles it.
  std::optional<LoopStep> handle_next();
  // Cancels every armed wait; the loop then waits until none is armed.
  void stop();
  bool armed() const { return armed_ > 0; }

  // Until the next completion of anything armed. The loop waits only when no source is ready
  // (or, stopping, while something is armed): what it waits for is that state, not the wake-up.
  template <class Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) { waiter_.emplace(std::move(handler)); }, token);
  }

 private:
  // The loop resumes at once, inside this call (every caller is a completion handler of the
  // loop's executor, so nothing waits behind it): for an event that had to be waited for, one
  // trip through the executor (and its poll of the reactor) fewer. Callers do nothing after it,
  // since the loop may have ended and its state gone by the time it returns.
  void wake() {
    if (!waiter_) return;
    auto resume = std::move(*waiter_);
    waiter_.reset();
    const auto ex = ex_;
    asio::dispatch(ex, std::move(resume));
  }
  // The source is ready unless the wait failed or the loop is stopping.
  void completed(Source source, bool ok) {
    --armed_;
    if (ok && !stopping_) choice_.set_ready(source);
    wake();
  }

  void arm_events();
  void arm_redraw();
  void arm_keys();
  void arm_escape();
  void arm_resize();
  void arm_output();
  void arm_health();

  LoopStep handle_events();
  LoopStep handle_key_input();
  LoopStep handle_keys(const std::vector<KeyPress>& keys);

  MainLoopParts& parts_;
  asio::any_io_executor ex_;
  SourceChoice choice_;
  int armed_ = 0;
  bool stopping_ = false;
  std::optional<asio::any_completion_handler<void()>> waiter_;

  // The event taken for the loop; an empty inner value: the channel is closed.
  std::optional<std::optional<AlertEvent>> event_;
  // Whether stop_events_ may be emitted: the spawned wait leaves its handler in the slot when it
  // completes, so emitting after that would reach a finished wait.
  bool events_armed_ = false;
  asio::cancellation_signal stop_events_;

  KeyDecoder decoder_;
  std::optional<asio::posix::stream_descriptor> input_;
  std::array<char, 512> key_bytes_{};
  // Counts the escape waits; a wait is only good for the decoder's state it was armed for.
  std::uint64_t escape_waits_ = 0;

  TerminalWriter* writer_;
  std::optional<asio::posix::stream_descriptor> output_;
  bool output_armed_ = false;

  asio::steady_timer redraw_;
  Clock::time_point next_redraw_{};
  asio::steady_timer escape_wait_;
  asio::steady_timer health_timer_;
  asio::signal_set resize_signals_;
};

void LoopSources::start() {
  arm_events();
  arm_keys();
  if (output_) {
    writer_->set_on_left([this] { arm_output(); });
    arm_output();
  }
  next_redraw_ = Clock::now();
  arm_redraw();
  if (parts_.terminal_size) {
    error_code added;
    resize_signals_.add(SIGWINCH, added);
    // Read as the loop starts too: a resize before the signal was caught is seen.
    if (!added) {
      if (parts_.display.set_terminal_size(parts_.terminal_size())) parts_.display.render();
      arm_resize();
    }
  }
  if (parts_.feed_health) arm_health();
}

void LoopSources::stop() {
  stopping_ = true;
  redraw_.cancel();
  health_timer_.cancel();
  escape_wait_.cancel();
  resize_signals_.cancel();
  if (input_) input_->cancel();
  if (output_) {
    writer_->set_on_left({});
    output_->cancel();
  }
  if (events_armed_) stop_events_.emit(asio::cancellation_type::terminal);
}

// An event already queued is taken at once, but the loop sees it only through the executor, so
// that in a burst ticks and keys get their turn. One that had to be waited for is handed to the
// loop inside the turn that received it. The event goes from the channel's storage straight into
// the loop's slot.
void LoopSources::arm_events() {
  ++armed_;
  events_armed_ = true;
  asio::co_spawn(ex_, parts_.events.wait_ready(),
                 asio::bind_cancellation_slot(
                     stop_events_.slot(), [this](const std::exception_ptr& failed, bool ready) {
                       events_armed_ = false;
                       bool taken = false;
                       if (!failed && !stopping_) {
                         if (ready) {
                           taken = parts_.events.try_handle(
                               [this](AlertEvent&& event) { event_.emplace(std::move(event)); });
                         } else {
                           event_.emplace(std::nullopt);
                           taken = true;
                         }
                       }
                       completed(kEvent, taken);
                     }));
}

// Periodic from the start; expiries missed while the loop was busy follow back to back.
void LoopSources::arm_redraw() {
  ++armed_;
  redraw_.expires_at(next_redraw_);
  redraw_.async_wait([this](error_code error) { completed(kRedraw, !error); });
}

void LoopSources::arm_keys() {
  if (!input_) return;
  ++armed_;
  input_->async_wait(asio::posix::descriptor_base::wait_read,
                     [this](error_code error) { completed(kKeyInput, !error); });
}

// Armed again after every read while the decoder waits for the rest of an escape sequence; a
// wait armed before is good no more.
void LoopSources::arm_escape() {
  const std::uint64_t wait_number = ++escape_waits_;
  choice_.clear(kEscape);
  const auto wait = decoder_.pending_wait();
  if (!input_ || !wait) {
    escape_wait_.cancel();
    return;
  }
  ++armed_;
  escape_wait_.expires_after(*wait);
  escape_wait_.async_wait([this, wait_number](error_code error) {
    completed(kEscape, !error && wait_number == escape_waits_);
  });
}

void LoopSources::arm_resize() {
  ++armed_;
  resize_signals_.async_wait([this](error_code error, int) { completed(kResize, !error); });
}

// Output the terminal could not take at once is finished as it makes room. It is the writer's
// own description (see TerminalWriter), so waiting on it, which makes it non-blocking, touches
// no description shared with other programs. Meanwhile the loop goes on, and the frames it
// draws replace one another in the writer.
void LoopSources::arm_output() {
  if (output_armed_ || stopping_ || !writer_->waiting_for_room()) return;
  output_armed_ = true;
  ++armed_;
  output_->async_wait(asio::posix::descriptor_base::wait_write, [this](error_code error) {
    output_armed_ = false;
    // Without the wait, each new frame tries again.
    if (error && !stopping_) writer_->set_on_left({});
    completed(kOutputRoom, !error);
  });
}

void LoopSources::arm_health() {
  ++armed_;
  health_timer_.expires_after(parts_.feed_health->report_period());
  health_timer_.async_wait([this](error_code error) { completed(kHealth, !error); });
}

std::optional<LoopStep> LoopSources::handle_next() {
  const auto source = choice_.take();
  if (!source) return std::nullopt;
  switch (*source) {
    case kEvent:
      return handle_events();
    case kRedraw:
      next_redraw_ += parts_.redraw_period;
      arm_redraw();
      parts_.display.render();
      break;
    case kKeyInput:
      return handle_key_input();
    case kEscape:
      return handle_keys(decoder_.force_keys());
    case kResize:
      if (parts_.display.set_terminal_size(parts_.terminal_size())) parts_.display.render();
      arm_resize();
      break;
    case kOutputRoom:
      writer_->write_more();
      arm_output();
      break;
    case kHealth:
      parts_.feed_health->log_report(parts_.events.undecodable_count(), false);
      arm_health();
      break;
    default:
      break;
  }
  return LoopStep::Continue;
}

LoopStep LoopSources::handle_events() {
  if (!*event_) return LoopStep::Quit;  // the consumer has ended
  parts_.display.hold_output();
  apply_counted_event(parts_, std::move(**event_));
  event_.reset();
  apply_queued_events(parts_);
  parts_.display.release_output();
  arm_events();
  return LoopStep::Continue;
}

// A read error or the end of input ends the key source only; the loop goes on with the others.
LoopStep LoopSources::handle_key_input() {
  // The descriptor is readable, so this returns at once (waiting made it non-blocking: a
  // wake-up that finds nothing waits again).
  const ssize_t n = ::read(input_->native_handle(), key_bytes_.data(), key_bytes_.size());
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
    input_.reset();
    arm_escape();
    return LoopStep::Continue;
  }
  arm_keys();
  if (n < 0) return LoopStep::Continue;
  const auto keys = decoder_.push_keys(std::string_view(key_bytes_.data(), static_cast<std::size_t>(n)));
  arm_escape();
  return handle_keys(keys);
}

LoopStep LoopSources::handle_keys(const std::vector<KeyPress>& keys) {
  for (const KeyPress& key : keys) {
    if (handle_key(parts_, key) == LoopStep::Quit) return LoopStep::Quit;
  }
  return LoopStep::Continue;
}

// Handles one ready source per pass until a quit key or the end of the channel, then waits
// until nothing it armed is left.
asio::awaitable<void> main_task(MainLoopParts& parts) {
  LoopSources sources(parts, co_await asio::this_coro::executor);
  try {
    sources.start();
    for (;;) {
      const auto step = sources.handle_next();
      if (!step) {
        co_await sources.wait(asio::use_awaitable);
      } else if (*step == LoopStep::Quit) {
        break;
      }
    }
  } catch (const std::exception&) {
    // Leave the loop; the way out still restores the terminal.
  }
  sources.stop();
  while (sources.armed()) co_await sources.wait(asio::use_awaitable);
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
