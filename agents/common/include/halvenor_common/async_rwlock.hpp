// An asynchronous reader/writer lock: many readers or one writer. Waiting suspends the awaiting
// coroutine, never its thread; waiters are served in arrival order, so a waiting writer keeps
// later readers out and cannot starve.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "halvenor_common/async_waiter.hpp"

namespace halvenor {

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { unlock(); }
    void unlock() noexcept;

   private:
    AsyncRwLock* lock_ = nullptr;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { unlock(); }
    void unlock() noexcept;

   private:
    AsyncRwLock* lock_ = nullptr;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> lock_shared();
  boost::asio::awaitable<WriteGuard> lock();

  // For tests and diagnostics.
  std::size_t readers() const;
  bool writer_holds() const;

 private:
  using Waiter = AsyncWaiter<>;

  void unlock_shared() noexcept;
  void unlock_exclusive() noexcept;
  // Hands the lock to the waiters at the front that can have it now; caller holds mutex_.
  void wake_locked(std::deque<Waiter>& ready);
  void enqueue(bool writer, Waiter waiter);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::pair<bool, Waiter>> waiters_;  // (is writer, waiter)
};

}  // namespace halvenor
