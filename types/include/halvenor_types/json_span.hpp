// Where a value sits in a JSON text, found without building a tree: for passing a message's
// payload on byte for byte (a recording, a replay) rather than re-encoding it.
//
// Every function here expects a text that is already known to be valid JSON (it has been
// parsed); on other input they return nothing or an unspecified span, never read out of bounds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvenor::json {

// The text's one value, without the white space around it.
std::optional<std::string_view> value_span(std::string_view text);

// The value of the first member named `name` of the text's top-level object (names compared
// after unescaping, as a decoder compares them); nothing when the text is not an object or has
// no such member.
std::optional<std::string_view> member_span(std::string_view text, std::string_view name);

// Element `index` (from 0) of the text's top-level array; nothing when the text is not an array
// or is shorter.
std::optional<std::string_view> element_span(std::string_view text, std::size_t index);

// The text with every carriage return and line feed outside strings replaced by a space, so that
// it fits on one line and still reads as the same JSON value (inside a valid JSON string they
// cannot appear raw).
std::string single_line(std::string_view text);

}  // namespace halvenor::json
