// Alert events, the alert event channel and the shutdown signal: the only link between a
// consumer task and the main loop.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "alert_monitor_core/formatter.hpp"
#include "halvenor_types/alerts.hpp"
#include "halvenor_types/news.hpp"

namespace alert_monitor {

namespace event {
struct Row {
  AlertRow row;
};
struct News {
  halvenor::NewsContext context;
};
struct Connected {};
struct Disconnected {};
struct Error {
  std::string message;
};
}  // namespace event

using AlertEvent = std::variant<event::Row, event::News, event::Connected, event::Disconnected,
                                event::Error>;

// ---- the alert event channel (unbounded, one sender, one receiver) ----
namespace detail {
struct ChannelState;
struct WatchState;
}  // namespace detail

class AlertEventSender {
 public:
  explicit AlertEventSender(std::shared_ptr<detail::ChannelState> state);
  AlertEventSender(AlertEventSender&&) noexcept;
  AlertEventSender& operator=(AlertEventSender&&) noexcept;
  AlertEventSender(const AlertEventSender&) = delete;
  AlertEventSender& operator=(const AlertEventSender&) = delete;
  ~AlertEventSender();  // the last sender gone closes the channel

  // Never waits. Returns false when the receiving end is gone (callers ignore that).
  bool send(AlertEvent&& event) const;
  // Sends every event of `events` in order, as one hand-over: one wake-up of a waiting receiver
  // for all of them. Leaves `events` empty; when nothing was queued, it is handed over whole and
  // `events` gets the queue's emptied storage instead, so a steady stream of batches moves and
  // allocates no event in the channel. Never waits; false as for send.
  bool send_all(std::vector<AlertEvent>& events) const;
  // Counts one received message that was dropped because it could not be decoded (no event
  // is sent for it). Never waits.
  void note_undecodable() const noexcept;

 private:
  void release() noexcept;
  std::shared_ptr<detail::ChannelState> state_;
};

// The events of what a consumer receives close together, handed to the channel as one: the
// receiver is then woken once for all of them rather than once per message. A consumer adds the
// events of every message it can handle without waiting and hands them over before it next
// waits on its socket or broker; a full batch is handed over as the next event is added.
class EventBatch {
 public:
  static constexpr std::size_t kMostEvents = 64;

  explicit EventBatch(const AlertEventSender& sender);
  EventBatch(const EventBatch&) = delete;
  EventBatch& operator=(const EventBatch&) = delete;
  ~EventBatch();  // hands over what is held

  void add(AlertEvent&& event);
  // An event of type E added in place, for a caller that fills it there; the reference holds
  // until the next add or hand-over.
  template <class E>
  E& add_in_place() {
    make_room();
    return std::get<E>(events_.emplace_back(std::in_place_type<E>));
  }
  // Takes back the event added last (not handed over yet).
  void drop_last() noexcept { events_.pop_back(); }
  // Sends every event held, in order, as one hand-over; nothing when none is held.
  void hand_over();
  std::size_t size() const noexcept { return events_.size(); }
  const AlertEventSender& sender() const noexcept { return sender_; }

 private:
  void make_room() {
    if (events_.size() >= kMostEvents) hand_over();
  }
  const AlertEventSender& sender_;
  std::vector<AlertEvent> events_;
};

class AlertEventReceiver {
 public:
  explicit AlertEventReceiver(std::shared_ptr<detail::ChannelState> state);
  AlertEventReceiver(AlertEventReceiver&&) noexcept;
  AlertEventReceiver& operator=(AlertEventReceiver&&) noexcept;
  AlertEventReceiver(const AlertEventReceiver&) = delete;
  AlertEventReceiver& operator=(const AlertEventReceiver&) = delete;
  ~AlertEventReceiver();

  // Waits for the next event; nothing once the channel is closed and drained (events queued
  // before the close are delivered first). The waiting coroutine resumes on its own executor.
  // Cancellable: a cancelled wait throws operation_aborted and loses no event.
  boost::asio::awaitable<std::optional<AlertEvent>> receive();
  // Waits until an event is there to take (then true, and try_handle hands it out) or the
  // channel is closed and drained (false). Resumes and cancels as receive does; unlike it, holds
  // no event itself, so a caller that takes the event with try_handle moves it once.
  boost::asio::awaitable<bool> wait_ready();
  // Without waiting: an event if one is queued.
  std::optional<AlertEvent> try_receive();
  // Without waiting: hands the next queued event to `handle` in place (not moved out first)
  // and returns true; false when none is queued. The event is gone afterwards, even when
  // `handle` throws. `handle` must not take events from this receiver itself.
  template <class Handle>
  bool try_handle(Handle&& handle) {
    if (!has_next()) return false;
    struct PopFront {
      AlertEventReceiver& receiver;
      ~PopFront() { receiver.pop_taken(); }
    } pop{*this};
    handle(std::move(taken_front()));
    return true;
  }
  bool closed_and_empty() const;
  // Messages the sender has counted as undecodable so far.
  std::uint64_t undecodable_count() const noexcept;
  // Sends so far that queued events (send and send_all each count once): how often a waiting
  // receiver can have been woken.
  std::uint64_t hand_over_count() const noexcept;

 private:
  void release() noexcept;
  // Takes every queued event at once (under one lock) into taken_, once every event taken before
  // has been handed out; false when none was queued.
  bool take_queued();
  // Whether an event is there to hand out, taking the queue first when every event taken before
  // has been handed out.
  bool has_next() { return next_ < taken_.size() || take_queued(); }
  // The next taken event, and its release once handled: an empty alternative takes its place,
  // so what the handler left in it goes then.
  AlertEvent& taken_front() { return taken_[next_]; }
  void pop_taken() noexcept { taken_[next_++].emplace<event::Connected>(); }
  std::shared_ptr<detail::ChannelState> state_;
  // Events taken from the channel, oldest first; those from next_ on are not handed out yet. The
  // receiver takes the whole queue whenever it has run out, rather than one event (and one lock)
  // at a time, by swapping storage with it.
  std::vector<AlertEvent> taken_;
  std::size_t next_ = 0;
};

struct AlertChannel {
  AlertEventSender sender;
  AlertEventReceiver receiver;
};
AlertChannel make_alert_channel();

// ---- the shutdown signal (a boolean watch, only ever set from false to true) ----
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<detail::WatchState> state);
  ShutdownSender(const ShutdownSender&);
  ShutdownSender& operator=(const ShutdownSender&);
  ShutdownSender(ShutdownSender&&) noexcept;
  ShutdownSender& operator=(ShutdownSender&&) noexcept;
  ~ShutdownSender();

  // Sets the value to true. Returns false (harmlessly) when no receiver is left.
  bool request_shutdown() const;

 private:
  void release() noexcept;
  std::shared_ptr<detail::WatchState> state_;
};

class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(std::shared_ptr<detail::WatchState> state);
  ShutdownReceiver(ShutdownReceiver&&) noexcept;
  ShutdownReceiver& operator=(ShutdownReceiver&&) noexcept;
  ShutdownReceiver(const ShutdownReceiver&) = delete;
  ShutdownReceiver& operator=(const ShutdownReceiver&) = delete;
  ~ShutdownReceiver();

  bool current() const;
  // Completes when a sender sets the value after the last observed change, or when every
  // sender is gone (then at once, every time). Resumes on the waiting coroutine's executor.
  // Cancellable (works inside awaitable operators and parallel groups): a cancelled wait
  // throws operation_aborted.
  boost::asio::awaitable<void> changed();
  // Completes once shutdown has been requested (at once when it already has been), and only
  // then: a signal whose senders are all gone without a request never completes it. Resumes on
  // the waiting coroutine's executor. Cancellable like `changed()`.
  boost::asio::awaitable<void> requested();

 private:
  void release() noexcept;
  std::shared_ptr<detail::WatchState> state_;
  unsigned long long seen_version_ = 0;
};

struct ShutdownSignal {
  ShutdownSender sender;
  ShutdownReceiver receiver;
};
ShutdownSignal make_shutdown_signal();

}  // namespace alert_monitor
