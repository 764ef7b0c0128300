/*
 * Exercises the alert channel, the batch that groups sends, and the shutdown signal, using real
 * threads and io_contexts. Tests that wait spawn a coroutine, drive it for a bounded time, and
 * then check what it recorded in locals; run_for returns early once the work is done, so the bound
 * costs time only when something hangs. Numbered events carry their position as text, so a lost,
 * repeated or reordered event shows as a mismatch. An end is dropped in mid-test by moving it into
 * a local of a short scope.
 */
#include "alert_monitor_core/events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace alert_monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// The message is the number in decimal, which text_of reads back.
AlertEvent numbered(int i) { return event::Error{std::to_string(i)}; }

// Other kinds give a fixed text that no number can equal, so an unexpected event fails a
// comparison instead of passing unnoticed.
std::string text_of(const AlertEvent& e) {
  if (const auto* error = std::get_if<event::Error>(&e)) return error->message;
  return "<other>";
}

// Receives until the channel reports closed, collecting the texts.
asio::awaitable<void> drain(AlertEventReceiver& receiver, std::vector<std::string>& out,
                            bool& closed) {
  for (;;) {
    auto event = co_await receiver.receive();
    if (!event) break;
    out.push_back(text_of(*event));
  }
  // Tells a drain that saw the close from one cut off by the time limit of run_for.
  closed = true;
}

// Nothing is received until all 20000 sends are done, so this also shows that the queue accepts
// events without blocking or refusing while nobody takes them.
TEST(AlertChannel, ManySendsWhileTheReceiverIsBusyArriveInOrder) {
  auto [sender, receiver] = make_alert_channel();
  constexpr int kCount = 20000;
  // The receiver is "busy": nobody receives while the sender produces everything.
  std::thread producer([&sender = sender] {
    for (int i = 0; i < kCount; ++i) ASSERT_TRUE(sender.send(numbered(i)));
  });
  // Joined before the sender is moved away, because the thread uses it by reference.
  producer.join();
  { auto gone = std::move(sender); }

  asio::io_context io;
  std::vector<std::string> got;
  bool closed = false;
  asio::co_spawn(io, drain(receiver, got, closed), asio::detached);
  io.run_for(10s);
  // Checked first: without the close, the collected texts could be just a prefix and the later
  // checks would mislead.
  ASSERT_TRUE(closed);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

// Runs both sides at once, so events arrive while the receiver is parked, while it is draining,
// and while it still holds events from an earlier take.
TEST(AlertChannel, ConcurrentSenderAndWaitingReceiverLoseNothing) {
  // Named references rather than a structured binding: clang 14 cannot capture bindings.
  auto channel = make_alert_channel();
  auto& sender = channel.sender;
  auto& receiver = channel.receiver;
  constexpr int kCount = 20000;
  asio::io_context io;
  std::vector<std::string> got;
  bool closed = false;
  std::atomic<bool> wrong_thread = false;
  const auto main_id = std::this_thread::get_id();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // As the main loop takes them: one event waited for, then some of those already queued
        // without waiting.
        for (int round = 0;; ++round) {
          auto event = co_await receiver.receive();
          // The sends happen on the producer's thread, so a resumption run directly by the sender
          // would show up here.
          if (std::this_thread::get_id() != main_id) wrong_thread = true;
          if (!event) break;
          got.push_back(text_of(*event));
          // Takes 0 to 49 extra events depending on the round: none in round 0, up to three in
          // round 3. The changing amount leaves the receiver's taken run partly used at different
          // points when it goes back to receive().
          for (int more = 0; more < round % 50; ++more) {
            if (!receiver.try_handle([&got](AlertEvent&& e) { got.push_back(text_of(e)); })) {
              break;
            }
          }
        }
        closed = true;
      },
      asio::detached);
  // Single sends and batches of every size up to 40, mixed.
  std::thread producer([s = std::move(sender)] {
    std::vector<AlertEvent> batch;
    for (int i = 0; i < kCount;) {
      // Traced from the start: i = 0 is sent alone, i = 1 gives a batch of 2 (events 1 and 2), i =
      // 3 is alone, i = 4 gives a batch of 5 (events 4 to 8), and i = 9 is alone again.
      const int size = i % 3 == 0 ? 1 : 1 + i % 40;
      if (size == 1) {
        s.send(numbered(i++));
      } else {
        // The second condition cuts the last batch short, so exactly kCount events are sent.
        for (int k = 0; k < size && i < kCount; ++k) batch.push_back(numbered(i++));
        ASSERT_TRUE(s.send_all(batch));
        ASSERT_TRUE(batch.empty());
      }
      // Short pauses now and then let the receiver empty the channel and park, so that the wake-up
      // path is used as well as the busy one.
      if (i % 1000 < 40) std::this_thread::sleep_for(100us);
    }
  });
  io.run_for(20s);
  producer.join();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(wrong_thread) << "receive must resume on the receiver's executor";
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], std::to_string(i));
}

TEST(AlertChannel, QueuedEventsAreDeliveredAfterTheSenderIsGoneThenClosed) {
  // Named references rather than a structured binding: clang 14 cannot capture bindings.
  auto channel = make_alert_channel();
  auto& sender = channel.sender;
  auto& receiver = channel.receiver;
  sender.send(event::Connected{});
  sender.send(numbered(7));
  sender.send(event::Disconnected{});
  { auto gone = std::move(sender); }
  // The sender is gone but three events are still queued, and closed means both gone and drained.
  EXPECT_FALSE(receiver.closed_and_empty());

  asio::io_context io;
  // Records which alternative of the variant arrived, since two of the three events carry no text
  // to compare.
  std::vector<std::size_t> kinds;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto event = co_await receiver.receive()) kinds.push_back(event->index());
        closed = true;
        // Closed stays closed.
        EXPECT_FALSE((co_await receiver.receive()).has_value());
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(closed);
  // The expected indexes are computed from the event types, so reordering the variant's
  // alternatives doesn't break the test.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{AlertEvent(event::Connected{}).index(),
                                              numbered(7).index(),
                                              AlertEvent(event::Disconnected{}).index()}));
  EXPECT_TRUE(receiver.closed_and_empty());
}

// wait_ready takes nothing: the event it waited for is still there for try_handle, in order,
// and once the sender is gone and the queue drained it reports the close.
TEST(AlertChannel, WaitReadyLeavesTheEventForTryHandleAndReportsTheClose) {
  auto channel = make_alert_channel();
  auto& sender = channel.sender;
  auto& receiver = channel.receiver;
  asio::io_context io;
  std::vector<std::string> got;
  std::vector<bool> ready;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          const bool r = co_await receiver.wait_ready();
          ready.push_back(r);
          if (!r) co_return;
          // Drains everything at hand before waiting again; wait_ready would otherwise return true
          // at once for what is left.
          while (receiver.try_handle([&got](AlertEvent&& e) { got.push_back(text_of(e)); })) {
          }
        }
      },
      asio::detached);
  std::thread producer([&sender] {
    std::this_thread::sleep_for(20ms);  // the receiver is waiting by then
    sender.send(numbered(1));
    sender.send(numbered(2));
    { auto gone = std::move(sender); }
  });
  io.run_for(5s);
  producer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
  // How many times wait_ready returned true depends on whether both sends landed before the
  // receiver woke, so only the last result, the close, is checked.
  ASSERT_FALSE(ready.empty());
  EXPECT_FALSE(ready.back());
  EXPECT_TRUE(receiver.closed_and_empty());
}

// Events taken from the channel ahead of being handled are still the receiver's: they come
// before anything sent later, keep the channel from reading as closed, and one whose handler
// throws is gone all the same.
TEST(AlertChannel, EventsTakenAheadComeFirstAndAThrowingHandlerLosesOnlyItsOwn) {
  auto channel = make_alert_channel();
  auto& sender = channel.sender;
  auto& receiver = channel.receiver;
  std::vector<std::string> got;
  const auto take = [&got](AlertEvent&& e) { got.push_back(text_of(e)); };
  for (int i = 0; i < 3; ++i) sender.send(numbered(i));
  ASSERT_TRUE(receiver.try_handle(take));  // takes all three, hands out "0"
  // Goes into the shared queue while "1" and "2" are already in the receiver's own run, so it has
  // to come out after them.
  sender.send(numbered(3));
  EXPECT_THROW(receiver.try_handle([](AlertEvent&&) { throw std::runtime_error("handler"); }),
               std::runtime_error);  // "1" is gone
  { auto gone = std::move(sender); }
  // Two events are still due although the sender is gone: "2", already taken from the queue, and
  // "3", still in it.
  EXPECT_FALSE(receiver.closed_and_empty());
  EXPECT_EQ(text_of(*receiver.try_receive()), "2");
  ASSERT_TRUE(receiver.try_handle(take));
  EXPECT_FALSE(receiver.try_handle(take));
  EXPECT_TRUE(receiver.closed_and_empty());
  // "1" is missing because its handler threw, and "2" because try_receive returned it instead of
  // passing it to take.
  EXPECT_EQ(got, (std::vector<std::string>{"0", "3"}));
}

// Single sends and batches, interleaved with partial takes, come out in the order sent; and the
// storage of a batch the receiver has finished with is what a later send_all leaves behind, so
// a steady stream of batches does not allocate for them.
TEST(AlertChannel, BatchesAndSingleSendsKeepTheirOrderAndBatchStorageComesBack) {
  auto channel = make_alert_channel();
  auto& sender = channel.sender;
  auto& receiver = channel.receiver;
  std::vector<std::string> got;
  const auto take = [&got](AlertEvent&& e) { got.push_back(text_of(e)); };
  int next = 0;
  std::vector<AlertEvent> batch;
  // Fills and sends the same vector each time; the check that it comes back empty is what allows
  // the next call to reuse it.
  const auto send_batch = [&](int size) {
    for (int k = 0; k < size; ++k) batch.push_back(numbered(next++));
    ASSERT_TRUE(sender.send_all(batch));
    ASSERT_TRUE(batch.empty());
  };
  for (int k = 0; k < 150; ++k) sender.send(numbered(next++));  // more than one run
  // Finds 150 events queued, so this batch is appended behind them rather than swapped in.
  send_batch(5);
  sender.send(numbered(next++));  // after the batch
  // The first of these calls takes all 156 queued events and the ten together hand out "0" to "9".
  // The other 146 stay with the receiver, and the queue is empty for the next batch, which is
  // therefore swapped in.
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(receiver.try_handle(take));
  send_batch(64);
  sender.send(numbered(next++));
  while (receiver.try_handle(take)) {
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(next));
  for (int i = 0; i < next; ++i) ASSERT_EQ(got[i], std::to_string(i));

  // 64 is also the largest capacity the receiver keeps for reuse (kKeptEvents); larger storage
  // would be freed and not come back.
  batch.reserve(64);
  send_batch(64);
  // The final call, which finds nothing, matters too: that is when the used-up storage is swapped
  // back into the queue.
  while (receiver.try_handle(take)) {
  }
  // The queue is empty, so send_all swaps: the one-event vector goes in and the 64-event storage
  // comes out.
  send_batch(1);
  EXPECT_GE(batch.capacity(), 64u) << "the finished batch's storage comes back to the sender";
  EXPECT_TRUE(receiver.try_handle(take));
  EXPECT_EQ(got.back(), std::to_string(next - 1));
}

// A batch goes to the channel as one hand-over: nothing of it before, all of it, in order, at
// once; a full batch goes by itself as the next event is added, and what is left goes when the
// batch does.
TEST(EventBatch, EventsAddedTogetherAreOneHandOverAndTheBoundSplitsThem) {
  constexpr int kMost = static_cast<int>(EventBatch::kMostEvents);
  struct Case {
    const char* name;
    int added;
    std::uint64_t by_the_bound;  // hand-overs while adding
  };
  // A full batch is not sent on reaching the bound but when one more event arrives. So kMost
  // events give no hand-over while adding, kMost + 1 give one, and 2 * kMost + 1 give two, with a
  // single event still held in the last two cases.
  const Case cases[] = {
      {"a lone event", 1, 0},
      {"several", 5, 0},
      {"a full batch", kMost, 0},
      {"one past the bound", kMost + 1, 1},
      {"two full batches and one", 2 * kMost + 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = make_alert_channel();
    std::vector<std::string> got;
    const auto take_all = [&] {
      while (auto e = channel.receiver.try_receive()) got.push_back(text_of(*e));
    };
    {
      EventBatch batch(channel.sender);
      for (int i = 0; i < c.added; ++i) batch.add(numbered(i));
      EXPECT_EQ(channel.receiver.hand_over_count(), c.by_the_bound);
      take_all();
      // Only the full batches sent by the bound are visible so far; the remainder is still held by
      // the batch.
      EXPECT_EQ(got.size(), c.by_the_bound * EventBatch::kMostEvents);
      batch.hand_over();
      EXPECT_EQ(channel.receiver.hand_over_count(), c.by_the_bound + 1);
      batch.hand_over();  // nothing held: no hand-over
      EXPECT_EQ(channel.receiver.hand_over_count(), c.by_the_bound + 1);
      // One more event, numbered after the others, gives the destructor something to hand over.
      // That accounts for the second extra hand-over and for the size of added + 1 below.
      batch.add(numbered(c.added));
    }  // what is held goes with the batch
    EXPECT_EQ(channel.receiver.hand_over_count(), c.by_the_bound + 2);
    take_all();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.added) + 1);
    for (int i = 0; i <= c.added; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i));
  }
}

// An event filled in its place in the batch is the one handed over; one taken back is not, and
// the events around it keep their order. A receiver waiting is woken once for a batch.
TEST(EventBatch, EventsFilledInPlaceAndTakenBackWakeTheReceiverOnce) {
  auto channel = make_alert_channel();
  asio::io_context io;
  std::vector<std::string> got;
  int wakes = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await channel.receiver.wait_ready()) {
          ++wakes;
          while (auto e = channel.receiver.try_receive()) {
            const auto* row = std::get_if<event::Row>(&*e);
            // Rows are told apart by symbol and the other events by text, so one list shows the
            // order across both kinds.
            got.push_back(row != nullptr ? row->row.symbol : text_of(*e));
          }
        }
      },
      asio::detached);
  // Lets the coroutine reach its wait before anything is sent; otherwise it could find the events
  // without being woken.
  io.run_for(10ms);  // the receiver waits
  {
    EventBatch batch(channel.sender);
    batch.add(numbered(0));
    batch.add_in_place<event::Row>().row.symbol = "KEPT";
    batch.add_in_place<event::Row>().row.symbol = "TAKEN BACK";
    // Removes the row added just above, so its symbol must not turn up among the received ones.
    batch.drop_last();
    batch.add(numbered(1));
    // Gives the receiver a chance to run while three events are held, which shows that filling a
    // batch wakes nobody.
    io.run_for(10ms);
    EXPECT_TRUE(got.empty()) << "held until handed over";
    batch.hand_over();
    io.run_for(100ms);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(got, (std::vector<std::string>{"0", "KEPT", "1"}));
  }
  { AlertEventSender gone = std::move(channel.sender); }
  io.run_for(100ms);
  // The sender's going also ends the wait, but wait_ready then returns false and the loop stops
  // without counting a wake. The hand-over count stays at one too, since closing delivers nothing.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(channel.receiver.hand_over_count(), 1u);
}

TEST(AlertChannel, SenderGoneWakesAWaitingReceiver) {
  auto channel = make_alert_channel();
  asio::io_context io;
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        EXPECT_FALSE((co_await channel.receiver.receive()).has_value());
        closed = true;
      },
      asio::detached);
  // Runs the coroutine up to its wait and returns without blocking, so the drop below meets a
  // parked receiver.
  io.poll();
  EXPECT_FALSE(closed);
  // The thread body is empty: the callable owns the sender and destroys it as the thread ends, so
  // the wake-up comes from another thread.
  std::thread dropper([s = std::move(channel.sender)] {});
  dropper.join();
  io.run_for(5s);
  EXPECT_TRUE(closed);
}

TEST(AlertChannel, SendFailsHarmlesslyOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_alert_channel();
  // Accepted while the receiver lives, then discarded unread together with it.
  EXPECT_TRUE(sender.send(numbered(1)));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(numbered(2)));
  EXPECT_FALSE(sender.send(event::Connected{}));
  std::vector<AlertEvent> batch;
  batch.push_back(numbered(3));
  batch.push_back(numbered(4));
  EXPECT_FALSE(sender.send_all(batch));
  // A refused batch is emptied as well, so a caller that reuses its vector doesn't pile up events
  // nobody will take.
  EXPECT_TRUE(batch.empty());
}

TEST(AlertChannel, CancelledReceiveLosesNoEvent) {
  // Named references rather than a structured binding: clang 14 cannot capture bindings.
  auto channel = make_alert_channel();
  auto& sender = channel.sender;
  auto& receiver = channel.receiver;
  asio::io_context io;
  std::vector<std::string> got;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, 5ms);
        // The || operator cancels whichever side loses, so the timer's win takes the parked
        // receive out of the channel's waiters. Index 1 is the right-hand operand, the timer.
        auto first = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(first.index(), 1u) << "nothing was sent, so the timer wins";
        // Sent with no wait parked: if the cancelled one were still listed, this send would be
        // spent on waking it.
        sender.send(numbered(1));
        sender.send(numbered(2));
        while (got.size() < 2) {
          auto event = co_await receiver.receive();
          if (!event) break;
          got.push_back(text_of(*event));
        }
        done = true;
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(done);
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
}

TEST(ShutdownSignal, StartsFalseAndRequestSetsTrue) {
  auto [sender, receiver] = make_shutdown_signal();
  EXPECT_FALSE(receiver.current());
  EXPECT_TRUE(sender.request_shutdown());
  EXPECT_TRUE(receiver.current());
  ShutdownSender copy = sender;
  // Asking again after shutdown was requested still succeeds: the result says whether a receiver
  // exists, not whether the value changed.
  EXPECT_TRUE(copy.request_shutdown());
  EXPECT_TRUE(receiver.current());
}

TEST(ShutdownSignal, RequestAfterTheConsumerEndedDoesNotFail) {
  auto signal = make_shutdown_signal();
  { auto consumer_end = std::move(signal.receiver); }
  EXPECT_FALSE(signal.sender.request_shutdown());
  // A copy shares the signal's state, so it reports the missing receiver just as the first sender
  // does.
  ShutdownSender copy = signal.sender;
  EXPECT_FALSE(copy.request_shutdown());
}

TEST(ShutdownSignal, ChangedWakesAWaiterOnAnotherExecutor) {
  auto [sender, receiver] = make_shutdown_signal();
  asio::io_context consumer_io;
  std::atomic<bool> woke = false;
  std::atomic<bool> saw_true = false;
  std::atomic<bool> on_own_thread = false;
  std::atomic<bool> waiting = false;
  asio::co_spawn(
      consumer_io,
      [&, r = std::move(receiver)]() mutable -> asio::awaitable<void> {
        // Set just before the wait starts, not once it is parked, which is why the test sleeps a
        // little longer after seeing it.
        waiting = true;
        co_await r.changed();
        // The request is made on the test's thread, but the coroutine must continue on the thread
        // that runs its own context.
        on_own_thread = consumer_io.get_executor().running_in_this_thread();
        saw_true = r.current();
        woke = true;
      },
      asio::detached);
  std::thread consumer_thread([&] { consumer_io.run_for(10s); });
  // Polls for at most about a second (500 times 2 ms), so a consumer that fails to start can't
  // hang the test.
  for (int i = 0; i < 500 && !waiting; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  EXPECT_TRUE(sender.request_shutdown());
  consumer_thread.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(saw_true);
  EXPECT_TRUE(on_own_thread);
}

TEST(ShutdownSignal, ChangedSeesARequestMadeBeforeTheWait) {
  // Named references rather than a structured binding: clang 14 cannot capture bindings.
  auto signal = make_shutdown_signal();
  auto& sender = signal.sender;
  auto& receiver = signal.receiver;
  // Raises the version before anyone waits. The receiver hasn't seen that version yet, so
  // changed() completes without parking.
  sender.request_shutdown();
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await receiver.changed();
        woke = true;
      },
      asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(woke);
}

TEST(ShutdownSignal, ChangedCompletesWhenEverySenderIsGone) {
  auto signal = make_shutdown_signal();
  // Brings the sender count to two, so that dropping one end and dropping the last one can be
  // checked separately.
  ShutdownSender copy = signal.sender;
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await signal.receiver.changed();
        woke = true;
      },
      asio::detached);
  io.poll();
  { auto gone = std::move(signal.sender); }
  io.poll();
  EXPECT_FALSE(woke) << "one sender is still there";
  { auto gone = std::move(copy); }
  io.run_for(5s);
  EXPECT_TRUE(woke);
  // changed() returned because the senders ran out, not because of a request, so the value is
  // still false.
  EXPECT_FALSE(signal.receiver.current());
}

TEST(ShutdownSignal, ChangedCanBeRacedAndWaitedForAgain) {
  // Named references rather than a structured binding: clang 14 cannot capture bindings.
  auto signal = make_shutdown_signal();
  auto& sender = signal.sender;
  auto& receiver = signal.receiver;
  asio::io_context io;
  int timer_wins = 0;
  bool woke_after_request = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Each round parks a wait and has the timer cancel it, which must neither use up a later
        // change nor block the next wait.
        for (int i = 0; i < 3; ++i) {
          asio::steady_timer pause(io, 2ms);
          auto r = co_await (receiver.changed() || pause.async_wait(asio::use_awaitable));
          if (r.index() == 1) ++timer_wins;
        }
        sender.request_shutdown();
        // Turns a missed request into a failed check after five seconds instead of an endless
        // wait.
        asio::steady_timer limit(io, 5s);
        auto r = co_await (receiver.changed() || limit.async_wait(asio::use_awaitable));
        woke_after_request = r.index() == 0 && receiver.current();
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_EQ(timer_wins, 3);
  EXPECT_TRUE(woke_after_request);
}

// Runs `wait` on a fresh coroutine and reports whether it completed within `limit` of io time.
bool completes_within(asio::io_context& io, ShutdownReceiver& receiver,
                      std::chrono::milliseconds limit) {
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, limit);
        auto r = co_await (receiver.requested() || timer.async_wait(asio::use_awaitable));
        woke = r.index() == 0;
      },
      asio::detached);
  // An io_context that ran out of work stays stopped until restarted, and this helper is called
  // several times on the same one.
  io.restart();
  // Runs beyond the limit so that the timer can fire and the race can finish: the coroutine refers
  // to this function's locals and has to end before they do.
  io.run_for(limit + 5s);
  return woke;
}

TEST(ShutdownSignal, RequestedCompletesOnARequestOnly) {
  auto signal = make_shutdown_signal();
  asio::io_context io;
  EXPECT_FALSE(completes_within(io, signal.receiver, 20ms)) << "nothing requested yet";
  signal.sender.request_shutdown();
  EXPECT_TRUE(completes_within(io, signal.receiver, 5s)) << "after the request";
  // Waiting does not use the request up, unlike changed(), which returns once per change it has
  // seen.
  EXPECT_TRUE(completes_within(io, signal.receiver, 5s)) << "and at once for every later wait";
}

// Dropping the last sender does wake the coroutine inside requested(), but it finds the value
// still false and goes on waiting. The 200 ms timer must therefore win, which also shows that this
// second kind of wait can be cancelled.
TEST(ShutdownSignal, RequestedIgnoresEverySenderGoing) {
  auto signal = make_shutdown_signal();
  ShutdownSender copy = signal.sender;
  asio::io_context io;
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(io, 200ms);
        auto r = co_await (signal.receiver.requested() || limit.async_wait(asio::use_awaitable));
        woke = r.index() == 0;
      },
      asio::detached);
  // Parks the wait while both senders exist, so their going is met by a waiting coroutine and not
  // by a fresh call.
  io.poll();
  { auto gone = std::move(signal.sender); }
  { auto gone = std::move(copy); }
  io.run_for(5s);
  EXPECT_FALSE(woke) << "no sender is left, but nothing was requested";
  EXPECT_FALSE(signal.receiver.current());
}

TEST(ShutdownSignal, RequestedWakesAWaiterOnAnotherThreadAndIsCancellable) {
  auto signal = make_shutdown_signal();
  auto& sender = signal.sender;
  auto& receiver = signal.receiver;
  asio::io_context consumer_io;
  std::atomic<int> timer_wins = 0;
  std::atomic<bool> woke = false;
  std::atomic<bool> on_own_thread = false;
  asio::co_spawn(
      consumer_io,
      [&]() -> asio::awaitable<void> {
        // Cancelled waits leave nothing behind that a later request could trip over.
        for (int i = 0; i < 3; ++i) {
          asio::steady_timer pause(consumer_io, 2ms);
          auto r = co_await (receiver.requested() || pause.async_wait(asio::use_awaitable));
          if (r.index() == 1) ++timer_wins;
        }
        // The wait the request is meant to end, started after three cancelled ones on the same
        // receiver.
        co_await receiver.requested();
        on_own_thread = consumer_io.get_executor().running_in_this_thread();
        woke = true;
      },
      asio::detached);
  std::thread consumer_thread([&] { consumer_io.run_for(10s); });
  // The third timer win means the coroutine is about to start its last wait; the sleep that
  // follows gives it time to park.
  for (int i = 0; i < 500 && timer_wins < 3; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  EXPECT_TRUE(sender.request_shutdown());
  // The consumer's run_for returns once the coroutine has finished, so after the join the results
  // are final.
  consumer_thread.join();
  EXPECT_EQ(timer_wins, 3);
  EXPECT_TRUE(woke);
  EXPECT_TRUE(on_own_thread);
}

}  // namespace
}  // namespace alert_monitor
