// A small validating JSON reader that keeps what the platform's decoders need and generic
// JSON trees drop: member order, repeated member names, the raw text of numbers, and the
// position of syntax errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace halvenor {

// A decode failure with a human-readable description (line and column for syntax faults).
struct DecodeError {
  std::string description;
};

namespace json {

enum class Kind : unsigned char { Null, Bool, Number, String, Array, Object };

struct Member;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  // For String: the unescaped contents (valid UTF-8). For Number: the number's raw text as
  // written in the document (e.g. "-12", "1.5e6"), so integer kinds can check range exactly.
  std::string text;
  std::vector<Value> items;      // Array elements
  std::vector<Member> members;   // Object members, in document order, duplicates kept

  bool is_null() const noexcept { return kind == Kind::Null; }
  bool is_object() const noexcept { return kind == Kind::Object; }
  bool is_array() const noexcept { return kind == Kind::Array; }
  bool is_string() const noexcept { return kind == Kind::String; }
  bool is_number() const noexcept { return kind == Kind::Number; }
  bool is_bool() const noexcept { return kind == Kind::Bool; }
};

struct Member {
  std::string name;
  Value value;
};

// 1-based line and column of a byte offset in a document (columns count bytes).
struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};
Position position_of(std::string_view text, std::size_t offset) noexcept;
// "at line L column C" for a byte offset in `text`.
std::string at_position(std::string_view text, std::size_t offset);

// Parses exactly one JSON value (RFC 8259, UTF-8 validated), optionally surrounded by white
// space. Errors: syntax faults with "at line L column C", trailing characters.
tl::expected<Value, DecodeError> parse(std::string_view text);

// The same, into `target`, reusing the strings and vectors it holds from an earlier document:
// a long-lived target per thread reads documents of a steady shape without allocating. On
// failure `target` holds an unspecified partial tree.
tl::expected<void, DecodeError> parse_into(std::string_view text, Value& target);

// The value the parser computed for a number, where that value is exact: an integer within i64
// (`Signed`) or u64 (`Unsigned`, above i64), or a decimal of at most 15 digits and no exponent
// (`Decimal`: digits and power of ten are exact doubles and one division rounds them, so it is
// the correctly rounded value). `Text` for anything else, and for -0, whose sign the parser's
// integer drops: the raw text is read instead.
struct NumberValue {
  enum class Form : unsigned char { Text, Signed, Unsigned, Decimal };
  Form form = Form::Text;
  union Exact {
    std::int64_t signed_value;
    std::uint64_t unsigned_value;
    double decimal;
  } exact{0};
};

}  // namespace json
}  // namespace halvenor
