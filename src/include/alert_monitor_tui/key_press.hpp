// A key press as the terminal's key decoder gives it.
#pragma once

#include <cstdint>

namespace alert_monitor {

// What a key does without the interactive view: q or Q, Esc and Control-C quit.
enum class KeyAction { Quit, Ignore };

// One key press as the terminal sent it, and what it does without the interactive view.
struct KeyPress {
  enum class Key : std::uint8_t {
    Character,  // `character`, with `control` when Control was held
    Up,
    Down,
    PageUp,
    PageDown,
    Home,
    End,
    Enter,
    Escape,
    Backspace,
    Other,  // any other key: function keys, Tab, Insert, Delete...
  };
  Key key = Key::Other;
  char32_t character = 0;
  bool control = false;
  KeyAction action = KeyAction::Ignore;

  friend bool operator==(const KeyPress&, const KeyPress&) = default;
};

}  // namespace alert_monitor
