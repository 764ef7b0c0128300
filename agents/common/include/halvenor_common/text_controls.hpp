// The characters a terminal acts on instead of showing them, for every place that lets outside
// text reach one (the table, a log line a reader follows with `tail -f`): the C0 controls
// U+0000-U+001F, DEL, the C1 controls U+0080-U+009F, the line and paragraph separators
// U+2028/U+2029 and the bidirectional controls U+202A-U+202E and U+2066-U+2069.
#pragma once

namespace halvenor {

constexpr bool is_control_character(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace halvenor
