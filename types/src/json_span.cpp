/*
 * Locates a value inside JSON text and returns the characters exactly as written, without building
 * a tree. The lookups step over tokens with skip_value and skip_string and return views into the
 * caller's text, which must outlive them. The scan follows quotes, brackets and separators only,
 * so it relies on the text being valid JSON. single_line differs in returning a changed copy.
 */
#include "halvenor_types/json_span.hpp"

#include "halvenor_types/json.hpp"

namespace halvenor::json {
namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns text.size() when nothing but white space is left, so callers compare before they index.
std::size_t skip_space(std::string_view text, std::size_t i) noexcept {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

// `i` at an opening quote: the index just past the closing quote (text.size() if unclosed).
std::size_t skip_string(std::string_view text, std::size_t i) noexcept {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// `i` at the first character of a value: the index just past it.
std::size_t skip_value(std::string_view text, std::size_t i) noexcept {
  if (i >= text.size()) return text.size();
  const char c = text[i];
  if (c == '"') return skip_string(text, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char d = text[i];
      // Strings are skipped whole, so a bracket inside one does not change the depth.
      if (d == '"') {
        i = skip_string(text, i);
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        // In [1,[2]] the depth runs 1, 2, 1, 0, and the scan ends at the outer bracket.
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  // A number or a literal: up to the next delimiter.
  while (i < text.size() && !is_space(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

// The unescaped contents of the string token text[begin, end) (quotes included).
std::string string_contents(std::string_view token) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto parsed = parse(token);
  return parsed && parsed->is_string() ? parsed->text : std::string(inner);
}

}  // namespace

std::optional<std::string_view> value_span(std::string_view text) {
  const std::size_t begin = skip_space(text, 0);
  if (begin >= text.size()) return std::nullopt;
  const std::size_t end = skip_value(text, begin);
  return text.substr(begin, end - begin);
}

std::optional<std::string_view> member_span(std::string_view text, std::string_view name) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  i = skip_space(text, i + 1);
  // One pass per member of the outer object. Values are skipped whole, so a nested member of the
  // same name is not seen, and the first match wins.
  while (i < text.size() && text[i] == '"') {
    const std::size_t name_end = skip_string(text, i);
    const std::string_view token = text.substr(i, name_end - i);
    i = skip_space(text, name_end);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    const std::size_t value_begin = skip_space(text, i + 1);
    const std::size_t value_end = skip_value(text, value_begin);
    // The size test comes first because string_contents removes two quotes, and the subtraction
    // would wrap on a shorter token.
    if (token.size() >= 2 && string_contents(token) == name) {
      return text.substr(value_begin, value_end - value_begin);
    }
    i = skip_space(text, value_end);
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    i = skip_space(text, i + 1);
  }
  return std::nullopt;
}

std::optional<std::string_view> element_span(std::string_view text, std::size_t index) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  i = skip_space(text, i + 1);
  for (std::size_t n = 0; i < text.size() && text[i] != ']'; ++n) {
    const std::size_t end = skip_value(text, i);
    if (n == index) return text.substr(i, end - i);
    i = skip_space(text, end);
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    i = skip_space(text, i + 1);
  }
  return std::nullopt;
}

// Replaces characters one for one, so the length stays the same and CR LF becomes two spaces.
std::string single_line(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '\r' || c == '\n') {
      out[i] = ' ';
    }
  }
  return out;
}

}  // namespace halvenor::json
