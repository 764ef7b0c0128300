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
#include <optional>
#include <string>
#include <thread>
#include <tl/expected.hpp>
#include <vector>

#include "alert_monitor_core/events.hpp"
#include "alert_monitor_core/error.hpp"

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

  // Runs the task that `make_task` makes on the workers and waits for its result on the calling
  // thread. Every way the task can end delivers one: its own result, or an error with the text
  // of the exception that ended it or kept it from starting. Not for the workers' own threads.
  template <class T, class MakeTask>
  Result<T> block_on(MakeTask make_task) {
    try {
      auto done = std::make_shared<std::promise<Result<T>>>();
      auto result = done->get_future();
      boost::asio::co_spawn(*workers_, result_of<T>(std::move(make_task)),
                            [done](std::exception_ptr failure, std::optional<Result<T>> value) {
                              if (value && !failure) {
                                done->set_value(std::move(*value));
                              } else {
                                done->set_value(tl::unexpected(task_failure(failure)));
                              }
                            });
      return result.get();
    } catch (const std::future_error&) {
      // The completion was dropped unrun: the workers were stopped under the task.
      return tl::unexpected(Error("the task was stopped before it finished"));
    } catch (const std::exception& e) {
      return tl::unexpected(Error(e.what()));
    }
  }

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

  // The task's result in a form the completion of a task can carry even when the task fails.
  template <class T, class MakeTask>
  static boost::asio::awaitable<std::optional<Result<T>>> result_of(MakeTask make_task) {
    auto task = make_task();
    co_return co_await std::move(task);
  }
  // The error for a task that ended by an exception (or by nothing at all).
  static Error task_failure(const std::exception_ptr& failure);

  boost::asio::io_context root_{1};
  std::unique_ptr<boost::asio::io_context> workers_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  struct Workers;
  std::shared_ptr<Workers> threads_;
  std::unique_ptr<InterruptTask> interrupt_;
};

// Releases the runtime (its tasks stop and let go of what they hold) within `limit`. The
// program's own work is done by then: a release still held up past the limit by a peer that
// does not answer (a resolver, a broker) is cut short by ending the process at once with
// `exit_status`, the standard streams flushed. Log lines are written out one by one, so none is
// lost.
void release_within(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit,
                    int exit_status);

}  // namespace alert_monitor
