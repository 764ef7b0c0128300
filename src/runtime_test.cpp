/*
 * Runs the runtime with real worker threads and checks how tasks report their end, how block_on
 * turns values, errors and exceptions into a Result, how a bounded release behaves, and what
 * SIGINT does. The coroutines at the top end in different ways after a timer pause, so the outcome
 * comes from a resumed step and not from the first one. Short sleeps provoke a state, while the
 * long limits only stop a hang.
 */
#include "alert_monitor_tui/runtime.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <functional>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "alert_monitor_core/log.hpp"

namespace alert_monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> pause_then(int value, std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<Result<int>> pause_then_result(int value) {
  co_return co_await pause_then(value, 1ms);
}

asio::awaitable<void> fail() {
  co_await pause_then(0, 1ms);
  throw std::runtime_error("task failed");
}

TEST(Runtime, TaskHandleReportsTheEndOfATaskWhateverItsOutcome) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  TaskHandle slow = (*runtime)->spawn(pause_then(1, 200ms));
  TaskHandle failing = (*runtime)->spawn(fail());
  // The 200 ms pause outlasts this 1 ms wait, so the handle is seen unfinished; the 10 s waits
  // below return as soon as the task ends.
  EXPECT_FALSE(slow.wait_for(1ms));
  EXPECT_TRUE(slow.wait_for(10s));
  EXPECT_TRUE(failing.wait_for(10s));
  // An empty handle has no valid future, which wait_for counts as already ended.
  EXPECT_TRUE(TaskHandle{}.wait_for(0ms));
}

TEST(Runtime, RootIsRunByTheCallingThread) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  std::thread::id ran_on;
  // post only queues the handler; it runs inside run() below, on this thread, so the captured
  // reference is still alive.
  asio::post((*runtime)->root(), [&] { ran_on = std::this_thread::get_id(); });
  (*runtime)->root().run();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

asio::awaitable<Result<int>> throw_after_a_pause() {
  co_await pause_then(0, 5ms);
  throw std::system_error(EMFILE, std::generic_category(), "eventfd");
}

asio::awaitable<Result<int>> fail_with(std::string text) {
  co_await pause_then(0, 1ms);
  co_return tl::unexpected(Error(std::move(text)).context("Failed to create RabbitMQ pool"));
}

// block_on on a thread of its own, so that a wait that never ends fails the test instead of
// hanging it.
Result<int> block_on_bounded(Runtime& runtime, std::function<asio::awaitable<Result<int>>()> make) {
  auto done = std::make_shared<std::promise<Result<int>>>();
  auto result = done->get_future();
  // The thread owns copies of make and done but only refers to the runtime, which must therefore
  // outlive the call.
  std::thread([&runtime, make, done] { done->set_value(runtime.block_on<int>(make)); }).detach();
  if (result.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "block_on never returned";
    // Returning here would let the caller destroy the runtime while the detached thread is still
    // inside block_on.
    std::abort();
  }
  return result.get();
}

TEST(Runtime, BlockOnDeliversAResultHoweverTheTaskEnds) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result<int>>()> make;
    std::vector<std::string> chain;  // empty: the value 7
  };
  const std::vector<Case> cases{
      {"value", [] { return pause_then_result(7); }, {}},
      {"error",
       [] { return fail_with("Failed to connect: refused"); },
       {"Failed to create RabbitMQ pool", "Failed to connect: refused"}},
      {"exception in the task",
       [] { return throw_after_a_pause(); },
       {"eventfd: Too many open files"}},
      {"exception before the task exists",
       []() -> asio::awaitable<Result<int>> {
         // With no co_return in its body this lambda is a plain function, so the exception leaves
         // the call to make itself, before there is an awaitable to run.
         throw std::system_error(EAGAIN, std::generic_category(), "thread");
       },
       {"thread: Resource temporarily unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one runtime, so a task that fails must leave the workers fit for the next
    // case.
    const Result<int> result = block_on_bounded(**runtime, c.make);
    if (c.chain.empty()) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, 7);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().chain(), c.chain);
    }
  }
}

// How start-up reports a consumer that could not be made.
TEST(Runtime, FailedConsumerCreationReadsAsAFatalErrorWithItsCause) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  const auto result = block_on_bounded(**runtime, [] { return throw_after_a_pause(); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(
      format_fatal(result.error().context("Failed to create alert consumer")),
      "Error: Failed to create alert consumer\n\nCaused by:\n    eventfd: Too many open files\n");
}

// Held by a task that never ends; letting it go takes long, as a release that waits on a peer
// (a resolver that does not answer) would.
struct SlowToRelease {
  // Ten seconds exceeds both the 300 ms release limit and the 5 s the test allows, so a release
  // that waited for it would show.
  ~SlowToRelease() { std::this_thread::sleep_for(10s); }
};

// The coroutine frame owns held and is still unfinished at release, so destroying the io_context
// destroys the frame and runs the slow destructor on the releasing thread.
asio::awaitable<void> hold_forever(std::shared_ptr<SlowToRelease> held) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await timer.async_wait(asio::use_awaitable);
  held.reset();
}

TEST(RuntimeRelease, AQuickReleaseReturns) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  (*runtime)->spawn(pause_then(1, std::chrono::hours(24)));
  const auto start = std::chrono::steady_clock::now();
  release_within(std::move(*runtime), 5s, 3);  // the status 3 would end this test program
  // Stopping the workers may take up to 2 s, so this also fails if one of them did not end
  // promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(RuntimeRelease, AReleaseHeldUpIsCutShortWithTheGivenStatus) {
  // This style starts the test program afresh for the child, instead of going on from a fork of a
  // process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        auto runtime = Runtime::build(1);
        if (!runtime) std::_Exit(2);
        (*runtime)->spawn(hold_forever(std::make_shared<SlowToRelease>()));
        release_within(std::move(*runtime), 300ms, 0);
        std::_Exit(7);  // not reached: the release takes ten seconds
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(InterruptTask, FirstInterruptRequestsShutdownAndLaterOnesAreAbsorbed) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  // Logger name, level and text only: without a time the whole output can be compared exactly.
  sink->set_pattern("%n %l %v");
  log::add_sink(sink);
  log::set_level(spdlog::level::info);

  auto [sender, receiver] = make_shutdown_signal();
  {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime.has_value());
    (*runtime)->start_interrupt_task(sender);
    // The signal is registered before start_interrupt_task returns, so raising it at once does not
    // kill the process.
    ASSERT_EQ(std::raise(SIGINT), 0);
    for (int i = 0; i < 500 && !receiver.current(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(receiver.current());
    // Still registered: a second interrupt does nothing (the process survives it).
    ASSERT_EQ(std::raise(SIGINT), 0);
    // Leaves a worker time to log a second line, if it were going to, before the runtime is
    // destroyed.
    std::this_thread::sleep_for(50ms);
  }
  log::remove_sink(sink);
  log::set_level(spdlog::level::off);
  EXPECT_EQ(lines.str(), "alert_monitor_tui info Shutdown signal received\n");
}

TEST(InterruptTask, InterruptAfterTheConsumerEndedIsHarmless) {
  // The receiver is destroyed first, so the handler's request has no one to reach.
  auto signal = make_shutdown_signal();
  { auto consumer_end = std::move(signal.receiver); }
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  (*runtime)->start_interrupt_task(signal.sender);
  ASSERT_EQ(std::raise(SIGINT), 0);
  std::this_thread::sleep_for(50ms);
  SUCCEED();
}

}  // namespace
}  // namespace alert_monitor
