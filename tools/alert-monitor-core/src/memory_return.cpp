#include "alert_monitor_core/memory_return.hpp"

#include <malloc.h>

namespace alert_monitor {

void give_memory_back() noexcept { (void)::malloc_trim(0); }

void note_message_handled(std::size_t bytes) noexcept {
  // One per consumer thread, like the allocator's arenas the messages were decoded in.
  thread_local LargeMessageTrim trim;
  if (trim.after_message(bytes)) give_memory_back();
}

}  // namespace alert_monitor
