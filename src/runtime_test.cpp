#include "alert_monitor_tui/runtime.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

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

asio::awaitable<void> fail() {
  co_await pause_then(0, 1ms);
  throw std::runtime_error("task failed");
}

TEST(Runtime, TaskHandleReportsTheEndOfATaskWhateverItsOutcome) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  TaskHandle slow = (*runtime)->spawn(pause_then(1, 200ms));
  TaskHandle failing = (*runtime)->spawn(fail());
  EXPECT_FALSE(slow.wait_for(1ms));
  EXPECT_TRUE(slow.wait_for(10s));
  EXPECT_TRUE(failing.wait_for(10s));
  EXPECT_TRUE(TaskHandle{}.wait_for(0ms));
}

TEST(Runtime, RootIsRunByTheCallingThread) {
  auto runtime = Runtime::build(1);
  ASSERT_TRUE(runtime.has_value());
  std::thread::id ran_on;
  asio::post((*runtime)->root(), [&] { ran_on = std::this_thread::get_id(); });
  (*runtime)->root().run();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(InterruptTask, FirstInterruptRequestsShutdownAndLaterOnesAreAbsorbed) {
  std::ostringstream lines;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
  sink->set_pattern("%n %l %v");
  log::add_sink(sink);
  log::set_level(spdlog::level::info);

  auto [sender, receiver] = make_shutdown_signal();
  {
    auto runtime = Runtime::build(2);
    ASSERT_TRUE(runtime.has_value());
    (*runtime)->start_interrupt_task(sender);
    ASSERT_EQ(std::raise(SIGINT), 0);
    for (int i = 0; i < 500 && !receiver.current(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(receiver.current());
    // Still registered: a second interrupt does nothing (the process survives it).
    ASSERT_EQ(std::raise(SIGINT), 0);
    std::this_thread::sleep_for(50ms);
  }
  log::remove_sink(sink);
  log::set_level(spdlog::level::off);
  EXPECT_EQ(lines.str(), "alert_monitor_tui info Shutdown signal received\n");
}

TEST(InterruptTask, InterruptAfterTheConsumerEndedIsHarmless) {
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
