/*
 * Tests of the coroutine lock on an io_context run by one thread, where timer delays fix the order
 * in which tasks ask for the lock. The tasks record events or set flags that are compared after
 * the run. The five-second limit is only a bound: the run ends early when no work is left, and a
 * stuck task shows up as a missing event.
 */
#include "halvenor_common/async_rwlock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace halvenor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends only the calling coroutine; a thread sleep here would hold up all the other tasks on
// the context.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t{co_await asio::this_coro::executor, d};
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncRwLockTest, ReadersShareAndWriterWaitsForThem) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> events;
  // A coroutine lambda reaches its captures through the closure object, so the closure is a named
  // local that outlives the run. `name` is passed by value and lives in the coroutine's own frame.
  auto reader = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await lock.lock_shared();
    events.push_back(name + " in");
    co_await pause(20ms);
    events.push_back(name + " out");
  };
  auto writer = [&]() -> asio::awaitable<void> {
    // By 5 ms both readers are in, so the writer has to queue until the second one leaves at about
    // 20 ms.
    co_await pause(5ms);
    auto guard = co_await lock.lock();
    events.push_back("writer in");
    EXPECT_EQ(lock.readers(), 0u);
    events.push_back("writer out");
  };
  asio::co_spawn(io, reader("r1"), asio::detached);
  asio::co_spawn(io, reader("r2"), asio::detached);
  asio::co_spawn(io, writer(), asio::detached);
  io.run_for(5s);
  const std::vector<std::string> expected = {"r1 in",  "r2 in",     "r1 out",
                                             "r2 out", "writer in", "writer out"};
  EXPECT_EQ(events, expected);
}

TEST(AsyncRwLockTest, WaitingWriterKeepsLaterReadersOut) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> events;
  auto first = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.lock_shared();
    co_await pause(20ms);
    events.push_back("first reader done");
  };
  auto writer = [&]() -> asio::awaitable<void> {
    co_await pause(5ms);
    auto guard = co_await lock.lock();
    events.push_back("writer");
    co_await pause(10ms);
  };
  auto late = [&]() -> asio::awaitable<void> {
    // At 10 ms the first reader still holds the lock and the writer has been queued since 5 ms. A
    // shared hold would fit beside the first reader, but the queue order puts this one after the
    // writer, at about 30 ms.
    co_await pause(10ms);
    auto guard = co_await lock.lock_shared();
    events.push_back("late reader");
  };
  asio::co_spawn(io, first(), asio::detached);
  asio::co_spawn(io, writer(), asio::detached);
  asio::co_spawn(io, late(), asio::detached);
  io.run_for(5s);
  const std::vector<std::string> expected = {"first reader done", "writer", "late reader"};
  EXPECT_EQ(events, expected);
  // The guards were destroyed with their coroutines, so both states must be back to free.
  EXPECT_FALSE(lock.writer_holds());
  EXPECT_EQ(lock.readers(), 0u);
}

TEST(AsyncRwLockTest, WaitingSuspendsTheTaskNotTheThread) {
  asio::io_context io;  // one thread: a blocked thread would stall everything
  AsyncRwLock lock;
  bool other_work_ran = false;
  bool writer_got_it = false;
  // Spawned first, so it takes the lock before `waiter` asks. `other` sets its flag at 5 ms, well
  // inside the 30 ms hold, provided that the queued waiter does not block the thread.
  auto holder = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.lock();
    co_await pause(30ms);
    EXPECT_TRUE(other_work_ran);
  };
  auto waiter = [&]() -> asio::awaitable<void> {
    auto guard = co_await lock.lock();
    writer_got_it = true;
  };
  auto other = [&]() -> asio::awaitable<void> {
    co_await pause(5ms);
    other_work_ran = true;
  };
  asio::co_spawn(io, holder(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, other(), asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(writer_got_it);
}

}  // namespace
}  // namespace halvenor
