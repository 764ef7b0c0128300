/*
 * Checks how bytes become keys and how raw mode is set and undone. The decoder tests feed literal
 * byte strings to a new KeyDecoder and compare the actions or the full presses, first straight
 * after the bytes and then, where input stays unfinished, after forcing it. The raw mode tests
 * open a pseudo-terminal pair and read its settings back with tcgetattr; the failure case uses a
 * pipe instead.
 */
#include "alert_monitor_tui/terminal.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

namespace alert_monitor {
namespace {

using enum KeyAction;

}  // namespace

// GoogleTest finds this by argument-dependent lookup in the namespace of KeyPress, which does not
// look into an unnamed namespace, so it has to stand outside the one below. A q prints its
// character as U+71.
void PrintTo(const KeyPress& k, std::ostream* os) {
  *os << "{key " << static_cast<int>(k.key) << ", U+" << std::hex
      << static_cast<std::uint32_t>(k.character) << std::dec << (k.control ? ", control" : "")
      << (k.action == KeyAction::Quit ? ", quit}" : "}");
}

namespace {

// Checks only quit or ignore. Control bytes map to letters by adding 0x60: 0x11 becomes 0x71, a q
// with Control, and so quits, while 0x04 becomes d and is ignored.
TEST(KeyDecoder, KeyTable) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<KeyAction> keys;    // after the bytes
    std::vector<KeyAction> forced;  // after the wait for more bytes ran out
  };
  const Case cases[] = {
      {"q", "q", {Quit}, {}},
      {"Q", "Q", {Quit}, {}},
      {"Control-C", "\x03", {Quit}, {}},
      {"Control-Q is q with Control", "\x11", {Quit}, {}},
      {"Alt-q is q with Alt", "\x1bq", {Quit}, {}},
      {"c alone", "c", {Ignore}, {}},
      {"C alone", "C", {Ignore}, {}},
      {"Control-D", "\x04", {Ignore}, {}},
      {"up arrow", "\x1b[A", {Ignore}, {}},
      {"down arrow in application mode", "\x1bOB", {Ignore}, {}},
      {"Control-Up", "\x1b[1;5A", {Ignore}, {}},
      {"F1", "\x1bOP", {Ignore}, {}},
      {"F5", "\x1b[15~", {Ignore}, {}},
      {"multi-byte character", "é", {Ignore}, {}},
      {"several keys in one read", "xcq", {Ignore, Ignore, Quit}, {}},
      {"lone Esc waits, then quits", "\x1b", {}, {Quit}},
      {"Enter and Tab", "\r\t", {Ignore, Ignore}, {}},
  };
  // The result must not depend on the terminal name, not even on one that no terminal database
  // knows.
  for (const char* term : {"xterm", "tmux-256color", "dumb", "no-such-terminal"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(term) + ": " + c.name);
      KeyDecoder decoder(term);
      EXPECT_EQ(decoder.push(c.bytes), c.keys);
      // A case without forced keys must leave nothing half-read, or a caller would wait for bytes
      // that are not coming.
      if (c.forced.empty()) {
        EXPECT_FALSE(decoder.pending_wait().has_value());
      } else {
        ASSERT_TRUE(decoder.pending_wait().has_value());
        EXPECT_GT(decoder.pending_wait()->count(), 0);
        EXPECT_EQ(decoder.force(), c.forced);
        EXPECT_FALSE(decoder.pending_wait().has_value());
      }
    }
  }
}

// Compares whole presses, so the key, character, Control flag and action must all match.
TEST(KeyDecoder, KeyPresses) {
  using Key = KeyPress::Key;
  const auto ch = [](char32_t c, KeyAction action = Ignore) {
    return KeyPress{Key::Character, c, false, action};
  };
  // The character is 0 because press_of fills it in for Key::Character alone.
  const auto key = [](Key k, KeyAction action = Ignore) { return KeyPress{k, 0, false, action}; };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<KeyPress> keys;    // after the bytes
    std::vector<KeyPress> forced;  // after the wait for more bytes ran out
  };
  const Case cases[] = {
      {"letters", "pq/", {ch(U'p'), ch(U'q', Quit), ch(U'/')}, {}},
      {"space", " ", {ch(U' ')}, {}},
      {"multi-byte character", "é", {ch(U'é')}, {}},
      {"Control-C", "\x03", {KeyPress{Key::Character, U'c', true, Quit}}, {}},
      {"arrows", "\x1b[A\x1b[B\x1bOA", {key(Key::Up), key(Key::Down), key(Key::Up)}, {}},
      {"pages", "\x1b[5~\x1b[6~", {key(Key::PageUp), key(Key::PageDown)}, {}},
      {"Home and End", "\x1b[H\x1b[F", {key(Key::Home), key(Key::End)}, {}},
      {"Home and End as tmux sends them", "\x1b[1~\x1b[4~", {key(Key::Home), key(Key::End)}, {}},
      {"Enter", "\r", {key(Key::Enter)}, {}},
      {"Backspace as DEL and as BS", "\x7f\x08", {key(Key::Backspace), key(Key::Backspace)}, {}},
      {"Tab and F1 are other keys", "\t\x1bOP", {key(Key::Other), key(Key::Other)}, {}},
      {"lone Esc", "\x1b", {}, {key(Key::Escape, Quit)}},
  };
  for (const char* term : {"xterm", "tmux-256color", "dumb"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(term) + ": " + c.name);
      KeyDecoder decoder(term);
      EXPECT_EQ(decoder.push_keys(c.bytes), c.keys);
      if (!c.forced.empty()) {
        EXPECT_EQ(decoder.force_keys(), c.forced);
      }
    }
  }
}

// The first push holds the Esc back and reports a wait; "[B" then completes the sequence in the
// same decoder. Reading Esc at once would quit on an arrow key.
TEST(KeyDecoder, EscapeSequenceSplitOverTwoReadsIsOneKey) {
  KeyDecoder decoder("xterm");
  EXPECT_TRUE(decoder.push("\x1b").empty());
  EXPECT_TRUE(decoder.pending_wait().has_value());
  EXPECT_EQ(decoder.push("[B"), std::vector<KeyAction>{Ignore}) << "Down, not Esc";
  EXPECT_FALSE(decoder.pending_wait().has_value());
}

TEST(KeyDecoder, NoTerminalNameMeansDumb) {
  KeyDecoder decoder(nullptr);
  EXPECT_EQ(decoder.push("q"), std::vector<KeyAction>{Quit});
}

// A pipe makes tcgetattr fail. Both ends are closed before the assertions, so a failed one leaks
// no descriptor.
TEST(RawMode, FailsOnSomethingThatIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto raw = RawMode::enable(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(raw.has_value());
  ASSERT_EQ(raw.error().chain().size(), 2u);
  // The context comes first in the chain and the system's own error after it.
  EXPECT_EQ(raw.error().chain()[0], "Failed to enable raw mode");
  // The text and the number 25 are those of ENOTTY on Linux with glibc.
  EXPECT_EQ(raw.error().chain()[1], "Inappropriate ioctl for device (os error 25)");
}

// Follows one terminal through enable, a move, an explicit restore and the end of the scope.
TEST(RawMode, SetsRawFlagsAndRestoresThem) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // A new pseudo-terminal starts in line mode; were ICANON already off, the checks below would
  // pass without enable doing anything.
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  {
    auto raw = RawMode::enable(slave);
    ASSERT_TRUE(raw.has_value());
    termios now{};
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO | IEXTEN | ISIG), 0u);
    EXPECT_EQ(now.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u) << "no output processing";
    // The move leaves the object in raw inactive, so only moved can restore.
    RawMode moved = std::move(*raw);
    moved.restore();
    ASSERT_EQ(::tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);
    // A second restore (the destructor) changes nothing.
    termios again = now;
    // ECHO serves as a marker: it is switched off after the restore, and either destructor writing
    // the saved settings again would switch it back on.
    again.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &again), 0);
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag & ECHO, 0u);
  ::close(master);
  ::close(slave);
}

// No explicit restore here: leaving the inner scope has to be enough.
TEST(RawMode, DestructorRestores) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  {
    auto raw = RawMode::enable(slave);
    ASSERT_TRUE(raw.has_value());
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace alert_monitor
