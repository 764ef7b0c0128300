#include "alert_monitor_tui/runtime.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "alert_monitor_core/log.hpp"

namespace alert_monitor {

namespace asio = boost::asio;

Error Runtime::task_failure(const std::exception_ptr& failure) {
  if (!failure) return Error("the task ended without a result");
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("the task failed");
  }
}

bool TaskHandle::wait_for(std::chrono::milliseconds limit) const {
  if (!done_.valid()) return true;
  return done_.wait_for(limit) == std::future_status::ready;
}

InterruptTask::InterruptTask(asio::io_context& io, ShutdownSender shutdown)
    : signals_(std::make_unique<asio::signal_set>(io)) {
  auto logger = log::get("alert_monitor_tui");
  boost::system::error_code ec;
  signals_->add(SIGINT, ec);
  if (ec) {
    logger->error("Failed to listen for Ctrl+C: {} (os error {})", ec.message(), ec.value());
    return;
  }
  signals_->async_wait(
      [logger, shutdown = std::move(shutdown)](const boost::system::error_code& error, int) {
        if (error) return;  // the runtime is shutting down
        logger->info("Shutdown signal received");
        shutdown.request_shutdown();  // nobody left to tell is fine
      });
}

InterruptTask::~InterruptTask() = default;

struct Runtime::Workers {
  std::mutex mutex;
  std::condition_variable ended;
  unsigned running = 0;
  std::vector<std::thread> threads;
};

tl::expected<std::unique_ptr<Runtime>, std::string> Runtime::build(unsigned workers) {
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    return std::unique_ptr<Runtime>(new Runtime(workers));
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

Runtime::Runtime(unsigned workers)
    // The hint of one thread keeps what a worker posts (the next step of the consumer that is
    // running on it) on that worker's own queue, instead of waking an idle worker out of its
    // poll for it: the consumer's steps follow one another on one strand anyway. The other
    // workers still take what the poll delivers.
    : workers_(std::make_unique<asio::io_context>(1)),
      work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          workers_->get_executor())),
      threads_(std::make_shared<Workers>()) {
  try {
    for (unsigned i = 0; i < workers; ++i) {
      {
        std::lock_guard lock(threads_->mutex);
        ++threads_->running;
      }
      threads_->threads.emplace_back([io = workers_.get(), state = threads_] {
        for (;;) {
          try {
            io->run();
            break;
          } catch (const std::exception& e) {
            log::get("alert_monitor_tui")->error("A task failed: {}", e.what());
          } catch (...) {
            log::get("alert_monitor_tui")->error("A task failed");
          }
        }
        std::lock_guard lock(state->mutex);
        --state->running;
        state->ended.notify_all();
      });
    }
  } catch (...) {
    {
      std::lock_guard lock(threads_->mutex);
      --threads_->running;  // the thread that could not be started
    }
    stop_workers(std::chrono::seconds(2));
    throw;
  }
}

Runtime::~Runtime() {
  interrupt_.reset();
  stop_workers(std::chrono::seconds(2));
}

void Runtime::stop_workers(std::chrono::milliseconds limit) noexcept {
  work_.reset();
  workers_->stop();
  bool all_ended = false;
  {
    std::unique_lock lock(threads_->mutex);
    all_ended = threads_->ended.wait_for(lock, limit, [this] { return threads_->running == 0; });
  }
  for (auto& t : threads_->threads) {
    if (!t.joinable()) continue;
    if (all_ended) {
      t.join();
    } else {
      t.detach();
    }
  }
  threads_->threads.clear();
  // A worker stuck in a blocking call still uses its context: leave both to the process's end.
  if (!all_ended) (void)workers_.release();
}

void Runtime::start_interrupt_task(ShutdownSender shutdown) {
  interrupt_ = std::make_unique<InterruptTask>(*workers_, std::move(shutdown));
}

void release_within(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds limit,
                    int exit_status) {
  if (!runtime) return;
  auto released = std::make_shared<std::promise<void>>();
  auto done = released->get_future();
  std::thread releasing;
  try {
    releasing = std::thread([runtime = std::move(runtime), released]() mutable {
      runtime.reset();
      released->set_value();
    });
  } catch (const std::system_error&) {
    return;  // released on the way out of the failed start, without a bound
  }
  if (done.wait_for(limit) == std::future_status::ready) {
    releasing.join();
    return;
  }
  std::fflush(nullptr);
  std::_Exit(exit_status);
}

}  // namespace alert_monitor
