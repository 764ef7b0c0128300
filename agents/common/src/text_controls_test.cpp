#include "halvenor_common/text_controls.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvenor {
namespace {

TEST(DecodeUtf8Test, TakesOnlyWellFormedSequencesAndOneByteOfAnyOther) {
  struct Case {
    const char* name;
    std::string text;
    Utf8Char expected;
  };
  const std::vector<Case> cases = {
      {"ASCII", "a", {U'a', 1, true}},
      {"NUL", std::string(1, '\0'), {0, 1, true}},
      {"two bytes, lowest", "\xC2\x80", {0x80, 2, true}},
      {"three bytes, lowest", "\xE0\xA0\x80", {0x800, 3, true}},
      {"last before the surrogates", "\xED\x9F\xBF", {0xD7FF, 3, true}},
      {"four bytes, lowest", "\xF0\x90\x80\x80", {0x10000, 4, true}},
      {"highest code point", "\xF4\x8F\xBF\xBF", {0x10FFFF, 4, true}},
      {"only the first character", "\xC3\xA9z", {0xE9, 2, true}},
      {"overlong two bytes", "\xC1\xBF", {}},
      {"overlong three bytes", "\xE0\x9F\xBF", {}},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", {}},
      {"surrogate", "\xED\xA0\x80", {}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {}},
      {"no lead byte beyond F4", "\xF5\x80\x80\x80", {}},
      {"lone continuation byte", "\x80", {}},
      {"cut short", "\xE2\x82", {}},
      {"third byte not a continuation", "\xE2\x82z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Char d = decode_utf8(c.text);
    EXPECT_EQ(d.valid, c.expected.valid);
    EXPECT_EQ(d.size, c.expected.size);
    if (c.expected.valid) {
      EXPECT_EQ(static_cast<std::uint32_t>(d.value), static_cast<std::uint32_t>(c.expected.value));
    }
  }
}

}  // namespace
}  // namespace halvenor
