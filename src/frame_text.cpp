#include "alert_monitor_tui/frame_text.hpp"

#include <algorithm>

namespace alert_monitor {

void FrameText::grow(std::size_t more) {
  // Doubling, from a size that holds the default frame at once.
  const std::size_t capacity = std::max({capacity_ * 2, size_ + more, std::size_t{2048}});
  auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
  if (size_ != 0) std::memcpy(bytes.get(), bytes_.get(), size_);
  bytes_ = std::move(bytes);
  capacity_ = capacity;
}

}  // namespace alert_monitor
