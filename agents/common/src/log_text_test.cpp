/*
 * Checks the log text formatter through fmt, as callers use it, and append_log_text directly. The
 * table tests compare exact output for control characters, malformed UTF-8 and texts around the
 * size limit, and pass each result to safe_for_a_line. The remaining tests cover a very large
 * hostile input and limits other than the default.
 */
#include "halvenor_common/log_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenor {
namespace {

std::string shown(std::string_view text) { return fmt::format("{}", outside_text(text)); }

// No byte below 0x20, no DEL, and valid UTF-8 without C1 controls or line separators.
bool safe_for_a_line(std::string_view line) {
  // C0 controls and DEL are looked for here byte by byte, so that part of the verdict does not
  // rest on the code under test.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return log_text_is_plain(line);
}

TEST(LogTextTest, EscapesWhatCouldBreakALineOrReachATerminal) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Some literals are split, as in "a\x80" "b", because a hex escape would otherwise swallow the
  // following b as another digit. The NUL case passes its length, since a plain C string would end
  // at the NUL. In the bidirectional case the last character, U+202F, lies just past U+202E and
  // must stay unescaped.
  const std::vector<Case> cases = {
      {"plain text", R"({"type":"Ping"} - a\nb)", R"({"type":"Ping"} - a\nb)"},
      {"empty", "", ""},
      {"line feed forging a second line",
       "x\n2027-01-02T10:00:00.000000Z ERROR forged",
       R"(x\n2027-01-02T10:00:00.000000Z ERROR forged)"},
      {"carriage return", "a\rb\r\n", R"(a\rb\r\n)"},
      {"tab", "a\tb", R"(a\tb)"},
      {"colour sequence", "\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {"title sequence", "\x1b]0;owned\x07", R"(\x1b]0;owned\x07)"},
      {"NUL", std::string("a\0b", 3), R"(a\x00b)"},
      {"DEL and backspace", "a\x7f\x08", R"(a\x7f\x08)"},
      {"C1 control sequence introducer", "a\xc2\x9b" "31m", R"(a\u009b31m)"},
      {"next line (C1)", "a\xc2\x85" "b", R"(a\u0085b)"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", R"(a\u2028b\u2029)"},
      {"bidirectional controls", "a\xe2\x80\xae" "b\xe2\x81\xa6" "c\xe2\x80\xaf",
       "a\\u202eb\\u2066c\xe2\x80\xaf"},
      {"multi-byte text stays", "Soci\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x88",
       "Soci\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x93\x88"},
      {"lone continuation byte", "a\x80" "b", R"(a\x80b)"},
      {"truncated sequence at the end", "a\xe6\x97", R"(a\xe6\x97)"},
      {"truncated sequence before ASCII", "\xe6" "ab", R"(\xe6ab)"},
      {"overlong slash", "\xc0\xaf", R"(\xc0\xaf)"},
      {"overlong three bytes", "\xe0\x80\xaf", R"(\xe0\x80\xaf)"},
      {"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)"},
      {"not a UTF-8 lead byte", "\xff\xfe", R"(\xff\xfe)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(c.text), c.expected);
    EXPECT_TRUE(safe_for_a_line(shown(c.text)));
    // Plain must mean exactly "comes out unchanged". This equality holds only because each text in
    // the table is below the size limit.
    EXPECT_EQ(log_text_is_plain(c.text), c.text == c.expected);
  }
}

// The expected notes put the limit at 256 bytes: one byte over is reported as 257. The note itself
// is not counted against the limit.
TEST(LogTextTest, LongTextIsCutWithItsFullSize) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string mib(std::size_t{1} << 20, 'x');
  const std::vector<Case> cases = {
      {"exactly the limit", std::string(kLogTextMaxBytes, 'a'), std::string(kLogTextMaxBytes, 'a')},
      {"one byte over", std::string(kLogTextMaxBytes + 1, 'a'),
       std::string(kLogTextMaxBytes, 'a') + " ... (257 bytes in all)"},
      {"1 MiB", mib, std::string(kLogTextMaxBytes, 'x') + " ... (1048576 bytes in all)"},
      // The limit counts the escaped form; an escape is never split.
      {"escapes count at their written size", std::string(200, '\n'),
       [] {
         std::string s;
         // 128 escapes of two bytes fill the 256 bytes exactly, while the note reports the 200
         // input bytes.
         for (int i = 0; i < 128; ++i) s += "\\n";
         return s + " ... (200 bytes in all)";
       }()},
      {"escape that does not fit whole", std::string(kLogTextMaxBytes - 2, 'a') + "\x1b",
       std::string(kLogTextMaxBytes - 2, 'a') + " ... (255 bytes in all)"},
      // A UTF-8 sequence is never split.
      {"multi-byte character across the limit",
       std::string(kLogTextMaxBytes - 1, 'a') + "\xc3\xa9",
       std::string(kLogTextMaxBytes - 1, 'a') + " ... (257 bytes in all)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = shown(c.text);
    EXPECT_EQ(out, c.expected);
    EXPECT_TRUE(safe_for_a_line(out));
  }
}

TEST(LogTextTest, MillionsOfNastyBytesGiveOneShortSafeLine) {
  std::string nasty;
  // Each round adds 9 bytes, 1.8 million in all, and takes 21 bytes once escaped. Twelve rounds
  // make 252 bytes, the next \n makes 254, and the four bytes of \x1b no longer fit.
  for (int i = 0; i < 200000; ++i) nasty += "\n\x1b[2J\xc2\x9b\xff\r";
  const std::string out = fmt::format("Failed to parse WebSocket message: {} - {}",
                                      outside_text("expected value at line 1 column 1"),
                                      outside_text(nasty));
  // Each of the two arguments may use the full limit; the 100 bytes leave room for the fixed
  // wording and the size note.
  EXPECT_LE(out.size(), 2 * kLogTextMaxBytes + 100);
  EXPECT_TRUE(safe_for_a_line(out));
  // Ends with the \n of the second round, which shows that the escapes keep their order across
  // rounds.
  EXPECT_NE(out.find(R"( - \n\x1b[2J\u009b\xff\r\n)"), std::string::npos) << out;
  EXPECT_NE(out.find(fmt::format(" ... ({} bytes in all)", nasty.size())), std::string::npos);
}

TEST(LogTextTest, OtherLimitsAndAppending) {
  std::string out = "kept ";
  // Text already in the string stays and does not count: a, \n and b use up the 4 bytes, "kept "
  // none of them.
  append_log_text("a\nbcdef", 4, out);
  EXPECT_EQ(out, R"(kept a\nb ... (7 bytes in all))");
  // With a limit of 0 a text that is not empty leaves only the note, while an empty one fits and
  // prints nothing.
  EXPECT_EQ(fmt::format("{}", LogText{"abc", 0}), " ... (3 bytes in all)");
  EXPECT_EQ(fmt::format("{}", LogText{"", 0}), "");
}

}  // namespace
}  // namespace halvenor
