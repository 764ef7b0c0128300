// What goes to the terminal next, decided without any I/O: the bytes the display has given,
// less the frames that a newer frame made pointless while the terminal was not taking them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace alert_monitor {

// Pieces and frames queue up in order. While the terminal takes everything it is offered,
// every byte goes out as given. Once it has left some behind, a new frame replaces the frames
// that have not begun to go out (a frame begun is finished first, so the bytes stay whole),
// and rings the bell if any of them did: what waits is at most the rest of the frame in
// progress and the newest frame.
class FrameSchedule {
 public:
  static constexpr char kBell = '\x07';

  // Bytes that go out whole and in order, never replaced.
  void add_piece(std::string_view bytes);
  // A frame, after the bell when `bell`.
  void add_frame(std::string_view frame, bool bell);

  // The bytes to write next: all that wait, in order.
  std::string_view next() const noexcept { return std::string_view(bytes_).substr(sent_); }
  // `n` bytes of next() have gone out; fewer than all of them means the terminal is behind.
  void taken(std::size_t n);
  // Everything waiting is given up (the output has gone, or there is no time left).
  void drop() noexcept;

  std::size_t waiting() const noexcept { return bytes_.size() - sent_; }
  // The terminal left bytes behind at the last write and has not caught up since.
  bool behind() const noexcept { return behind_; }

 private:
  struct Unit {
    std::size_t start;  // in bytes_
    bool frame;
    bool bell;
  };

  std::string bytes_;
  std::size_t sent_ = 0;     // bytes_ before this have gone out
  std::vector<Unit> units_;  // those not wholly gone out, in order
  bool behind_ = false;
};

}  // namespace alert_monitor
