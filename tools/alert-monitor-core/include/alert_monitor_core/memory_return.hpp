// Giving memory back to the system after large messages. A large message is cut down to a few
// KiB once decoded, but what the allocator freed of it stays with the process until it is
// trimmed; after a run of large messages (at the first smaller message after it, or every
// kEvery large messages within a long run) the consumer asks it to give that back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace alert_monitor {

class LargeMessageTrim {
 public:
  static constexpr std::size_t kLargeBytes = std::size_t{256} << 10;
  static constexpr std::uint32_t kEvery = 64;

  // Whether to trim now, after handling a message of `bytes`.
  bool after_message(std::size_t bytes) noexcept {
    if (bytes >= kLargeBytes) {
      if (++large_ < kEvery) return false;
      large_ = 0;
      return true;
    }
    if (large_ == 0) return false;
    large_ = 0;
    return true;
  }

 private:
  std::uint32_t large_ = 0;  // large messages since the last trim
};

// The allocator hands the free memory of every arena back to the system (malloc_trim).
void give_memory_back() noexcept;

// After each message of `bytes` handled on the calling thread: trims as its LargeMessageTrim
// says.
void note_message_handled(std::size_t bytes) noexcept;

}  // namespace alert_monitor
