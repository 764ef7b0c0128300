/*
 * Puts a terminal into raw mode and back, turns the bytes read from it into key presses, and asks
 * for its size. Bytes enter through push_keys, pass through termkey and come out as KeyPress
 * values that carry both the key and its action; push and force return just the actions. A
 * sequence that breaks off midway is held back, so a caller asks pending_wait after a push and
 * forces the rest when that time passes without more bytes. Raw mode belongs to one active RawMode
 * object at a time, which puts the saved settings back when it is restored, assigned to or
 * destroyed.
 */
#include "alert_monitor_tui/terminal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <termkey.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace alert_monitor {

namespace {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// Modifiers matter only for c: Control-C quits and a plain c does not, while q quits with Alt or
// Control held too.
KeyAction action_for(const TermKeyKey& key) {
  if (key.type == TERMKEY_TYPE_UNICODE) {
    if (key.code.codepoint == 'q' || key.code.codepoint == 'Q') return KeyAction::Quit;
    if (key.code.codepoint == 'c' && (key.modifiers & TERMKEY_KEYMOD_CTRL) != 0) {
      return KeyAction::Quit;
    }
    return KeyAction::Ignore;
  }
  if (key.type == TERMKEY_TYPE_KEYSYM && key.code.sym == TERMKEY_SYM_ESCAPE) return KeyAction::Quit;
  return KeyAction::Ignore;
}

KeyPress::Key key_of(const TermKeyKey& key) {
  using Key = KeyPress::Key;
  if (key.type == TERMKEY_TYPE_UNICODE) {
    // The byte 0x08, which some terminals send for Backspace, arrives as Control-H.
    const bool control_h = key.code.codepoint == 'h' && (key.modifiers & TERMKEY_KEYMOD_CTRL) != 0;
    return control_h ? Key::Backspace : Key::Character;
  }
  if (key.type != TERMKEY_TYPE_KEYSYM) return Key::Other;
  switch (key.code.sym) {
    case TERMKEY_SYM_UP:
      return Key::Up;
    case TERMKEY_SYM_DOWN:
      return Key::Down;
    case TERMKEY_SYM_PAGEUP:
      return Key::PageUp;
    case TERMKEY_SYM_PAGEDOWN:
      return Key::PageDown;
    case TERMKEY_SYM_HOME:
    case TERMKEY_SYM_FIND:  // what some terminals send for Home
      return Key::Home;
    case TERMKEY_SYM_END:
    case TERMKEY_SYM_SELECT:  // and for End
      return Key::End;
    case TERMKEY_SYM_ENTER:
      return Key::Enter;
    case TERMKEY_SYM_ESCAPE:
      return Key::Escape;
    case TERMKEY_SYM_BACKSPACE:
    case TERMKEY_SYM_DEL:  // the byte 0x7f, which most terminals send for Backspace
      return Key::Backspace;
    // Termkey can report a space as a symbol, which has no code point; press_of then supplies U' '
    // itself.
    case TERMKEY_SYM_SPACE:
      return Key::Character;
    default:
      return Key::Other;
  }
}

KeyPress press_of(const TermKeyKey& key) {
  KeyPress press;
  press.key = key_of(key);
  if (press.key == KeyPress::Key::Character) {
    press.character =
        key.type == TERMKEY_TYPE_UNICODE ? static_cast<char32_t>(key.code.codepoint) : U' ';
    // Alt is not recorded, so Alt-q gives the same press as q.
    press.control = (key.modifiers & TERMKEY_KEYMOD_CTRL) != 0;
  }
  press.action = action_for(key);
  return press;
}

std::vector<KeyAction> actions_of(const std::vector<KeyPress>& presses) {
  std::vector<KeyAction> out;
  out.reserve(presses.size());
  for (const KeyPress& p : presses) out.push_back(p.action);
  return out;
}

}  // namespace

// Changes a copy of the settings and keeps the original for restore. If either call fails, the
// caller gets an error and no object that would restore anything later.
Result<RawMode> RawMode::enable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    return tl::unexpected(Error(os_error_text(errno)).context("Failed to enable raw mode"));
  }
  termios raw = saved;
  // With ISIG off, Control-C arrives as the byte 0x03 instead of raising SIGINT, so quitting on it
  // depends on action_for. With ICANON off, keys arrive without waiting for a whole line.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN | ISIG);
  // IXON off lets Control-S and Control-Q through as keys. ICRNL off keeps Enter as a carriage
  // return, which termkey reads as Enter; a newline would be Control-J.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  // From here on a newline written to the terminal moves down without going back to the first
  // column, so output must carry its own carriage returns.
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  // A read waits for one byte, then returns with what is there; no timer runs.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    return tl::unexpected(Error(os_error_text(errno)).context("Failed to enable raw mode"));
  }
  // A failed F_GETFL is no error: the -1 is kept and tells restore to leave the status flags
  // alone.
  return RawMode(fd, saved, ::fcntl(fd, F_GETFL));
}

RawMode::RawMode(int fd, const termios& saved, int saved_status_flags)
    : fd_(fd), saved_(saved), saved_status_flags_(saved_status_flags), active_(true) {}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(other.fd_),
      saved_(other.saved_),
      saved_status_flags_(other.saved_status_flags_),
      active_(std::exchange(other.active_, false)) {}

RawMode& RawMode::operator=(RawMode&& other) noexcept {
  if (this != &other) {
    // The terminal held so far must be put back before its saved settings are overwritten below.
    restore();
    fd_ = other.fd_;
    saved_ = other.saved_;
    saved_status_flags_ = other.saved_status_flags_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

RawMode::~RawMode() { restore(); }

// Does its work once: active_ is cleared first, so the destructor after an explicit call, or on a
// moved-from object, touches nothing.
void RawMode::restore() noexcept {
  if (!active_) return;
  active_ = false;
  // The descriptor's status flags (O_NONBLOCK) are shared with the shell that started us.
  if (saved_status_flags_ != -1) (void)::fcntl(fd_, F_SETFL, saved_status_flags_);
  (void)::tcsetattr(fd_, TCSANOW, &saved_);
}

// The termkey instance has no descriptor and sees only the bytes that push_keys hands it. If
// "dumb" fails as well, tk_ stays null and the other methods check for that.
KeyDecoder::KeyDecoder(const char* term) {
  tk_ =
      termkey_new_abstract(term != nullptr ? term : "dumb", TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_CTRLC);
  if (tk_ == nullptr) tk_ = termkey_new_abstract("dumb", TERMKEY_FLAG_UTF8 | TERMKEY_FLAG_CTRLC);
}

KeyDecoder::~KeyDecoder() {
  if (tk_ != nullptr) termkey_destroy(tk_);
}

// Takes out every complete key, in order. TERMKEY_RES_AGAIN means that the bytes left are the
// start of a sequence, and only then is pending_ set. Needs a non-null tk_.
void KeyDecoder::drain(std::vector<KeyPress>& out) {
  pending_ = false;
  for (;;) {
    TermKeyKey key{};
    const TermKeyResult r = termkey_getkey(tk_, &key);
    if (r == TERMKEY_RES_KEY) {
      out.push_back(press_of(key));
      continue;
    }
    pending_ = r == TERMKEY_RES_AGAIN;
    return;
  }
}

std::vector<KeyAction> KeyDecoder::push(std::string_view bytes) {
  return actions_of(push_keys(bytes));
}

std::vector<KeyAction> KeyDecoder::force() { return actions_of(force_keys()); }

std::vector<KeyPress> KeyDecoder::push_keys(std::string_view bytes) {
  std::vector<KeyPress> out;
  if (tk_ == nullptr) {
    // No decoder at all: only the single-byte quit keys are recognised.
    for (const char c : bytes) {
      KeyPress press;
      if (c == '\x1b') {
        press.key = KeyPress::Key::Escape;
      } else if (c == '\x03') {
        press = KeyPress{KeyPress::Key::Character, U'c', true};
      } else if (c >= 0x20 && c < 0x7f) {
        press = KeyPress{KeyPress::Key::Character, static_cast<char32_t>(c)};
      }
      if (c == 'q' || c == 'Q' || c == '\x1b' || c == '\x03') press.action = KeyAction::Quit;
      // Each byte is one press here and nothing is held back: "\x1b[A" gives Escape, [ and A.
      out.push_back(press);
    }
    return out;
  }
  while (!bytes.empty()) {
    const std::size_t taken = termkey_push_bytes(tk_, bytes.data(), bytes.size());
    bytes.remove_prefix(taken);
    drain(out);
    if (taken == 0 && !bytes.empty()) {
      // The decoder's buffer is full of something it cannot decode yet: end it as it stands.
      auto forced = force_keys();
      out.insert(out.end(), forced.begin(), forced.end());
      // With still no room, the next push would again take 0 bytes and the loop would not end.
      if (termkey_get_buffer_remaining(tk_) == 0) break;
    }
  }
  return out;
}

std::optional<std::chrono::milliseconds> KeyDecoder::pending_wait() const {
  if (tk_ == nullptr || !pending_) return std::nullopt;
  return std::chrono::milliseconds(termkey_get_waittime(tk_));
}

// Decodes held bytes as they stand, so a lone "\x1b" becomes Escape. The loop goes round again
// only when the bytes after a forced key end in another unfinished sequence.
std::vector<KeyPress> KeyDecoder::force_keys() {
  std::vector<KeyPress> out;
  if (tk_ == nullptr) return out;
  for (;;) {
    TermKeyKey key{};
    const TermKeyResult r = termkey_getkey_force(tk_, &key);
    if (r != TERMKEY_RES_KEY) break;
    out.push_back(press_of(key));
    // Whatever follows the forced key is decoded normally.
    drain(out);
    if (!pending_) break;
  }
  pending_ = false;
  return out;
}

// A failed ioctl, as on a pipe, gives a default TerminalSize rather than an error.
TerminalSize read_terminal_size(int fd) noexcept {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return {size.ws_col, size.ws_row};
}

}  // namespace alert_monitor
