/*
 * Reader-writer lock for coroutines, in which a waiting task is suspended and its thread stays
 * free. Requests join one first-in, first-out queue; enqueueing and both unlocks run the same
 * admission step under the mutex. Admitted waiters move to a local list and are completed once the
 * mutex is released, after which the coroutine gets its guard.
 */
#include "halvenor_common/async_rwlock.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvenor {

namespace asio = boost::asio;

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    // A lock already held is given back before the other's is taken over. The self-check keeps a
    // self-move from dropping it.
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::ReadGuard::unlock() noexcept {
  // Clearing the pointer first makes a second unlock() do nothing.
  if (auto* l = std::exchange(lock_, nullptr)) l->unlock_shared();
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void AsyncRwLock::WriteGuard::unlock() noexcept {
  if (auto* l = std::exchange(lock_, nullptr)) l->unlock_exclusive();
}

void AsyncRwLock::enqueue(bool writer, Waiter waiter) {
  std::deque<Waiter> ready;
  {
    std::lock_guard lock{mutex_};
    waiters_.emplace_back(writer, std::move(waiter));
    wake_locked(ready);
  }
  for (auto& w : ready) w.complete();
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::lock_shared() {
  auto initiation = [this](auto handler) { enqueue(false, Waiter(std::move(handler))); };
  auto op =
      asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  co_await std::move(op);
  // wake_locked() has already counted this reader; the guard only takes on the duty to release it.
  co_return ReadGuard{this};
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::lock() {
  auto initiation = [this](auto handler) { enqueue(true, Waiter(std::move(handler))); };
  auto op =
      asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiation, asio::use_awaitable);
  co_await std::move(op);
  co_return WriteGuard{this};
}

// Call with mutex_ held. Only the front is looked at, so readers behind a waiting writer wait too.
// With R R W R queued on a free lock, readers_ becomes 2 and W stops the loop; W enters after both
// unlock, and the last R after W.
void AsyncRwLock::wake_locked(std::deque<Waiter>& ready) {
  while (!waiters_.empty()) {
    auto& [is_writer, waiter] = waiters_.front();
    if (is_writer) {
      if (writer_ || readers_ > 0) return;
      // The state changes at admission, before the coroutine resumes, so no other request can slip
      // in between.
      writer_ = true;
      ready.push_back(std::move(waiter));
      waiters_.pop_front();
      return;
    }
    if (writer_) return;
    ++readers_;
    ready.push_back(std::move(waiter));
    waiters_.pop_front();
  }
}

void AsyncRwLock::unlock_shared() noexcept {
  std::deque<Waiter> ready;
  {
    std::lock_guard lock{mutex_};
    --readers_;
    wake_locked(ready);
  }
  for (auto& w : ready) w.complete();
}

void AsyncRwLock::unlock_exclusive() noexcept {
  std::deque<Waiter> ready;
  {
    std::lock_guard lock{mutex_};
    writer_ = false;
    wake_locked(ready);
  }
  for (auto& w : ready) w.complete();
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard lock{mutex_};
  return readers_;
}

bool AsyncRwLock::writer_holds() const {
  std::lock_guard lock{mutex_};
  return writer_;
}

}  // namespace halvenor
