// The display's writes to its terminal (or pipe) that never wait for it: what it cannot take
// at once is kept, newest frame first (see FrameSchedule), and finished when it has room.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "alert_monitor_tui/frame_schedule.hpp"

namespace alert_monitor {

class TerminalWriter {
 public:
  // Past this, pieces kept between hold and release are written at once, so that a run of
  // large frames never grows the buffer without bound.
  static constexpr std::size_t kMaxHeld = 64 * 1024;
  // The same for a terminal, which takes its input in pieces of about this size: a write
  // larger than its room waits until it has drained most of it, where smaller writes let it
  // drain one piece while the next frames are built.
  static constexpr std::size_t kTerminalHeld = 4 * 1024;

  // Writes to `fd`, never closed here. A terminal or a pipe is written through a non-blocking
  // description of its own; anything else (a file, /dev/null, a socket) through `fd` as it is,
  // with writes that may wait.
  explicit TerminalWriter(int fd);
  ~TerminalWriter();
  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;

  // Bytes that go out whole and in order (not a frame).
  void write_piece(std::string_view bytes);
  // A frame, after the bell when `bell`; replaced by a newer one if the terminal has not begun
  // to take it by then.
  void write_frame(std::string_view frame, bool bell);
  // Between hold and release, what is given may be kept and written together at the release
  // (or once it passes the bound above): the same bytes, in fewer writes.
  void hold() noexcept { holding_ = true; }
  void release();

  // The descriptor to wait on for room when output is left for later; -1 when writes wait for
  // room themselves (then nothing is ever left).
  int room_descriptor() const noexcept { return own_fd_; }
  // Output the terminal has not taken yet and waits for room.
  bool waiting_for_room() const noexcept { return schedule_.behind(); }
  // Called whenever output is left for later; without it, each new frame tries again.
  void set_on_left(std::function<void()> on_left) { on_left_ = std::move(on_left); }
  // Writes what the terminal takes now, without waiting.
  void write_more();
  // Waits at most `limit` for the terminal to take what is left, then drops the rest.
  void finish(std::chrono::milliseconds limit);

 private:
  void written_or_left();

  int fd_;
  int own_fd_ = -1;
  std::size_t max_held_;
  bool holding_ = false;
  FrameSchedule schedule_;
  std::function<void()> on_left_;
};

// Writes `bytes` to `fd` and waits at most `limit` for a terminal or pipe to take them; what
// it has not taken by then is dropped.
void write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit);

}  // namespace alert_monitor
