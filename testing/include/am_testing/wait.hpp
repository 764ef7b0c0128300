// Bounded waiting for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace am_testing {

// Asks `ready` every `period` until it holds or `limit` passes (once more after the last
// pause, so a condition that comes true at the end still counts).
template <class F>
bool eventually(F&& ready, std::chrono::steady_clock::duration limit,
                std::chrono::milliseconds period = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(period);
  }
}

}  // namespace am_testing
