/*
 * Checks how a stored completion handler behaves: while parked it keeps its context running, it
 * completes on that context, and it can be cancelled where its handler supports that. Two tests
 * suspend a coroutine through a shared helper; its handler is taken out under a mutex by either
 * complete() or the cancellation callback, so whichever comes first finishes the wait. The last
 * test drives a waiter directly with a plain handler.
 */
#include "halvenor_common/async_waiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace halvenor {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Parks the awaiting coroutine's handler in `parked`; with `cancellable`, cancelling the wait takes
// it back out and completes it with operation_aborted.
struct Parking {
  std::mutex mutex;
  std::optional<AsyncWaiter<error_code, std::string>> parked;
  int cancellable_waits = 0;

  // One wait can be parked at a time, since a second would replace the first in `parked`.
  asio::awaitable<std::string> wait(bool cancellable) {
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(error_code, std::string)>(
        [this, cancellable](auto handler) {
          AsyncWaiter<error_code, std::string> waiter(std::move(handler));
          std::lock_guard lock(mutex);
          if (cancellable) {
            const bool installed = waiter.on_cancellation([this](asio::cancellation_type) {
              AsyncWaiter<error_code, std::string> taken;
              {
                std::lock_guard guard(mutex);
                // A moved-from optional still counts as engaged, hence the reset. If complete()
                // was here first, `taken` stays empty and completing it does nothing.
                if (parked) taken = std::move(*parked);
                parked.reset();
              }
              taken.complete(asio::error::operation_aborted, "");
            });
            if (installed) ++cancellable_waits;
          }
          // The cancellation callback finds the handler through `parked` and not through the local
          // `waiter`, so moving it after the callback is installed is fine.
          parked = std::move(waiter);
        },
        asio::use_awaitable);
    co_return co_await std::move(op);
  }

  bool waiting() {
    std::lock_guard lock(mutex);
    return parked.has_value() && static_cast<bool>(*parked);
  }

  // A default error_code means success, so wait() returns the text. With operation_aborted the
  // co_await throws boost::system::system_error instead.
  void complete(std::string text) {
    AsyncWaiter<error_code, std::string> taken;
    {
      std::lock_guard lock(mutex);
      if (parked) taken = std::move(*parked);
      parked.reset();
    }
    taken.complete({}, std::move(text));
  }
};

TEST(AsyncWaiter, KeepsItsContextRunningAndCompletesOnItsOwnThread) {
  Parking parking;
  asio::io_context io;
  std::string got;
  std::atomic<bool> on_own_thread = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got = co_await parking.wait(false);
        on_own_thread = io.get_executor().running_in_this_thread();
      },
      asio::detached);
  // run() with nothing but the parked wait: it returns only once the wait has completed.
  std::atomic<bool> returned = false;
  std::thread runner([&] {
    io.run();
    returned = true;
  });
  // Polls for up to about a second (500 times 2 ms) until the runner thread has parked the wait.
  for (int i = 0; i < 500 && !parking.waiting(); ++i) std::this_thread::sleep_for(2ms);
  // Leaves run() time to return, which it would do if the parked handler did not count as
  // outstanding work.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned) << "the parked wait keeps the context's work";
  EXPECT_EQ(parking.cancellable_waits, 0);
  // Called from the test's thread, while the coroutine must still resume on the runner's;
  // on_own_thread records that.
  parking.complete("done");
  runner.join();
  EXPECT_EQ(got, "done");
  EXPECT_TRUE(on_own_thread);
}

TEST(AsyncWaiter, ACancelledWaitCompletesWithOperationAbortedAndLaterWaitsStillWork) {
  Parking parking;
  asio::io_context io;
  int timer_wins = 0;
  std::string got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          asio::steady_timer timer(io, 2ms);
          // Nothing completes the parked wait, so the 2 ms timer wins with index 1. The operator
          // then cancels the loser and waits for it to finish, so `parked` is empty again before
          // the next round.
          auto r = co_await (parking.wait(true) || timer.async_wait(asio::use_awaitable));
          if (r.index() == 1) ++timer_wins;
        }
        got = co_await parking.wait(true);
      },
      asio::detached);
  // Three rounds of about 2 ms fit easily; the run then times out with the fourth wait still
  // parked.
  io.run_for(200ms);
  EXPECT_EQ(timer_wins, 3);
  // The raced waits could be cancelled; the last one, in a detached coroutine, cannot.
  EXPECT_EQ(parking.cancellable_waits, 3);
  ASSERT_TRUE(parking.waiting());
  parking.complete("after cancellations");
  io.restart();
  io.run_for(5s);
  EXPECT_EQ(got, "after cancellations");
}

TEST(AsyncWaiter, AHandlerWithoutACancellationSlotIsNotCancellable) {
  asio::io_context io;
  std::optional<int> got;
  // bind_executor supplies an executor but no cancellation slot, so on_cancellation() reports
  // false.
  AsyncWaiter<int> waiter(asio::bind_executor(io, [&got](int v) { got = v; }));
  EXPECT_TRUE(waiter);
  EXPECT_FALSE(waiter.on_cancellation([](asio::cancellation_type) {}));
  waiter.complete(7);
  EXPECT_FALSE(waiter);
  EXPECT_FALSE(got) << "never inside complete()";
  io.run_for(5s);
  EXPECT_EQ(got, 7);
  waiter.complete(8);  // an empty waiter: nothing happens
  // The last run ended for lack of work and left the context stopped. Without a restart run_for()
  // would return at once, and the check below would prove nothing.
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(got, 7);
}

}  // namespace
}  // namespace halvenor
