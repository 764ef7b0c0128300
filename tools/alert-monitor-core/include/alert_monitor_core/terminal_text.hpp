// Texts from outside (the alert server, the broker) made fit for the terminal and kept small,
// once, where they enter a row or a news notice, so that no later sink (the frame, a
// notification's arguments) sees anything else.
//
// Every character a terminal could act on instead of showing it becomes one U+FFFD, which the
// width and cut rules count as one character like any other: the C0 controls U+0000-U+001F
// (escape, tab and line feed among them), DEL, the C1 controls U+0080-U+009F, the line and
// paragraph separators U+2028/U+2029 and the bidirectional controls U+202A-U+202E and
// U+2066-U+2069. A byte that is not part of valid UTF-8 becomes U+FFFD too.
//
// A text keeps at most its first kKeptTextBytes bytes (cut before a character that would not
// fit): far more than any column, cut rule or notification shows, so frames are the same, and
// a row of a large message holds a few KiB instead of the message.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_core/formatter.hpp"
#include "halvenor_common/text_controls.hpp"
#include "halvenor_types/news.hpp"

namespace alert_monitor {

inline constexpr std::size_t kKeptTextBytes = 4096;
// A list of texts keeps at most this many entries, and kKeptTextBytes bytes of them in all.
inline constexpr std::size_t kKeptListEntries = 64;
inline constexpr char32_t kPlaceholderChar = U'\uFFFD';
inline constexpr std::string_view kPlaceholder = "\xEF\xBF\xBD";

// Whether the terminal would show `c` rather than act on it.
constexpr bool terminal_shows(char32_t c) noexcept { return !halvenor::is_control_character(c); }
constexpr char32_t terminal_safe(char32_t c) noexcept {
  return terminal_shows(c) ? c : kPlaceholderChar;
}

// Whether `text` would be given to the terminal as it is: valid UTF-8 of shown characters.
bool terminal_safe_as_is(std::string_view text) noexcept;

// `text` made safe and cut to at most `max_bytes`.
std::string terminal_safe_copy(std::string_view text, std::size_t max_bytes = kKeptTextBytes);

// The same in place. A text that is safe, within the bound and not holding much more storage
// than it uses is left alone, without allocating; any other is replaced by a copy that holds
// only what it keeps, so the storage of a long text is given back.
void keep_terminal_safe(std::string& text, std::size_t max_bytes = kKeptTextBytes);
void keep_terminal_safe(std::optional<std::string>& text);
// Entries after the first kKeptListEntries, or after kKeptTextBytes of text, are dropped.
void keep_terminal_safe(std::vector<std::string>& list);

// Every text and list of a row (and its type code).
void keep_terminal_safe(AlertRow& row);
// The symbol, keywords and articles of a news context.
void keep_terminal_safe(halvenor::NewsContext& context);

}  // namespace alert_monitor
