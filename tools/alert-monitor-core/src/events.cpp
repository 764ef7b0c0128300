/*
 * Carries alert events from a sender to a receiver, and a shutdown request from counted senders to
 * a receiver, each through a mutex-guarded state shared by both ends. A coroutine that has to wait
 * parks a completion in that state through wait_until. Whatever can end the wait (a hand-over, a
 * request, the last sender going) takes out the parked waits under the lock and completes them
 * after unlocking. A wake-up carries no data, so the woken coroutine reads the state itself.
 * Dropping an end marks it gone, which is how the other side learns to stop.
 */
#include "alert_monitor_core/events.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "halvenor_common/async_waiter.hpp"

namespace alert_monitor {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

using PendingWait = halvenor::AsyncWaiter<error_code>;

namespace {

// Called with no state lock held, so nothing a completion runs can meet the mutex still locked by
// its own waker.
void complete_all(std::vector<PendingWait> waits, error_code ec = {}) {
  for (auto& wait : waits) wait.complete(ec);
}

}  // namespace

// Has no lock of its own: callers hold the owning state's mutex. A wait is either in this list or
// owned by whoever took it out, so a wake-up and a cancellation can't both complete it. The id
// lets a cancellation find its entry however the list has changed since.
class Waiters {
 public:
  std::uint64_t next_id() { return next_id_++; }
  void add(std::uint64_t id, PendingWait wait) { waits_.emplace_back(id, std::move(wait)); }
  // The wait, or an empty one when it has been completed already.
  PendingWait remove(std::uint64_t id) {
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
      if (it->first == id) {
        auto wait = std::move(it->second);
        waits_.erase(it);
        return wait;
      }
    }
    return {};
  }
  std::vector<PendingWait> take_all() {
    std::vector<PendingWait> out;
    out.reserve(waits_.size());
    for (auto& [id, wait] : waits_) out.push_back(std::move(wait));
    waits_.clear();
    return out;
  }

 private:
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, PendingWait>> waits_;
};

// Storage a receiver keeps for the next queue once it has handed out every event, up to this
// many events (a burst's worth); beyond it the storage goes back to the allocator.
constexpr std::size_t kKeptEvents = 64;

// Everything but the two atomics is read and written under the mutex. Both ends hold the state by
// shared_ptr, so queued events outlive the sender.
struct ChannelState {
  std::mutex mutex;
  std::vector<AlertEvent> queue;
  bool sender_alive = true;
  bool receiver_alive = true;
  Waiters waiters;
  std::atomic<std::uint64_t> undecodable{0};
  std::atomic<std::uint64_t> hand_overs{0};  // changed under the lock, read without it
};

struct WatchState {
  std::mutex mutex;
  bool value = false;
  // Counts requests, so a second one (1 to 2) is noticed by changed() although value was true
  // already.
  unsigned long long version = 0;
  // Starts at 1 for the sender make_shutdown_signal creates: the constructor taking a state
  // doesn't count itself, only copying does.
  std::size_t senders = 1;
  bool receiver_alive = true;
  Waiters waiters;
};

namespace {

// Suspends the calling coroutine until `ready(state)` holds (checked under the state's lock
// now, and again by the caller after every wake-up). A cancelled wait completes with
// operation_aborted.
template <class State, class Ready>
asio::awaitable<void> wait_until(std::shared_ptr<State> state, Ready ready) {
  // The initiation may capture by reference because state and ready live in this coroutine's
  // frame, which stays in place while it is suspended. With use_awaitable an error code surfaces
  // as a thrown system_error, so a cancelled wait leaves the caller by exception.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [&state, &ready](auto handler) {
        PendingWait wait(std::move(handler));
        // Held from the check until the wait is listed. Released in between, a change could find
        // no waiter to wake and the coroutine would sleep through it.
        std::unique_lock lock(state->mutex);
        if (ready(*state)) {
          lock.unlock();
          wait.complete({});
          return;
        }
        const auto id = state->waiters.next_id();
        // A weak pointer, so the cancellation handler doesn't itself keep the state alive. It is
        // installed while the lock is held, so a cancellation from another thread blocks until the
        // wait can be found in the list.
        wait.on_cancellation([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
          auto s = weak.lock();
          if (!s) return;
          PendingWait cancelled;
          {
            std::lock_guard guard(s->mutex);
            cancelled = s->waiters.remove(id);
          }
          cancelled.complete(asio::error::operation_aborted);
        });
        state->waiters.add(id, std::move(wait));
      },
      asio::use_awaitable);
}

}  // namespace
}  // namespace detail

// ---- channel ----

AlertChannel make_alert_channel() {
  auto state = std::make_shared<detail::ChannelState>();
  return AlertChannel{AlertEventSender{state}, AlertEventReceiver{state}};
}

AlertEventSender::AlertEventSender(std::shared_ptr<detail::ChannelState> state)
    : state_(std::move(state)) {}
AlertEventSender::AlertEventSender(AlertEventSender&& other) noexcept
    : state_(std::move(other.state_)) {}
// The old channel is released first: overwriting the pointer alone would leave its receiver
// waiting for a sender that no longer exists.
AlertEventSender& AlertEventSender::operator=(AlertEventSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
AlertEventSender::~AlertEventSender() { release(); }

// Does nothing on a moved-from sender, so only the object that still owns the channel closes it.
// Queued events stay for the receiver to drain.
void AlertEventSender::release() noexcept {
  if (!state_) return;
  std::vector<detail::PendingWait> waits;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    waits = state_->waiters.take_all();
  }
  detail::complete_all(std::move(waits));
  state_.reset();
}

namespace {

// Queues what `push` adds, under the lock, and wakes a waiting receiver once; false (nothing
// queued) when the receiving end is gone.
template <class Push>
bool deliver(detail::ChannelState* state, Push push) {
  // A moved-from sender has no state and reports failure like a missing receiver.
  if (state == nullptr) return false;
  std::vector<detail::PendingWait> waits;
  {
    std::lock_guard lock(state->mutex);
    if (!state->receiver_alive) return false;
    push(state->queue);
    // Counts calls, not events: a batch of five adds one.
    state->hand_overs.fetch_add(1, std::memory_order_relaxed);
    waits = state->waiters.take_all();
  }
  detail::complete_all(std::move(waits));
  return true;
}

}  // namespace

// On false the event has not been moved from, since the push didn't run.
bool AlertEventSender::send(AlertEvent&& event) const {
  return deliver(state_.get(), [&event](auto& queue) { queue.push_back(std::move(event)); });
}

// An empty batch takes no lock and counts no hand-over; its result says only that this sender
// still has a channel, not that a receiver exists.
bool AlertEventSender::send_all(std::vector<AlertEvent>& events) const {
  if (events.empty()) return state_ != nullptr;
  const bool delivered = deliver(state_.get(), [&events](auto& queue) {
    if (queue.empty()) {
      // Constant time under the lock, and the caller gets the queue's empty storage in return.
      // With events already queued the batch is appended behind them and keeps its own storage.
      queue.swap(events);
    } else {
      queue.insert(queue.end(), std::make_move_iterator(events.begin()),
                   std::make_move_iterator(events.end()));
    }
  });
  // Leaves the caller an empty vector on each path: it drops moved-from events after an append and
  // undelivered ones when the receiver is gone.
  events.clear();
  return delivered;
}

void AlertEventSender::note_undecodable() const noexcept {
  if (state_) state_->undecodable.fetch_add(1, std::memory_order_relaxed);
}

EventBatch::EventBatch(const AlertEventSender& sender) : sender_(sender) {
  events_.reserve(kMostEvents);
}

EventBatch::~EventBatch() { hand_over(); }

void EventBatch::add(AlertEvent&& event) {
  make_room();
  events_.push_back(std::move(event));
}

// The result can be ignored because send_all empties the vector even on failure, so there is
// nothing left to retry.
void EventBatch::hand_over() {
  if (events_.empty()) return;
  (void)sender_.send_all(events_);
  events_.reserve(kMostEvents);  // the storage the channel gave back may be smaller
}

AlertEventReceiver::AlertEventReceiver(std::shared_ptr<detail::ChannelState> state)
    : state_(std::move(state)) {}
// taken_ and next_ move together, since next_ is an index into taken_; the source is left empty at
// index 0.
AlertEventReceiver::AlertEventReceiver(AlertEventReceiver&& other) noexcept
    : state_(std::move(other.state_)),
      taken_(std::move(other.taken_)),
      next_(std::exchange(other.next_, 0)) {
  other.taken_.clear();
}
AlertEventReceiver& AlertEventReceiver::operator=(AlertEventReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    taken_ = std::move(other.taken_);
    next_ = std::exchange(other.next_, 0);
    other.taken_.clear();
  }
  return *this;
}
AlertEventReceiver::~AlertEventReceiver() { release(); }

void AlertEventReceiver::release() noexcept {
  if (!state_) return;
  // Declared outside the locked block so that the undelivered events are destroyed after the mutex
  // is released.
  std::vector<AlertEvent> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->queue);
  }
  taken_.clear();
  next_ = 0;
  state_.reset();
}

// Call only when next_ has reached the end of taken_, as whatever is left there is discarded.
bool AlertEventReceiver::take_queued() {
  // Every event taken before has been handed out: its storage becomes the next queue's.
  taken_.clear();
  next_ = 0;
  if (!state_) return false;
  // clear() keeps the capacity, so swapping with a fresh vector is what frees it: room for 64
  // events is kept, room for 65 is not.
  if (taken_.capacity() > detail::kKeptEvents) std::vector<AlertEvent>().swap(taken_);
  std::lock_guard lock(state_->mutex);
  // Takes the whole queue in one swap, so later events are handed out without the lock until the
  // run is used up.
  taken_.swap(state_->queue);
  return !taken_.empty();
}

std::optional<AlertEvent> AlertEventReceiver::try_receive() {
  std::optional<AlertEvent> event;
  try_handle([&event](AlertEvent&& e) { event.emplace(std::move(e)); });
  return event;
}

// Events already taken count as not empty. The flag and the queue are read under one lock, so a
// sender that queues an event and then goes can't be mistaken for a drained channel.
bool AlertEventReceiver::closed_and_empty() const {
  if (next_ < taken_.size()) return false;
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return !state_->sender_alive && state_->queue.empty();
}

std::uint64_t AlertEventReceiver::undecodable_count() const noexcept {
  return state_ ? state_->undecodable.load(std::memory_order_relaxed) : 0;
}

std::uint64_t AlertEventReceiver::hand_over_count() const noexcept {
  return state_ ? state_->hand_overs.load(std::memory_order_relaxed) : 0;
}

// Waiting and taking are separate steps: a receive cancelled while it waits has removed nothing
// from the channel.
asio::awaitable<std::optional<AlertEvent>> AlertEventReceiver::receive() {
  for (;;) {
    if (auto event = try_receive()) co_return event;
    if (!co_await wait_ready()) co_return std::nullopt;
  }
}

asio::awaitable<bool> AlertEventReceiver::wait_ready() {
  for (;;) {
    if (has_next()) co_return true;
    if (closed_and_empty()) co_return false;
    co_await detail::wait_until(
        state_, [](const detail::ChannelState& s) { return !s.queue.empty() || !s.sender_alive; });
  }
}

// ---- shutdown signal ----

ShutdownSignal make_shutdown_signal() {
  auto state = std::make_shared<detail::WatchState>();
  return ShutdownSignal{ShutdownSender{state}, ShutdownReceiver{state}};
}

ShutdownSender::ShutdownSender(std::shared_ptr<detail::WatchState> state)
    : state_(std::move(state)) {}
// A copy counts as one more sender; copying a moved-from sender gives another empty one and counts
// nothing.
ShutdownSender::ShutdownSender(const ShutdownSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}
ShutdownSender& ShutdownSender::operator=(const ShutdownSender& other) {
  // The temporary is counted before the old state is released, so assigning between senders of one
  // signal can't bring the count to zero on the way.
  if (this != &other) *this = ShutdownSender(other);
  return *this;
}
// Moving hands over the source's place in the count, so the count stays as it is.
ShutdownSender::ShutdownSender(ShutdownSender&& other) noexcept : state_(std::move(other.state_)) {}
ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}
ShutdownSender::~ShutdownSender() { release(); }

void ShutdownSender::release() noexcept {
  if (!state_) return;
  std::vector<detail::PendingWait> waits;
  {
    std::lock_guard lock(state_->mutex);
    // Only the last sender wakes the waiters: going from 2 to 1 leaves them parked, going from 1
    // to 0 completes them.
    if (--state_->senders == 0) waits = state_->waiters.take_all();
  }
  detail::complete_all(std::move(waits));
  state_.reset();
}

bool ShutdownSender::request_shutdown() const {
  if (!state_) return false;
  std::vector<detail::PendingWait> waits;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->value = true;
    ++state_->version;
    waits = state_->waiters.take_all();
  }
  detail::complete_all(std::move(waits));
  return true;
}

ShutdownReceiver::ShutdownReceiver(std::shared_ptr<detail::WatchState> state)
    : state_(std::move(state)) {}
ShutdownReceiver::ShutdownReceiver(ShutdownReceiver&& other) noexcept
    : state_(std::move(other.state_)), seen_version_(other.seen_version_) {}
ShutdownReceiver& ShutdownReceiver::operator=(ShutdownReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    seen_version_ = other.seen_version_;
  }
  return *this;
}
ShutdownReceiver::~ShutdownReceiver() { release(); }

void ShutdownReceiver::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }
  state_.reset();
}

bool ShutdownReceiver::current() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

// Also returns once no sender is left, so callers look at current() to tell a request from that. A
// cancelled wait throws before seen_version_ is updated, and the next call still sees the change.
asio::awaitable<void> ShutdownReceiver::changed() {
  if (!state_) co_return;
  const auto seen = seen_version_;
  co_await detail::wait_until(
      state_, [seen](const detail::WatchState& s) { return s.version != seen || s.senders == 0; });
  std::lock_guard lock(state_->mutex);
  // Catches up to the latest version, so several requests made before this point count as one
  // change.
  seen_version_ = state_->version;
}

// Tests the value rather than the version, so after a request each later call returns at once, and
// seen_version_ is left alone for changed().
asio::awaitable<void> ShutdownReceiver::requested() {
  if (!state_) co_return;
  for (;;) {
    bool senders_gone = false;
    {
      std::lock_guard lock(state_->mutex);
      // Checked before the sender count, so a request still holds after its sender has gone.
      if (state_->value) co_return;
      senders_gone = state_->senders == 0;
    }
    if (senders_gone) {
      // No request can come any more. The wait goes on (cancellable) on a timer that never
      // expires: the executor owns that wait, so a context torn down under it frees the
      // waiting coroutine, which a wait parked in the shared state would keep alive.
      asio::steady_timer never(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
      co_return;
    }
    co_await detail::wait_until(
        state_, [](const detail::WatchState& s) { return s.value || s.senders == 0; });
  }
}

}  // namespace alert_monitor
