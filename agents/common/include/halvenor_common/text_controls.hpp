// The characters a terminal acts on instead of showing them, for every place that lets outside
// text reach one (the table, a log line a reader follows with `tail -f`): the C0 controls
// U+0000-U+001F, DEL, the C1 controls U+0080-U+009F, the line and paragraph separators
// U+2028/U+2029 and the bidirectional controls U+202A-U+202E and U+2066-U+2069. And the one
// strict UTF-8 decoder that both of those sinks read outside text with.
#pragma once

#include <cstddef>
#include <string_view>

namespace halvenor {

constexpr bool is_control_character(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

// One character at the start of a text.
struct Utf8Char {
  char32_t value = 0;
  std::size_t size = 1;  // bytes taken; 1 for a byte that starts no valid sequence
  bool valid = false;
};

// The character at the start of `text` (not empty), by the strict UTF-8 rules: no overlong
// forms, no surrogates, nothing above U+10FFFF, no sequence cut short. An invalid sequence
// takes one byte.
constexpr Utf8Char decode_utf8(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(0);
  if (b < 0x80) return {b, 1, true};
  std::size_t size = 0;
  char32_t c = 0;
  unsigned char low = 0x80;   // the range of the second byte, which rules out overlong forms,
  unsigned char high = 0xBF;  // surrogates and values beyond U+10FFFF
  if (b >= 0xC2 && b <= 0xDF) {
    size = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    size = 3;
    c = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    size = 4;
    c = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < size || byte(1) < low || byte(1) > high) return {};
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return {c, size, true};
}

}  // namespace halvenor
