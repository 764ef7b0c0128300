// An io_context run by threads of the test's own, and a bounded wait for work done on it.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace am_testing {

// Runs `io` on `count` threads until destroyed; then stops it and joins them.
class IoThreads {
 public:
  IoThreads(boost::asio::io_context& io, int count) : io_(io), work_(io.get_executor()) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs `aw` on `io` (run by other threads) and returns its result; a run that takes longer than
// `limit` fails the test and ends the process, since nothing could stop it safely.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw, std::chrono::seconds limit) {
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish in time";
    std::abort();
  }
  return fut.get();
}

}  // namespace am_testing
