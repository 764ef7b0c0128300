// The asynchronous runtime: a single-threaded context driven by the main thread for the root
// task (start-up and the main loop, the only code that touches the terminal), and a pool of
// worker threads for the consumer task and the interrupt-signal task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "alert_monitor_core/consumer.hpp"

namespace alert_monitor {

// The end of a task started on the workers; copies share it.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_future<void> done) : done_(std::move(done)) {}
  // True once the task has ended (returned, returned an error or failed), waiting at most
  // `limit`. The task's result is not kept.
  bool wait_for(std::chrono::milliseconds limit) const;

 private:
  std::shared_future<void> done_;
};

// Turns the first SIGINT into a shutdown request, logging "Shutdown signal received" (target
// alert_monitor_tui). The signal registration lives as long as this object, so later
// interrupts are absorbed; destroy it before its context.
class InterruptTask {
 public:
  InterruptTask(boost::asio::io_context& io, ShutdownSender shutdown);
  InterruptTask(const InterruptTask&) = delete;
  InterruptTask& operator=(const InterruptTask&) = delete;
  ~InterruptTask();

 private:
  std::unique_ptr<boost::asio::signal_set> signals_;
};

class Runtime {
 public:
  // Worker threads: `workers`, or one per processor core when 0. The error is the reason the
  // threads could not be started.
  static tl::expected<std::unique_ptr<Runtime>, std::string> build(unsigned workers = 0);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the workers and joins them; a worker that does not end within a short time is left
  // behind (the process is ending anyway).
  ~Runtime();

  boost::asio::io_context& root() noexcept { return root_; }
  boost::asio::io_context& workers() noexcept { return *workers_; }

  void start_interrupt_task(ShutdownSender shutdown);

  // Starts `task` on its own strand of the workers (so it may use awaitable operators).
  template <class T>
  TaskHandle spawn(boost::asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<void>>();
    TaskHandle handle{done->get_future().share()};
    boost::asio::co_spawn(boost::asio::make_strand(*workers_), std::move(task),
                          [done](std::exception_ptr, auto&&...) { done->set_value(); });
    return handle;
  }

 private:
  explicit Runtime(unsigned workers);
  void stop_workers(std::chrono::milliseconds limit) noexcept;

  boost::asio::io_context root_{1};
  std::unique_ptr<boost::asio::io_context> workers_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  struct Workers;
  std::shared_ptr<Workers> threads_;
  std::unique_ptr<InterruptTask> interrupt_;
};

}  // namespace alert_monitor
