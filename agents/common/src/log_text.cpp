/*
 * Makes text fit to stand in a single log line. next_piece cuts the input into pieces that are
 * either copied or written as an escape, and both the plain check and the writer rely on it, so
 * they agree on what needs escaping. The formatter copies short plain text straight through and
 * sends the rest to append_log_text, which stops at the byte limit.
 */
#include "halvenor_common/log_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "halvenor_common/text_controls.hpp"

namespace halvenor {
namespace {

// One character of the text: `size` bytes of the input, written as they are or as an escape.
struct Piece {
  std::size_t size = 1;
  bool escaped = false;
  char escape[6] = {};  // when escaped: "\n", "\x1b", "\u2028" ...
  std::size_t escape_size = 0;
};

constexpr char kHex[] = "0123456789abcdef";

// Size stays 1, so after a malformed sequence decoding resumes at the very next byte: e6 97 at the
// end of a text becomes two escapes.
Piece escaped_byte(unsigned char b) {
  Piece p;
  p.escaped = true;
  p.escape[0] = '\\';
  switch (b) {
    case '\n':
      p.escape[1] = 'n';
      p.escape_size = 2;
      return p;
    case '\r':
      p.escape[1] = 'r';
      p.escape_size = 2;
      return p;
    case '\t':
      p.escape[1] = 't';
      p.escape_size = 2;
      return p;
    default:
      p.escape[1] = 'x';
      p.escape[2] = kHex[b >> 4];
      p.escape[3] = kHex[b & 0xf];
      p.escape_size = 4;
      return p;
  }
}

Piece escaped_code_point(std::uint32_t cp, std::size_t size) {
  Piece p;
  p.size = size;
  p.escaped = true;
  p.escape[0] = '\\';
  p.escape[1] = 'u';
  for (int i = 0; i < 4; ++i) p.escape[2 + i] = kHex[(cp >> (12 - 4 * i)) & 0xf];
  p.escape_size = 6;
  return p;
}

// The character at the start of `rest` (not empty): a byte that starts no valid UTF-8
// sequence, and every control, is written as an escape.
Piece next_piece(std::string_view rest) {
  const Utf8Char d = decode_utf8(rest);
  if (!d.valid || (d.size == 1 && is_control_character(d.value))) {
    return escaped_byte(static_cast<unsigned char>(rest[0]));
  }
  if (is_control_character(d.value)) return escaped_code_point(d.value, d.size);
  Piece p;
  p.size = d.size;
  return p;
}

}  // namespace

bool log_text_is_plain(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Printable ASCII skips the decoder; DEL (0x7f) does not pass here.
    if (b >= 0x20 && b < 0x7f) {
      ++i;
      continue;
    }
    const Piece p = next_piece(text.substr(i));
    if (p.escaped) return false;
    i += p.size;
  }
  return true;
}

void append_log_text(std::string_view text, std::size_t max_bytes, std::string& out) {
  std::size_t shown = 0;  // bytes appended so far
  std::size_t i = 0;
  while (i < text.size()) {
    const Piece p = next_piece(text.substr(i));
    const std::size_t size = p.escaped ? p.escape_size : p.size;
    // A piece goes in whole or not at all. With a limit of 4, "a\nbcdef" yields a, \n and b.
    if (shown + size > max_bytes) break;
    if (p.escaped) {
      out.append(p.escape, p.escape_size);
    } else {
      out.append(text.data() + i, p.size);
    }
    shown += size;
    i += p.size;
  }
  // The note comes on top of max_bytes and counts input bytes, not escaped ones.
  if (i < text.size())
    fmt::format_to(std::back_inserter(out), " ... ({} bytes in all)", text.size());
}

}  // namespace halvenor

fmt::format_context::iterator fmt::formatter<halvenor::LogText>::format(
    const halvenor::LogText& t, fmt::format_context& ctx) const {
  // Comparing sizes first keeps the scan from running over huge texts.
  if (t.text.size() <= t.max_bytes && halvenor::log_text_is_plain(t.text)) {
    return std::copy(t.text.begin(), t.text.end(), ctx.out());
  }
  std::string escaped;
  halvenor::append_log_text(t.text, t.max_bytes, escaped);
  return std::copy(escaped.begin(), escaped.end(), ctx.out());
}
