// A completion handler parked until something else completes it. While parked it keeps its
// executor's work alive (a context with parked waits does not run out of work); its completion
// runs on that executor, never inside the call that completes it. A wait may be cancellable:
// the owner installs what cancelling it does, and that is uninstalled on the handler's executor
// when the handler runs.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <utility>

namespace halvenor {

template <class... Args>
class AsyncWaiter {
 public:
  AsyncWaiter() = default;
  template <class Handler>
  explicit AsyncWaiter(Handler handler)
      : parked_(std::make_unique<Parked<Handler>>(std::move(handler))) {}

  explicit operator bool() const noexcept { return static_cast<bool>(parked_); }

  // Installs `cancel` on the handler's cancellation slot; it is called, on the thread that
  // emits the cancellation, with the cancellation type. False when the handler cannot be
  // cancelled (then nothing is installed). The owner must keep `cancel` safe to call until the
  // handler has run.
  template <class Cancel>
  bool on_cancellation(Cancel cancel) {
    if (!parked_) return false;
    auto slot = parked_->slot;
    if (!slot.is_connected()) return false;
    slot.assign(std::move(cancel));
    parked_->cancellable = true;
    return true;
  }

  // Posts the handler, with `args`, to its executor; the work is released after it has run.
  // The waiter is empty afterwards. Nothing happens on an empty waiter.
  void complete(Args... args) {
    if (auto parked = std::move(parked_)) parked->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args... args) = 0;
    boost::asio::cancellation_slot slot;
    bool cancellable = false;
  };

  template <class Handler>
  struct Parked final : Base {
    explicit Parked(Handler h)
        : handler_(std::move(h)),
          work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                    boost::asio::execution::outstanding_work.tracked)) {
      this->slot = boost::asio::get_associated_cancellation_slot(handler_);
    }

    void post(Args... args) override {
      auto executor = work_;
      auto run = [handler = std::move(handler_), work = std::move(work_),
                  cancellable = this->cancellable, ... args = std::move(args)]() mutable {
        // Uninstalled here, on the handler's executor, where cancellation is emitted too.
        if (cancellable) boost::asio::get_associated_cancellation_slot(handler).clear();
        (void)work;  // released once the handler has run
        std::move(handler)(std::move(args)...);
      };
      boost::asio::post(std::move(executor), std::move(run));
    }

    Handler handler_;
    decltype(boost::asio::prefer(boost::asio::get_associated_executor(std::declval<Handler&>()),
                                 boost::asio::execution::outstanding_work.tracked)) work_;
  };

  std::unique_ptr<Base> parked_;
};

}  // namespace halvenor
