// The terminal's input side: raw mode and the decoding of key bytes into key presses.
#pragma once

#include <termios.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "alert_monitor_core/error.hpp"
#include "alert_monitor_tui/display.hpp"
#include "alert_monitor_tui/key_press.hpp"

struct TermKey;

namespace alert_monitor {

// Raw mode on a terminal descriptor (no canonical input, no echo, no signal keys, no flow
// control, no CR-to-NL, no output processing: every line the display writes carries its own
// carriage return, and a frame reaches the terminal in one piece instead of one per line). The
// saved settings are restored by `restore` or by the destructor, whichever comes first, on every
// way out.
class RawMode {
 public:
  // Error: "Failed to enable raw mode" caused by the system's error (for example when the
  // descriptor is not a terminal).
  static Result<RawMode> enable(int fd);

  RawMode(RawMode&& other) noexcept;
  RawMode& operator=(RawMode&& other) noexcept;
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  ~RawMode();

  // Puts the saved settings back; a failure is ignored. Does nothing the second time.
  void restore() noexcept;

 private:
  RawMode(int fd, const termios& saved, int saved_status_flags);

  int fd_ = -1;
  termios saved_{};
  int saved_status_flags_ = -1;
  bool active_ = false;
};

// The size of the terminal `fd` refers to; all unknown (0) when it is not a terminal.
TerminalSize read_terminal_size(int fd) noexcept;

// Turns key bytes into key actions: q or Q (any modifiers), Esc (any modifiers) and
// Control-C quit; everything else is ignored. A lone Esc is only known as such after a short
// wait for the rest of an escape sequence: `pending_wait` says how long, `force` ends it.
// `push_keys` and `force_keys` give the key presses behind the actions.
class KeyDecoder {
 public:
  // `term` names the terminal type for escape sequences; "dumb" when null.
  explicit KeyDecoder(const char* term);
  KeyDecoder(const KeyDecoder&) = delete;
  KeyDecoder& operator=(const KeyDecoder&) = delete;
  ~KeyDecoder();

  std::vector<KeyAction> push(std::string_view bytes);
  std::optional<std::chrono::milliseconds> pending_wait() const;
  std::vector<KeyAction> force();

  std::vector<KeyPress> push_keys(std::string_view bytes);
  std::vector<KeyPress> force_keys();

 private:
  void drain(std::vector<KeyPress>& out);

  ::TermKey* tk_ = nullptr;
  bool pending_ = false;
};

}  // namespace alert_monitor
