// Bounded waiting for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace am_testing {

// Asks `ready` every `period` until it holds or `limit` passes, then once more.
template <class F>
bool poll_until(F ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds period = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(period);
  }
  return ready();
}

}  // namespace am_testing
