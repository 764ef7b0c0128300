// Text from outside the program (a message, a peer's reply or close reason, an error text that
// quotes input) in a log line. A log line is always one line and never carries bytes a reader's
// terminal would act on, so such text is escaped, and it is cut so that no peer decides how
// long a line gets:
//
//   lg->warn("Failed to parse message: {} - {}", outside_text(error), outside_text(text));
//
// Escapes: line feed, carriage return and tab as \n, \r, \t; every other C0 control character,
// DEL and each byte that is not part of valid UTF-8 as \xHH (two lower-case hex digits); the C1
// controls, the line and paragraph separators and the bidirectional controls (the rest of
// is_control_character) as \uHHHH.
// Everything else, backslashes included, stays as it is. A cut text ends in
// " ... (N bytes in all)", N being the size of the whole text.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace halvenor {

// The most bytes of an outside text a log line shows, counted in its escaped form.
inline constexpr std::size_t kLogTextMaxBytes = 256;

// `text` to be formatted into a log line escaped, and cut when its escaped form is longer than
// `max_bytes`. Refers to `text`: for formatting at once.
struct LogText {
  std::string_view text;
  std::size_t max_bytes = kLogTextMaxBytes;
};

// An outside text for a log line (or an error text that goes into one), at most
// kLogTextMaxBytes of it shown.
constexpr LogText outside_text(std::string_view text) noexcept { return LogText{text}; }

// Whether `text` is written into a log line as it is: nothing in it to escape.
bool log_text_is_plain(std::string_view text) noexcept;

// Appends `text`, escaped, to `out`. When its escaped form is longer than `max_bytes`, only the
// characters that fit whole in `max_bytes` are appended (an escape or a UTF-8 sequence is never
// split), then " ... (N bytes in all)".
void append_log_text(std::string_view text, std::size_t max_bytes, std::string& out);

}  // namespace halvenor

template <>
struct fmt::formatter<halvenor::LogText> {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    return ctx.begin();
  }
  fmt::format_context::iterator format(const halvenor::LogText& t, fmt::format_context& ctx) const;
};
