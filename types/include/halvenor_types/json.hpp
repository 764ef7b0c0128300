// A small validating JSON reader that keeps what the platform's decoders need and generic
// JSON trees drop: member order, repeated member names, the raw text of numbers, and the
// position of syntax errors.
#pragma once

#include <cstddef>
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

// Takes the events of one document, each string, key and number whole (a number as its raw
// text). Any of them returning false stops the reading.
class EventSink {
 public:
  virtual bool begin_object() = 0;
  virtual bool end_object() = 0;
  virtual bool begin_array() = 0;
  virtual bool end_array() = 0;
  virtual bool key(std::string_view name) = 0;
  virtual bool string(std::string_view text) = 0;
  virtual bool number(std::string_view raw) = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool null() = 0;

 protected:
  ~EventSink() = default;
};

// Hands the events of `text` to `sink`. True when `text` is a document that parse accepts and
// `sink` took every event; false (no error text) otherwise, to be read by parse for the error.
bool read_events(std::string_view text, EventSink& sink);

}  // namespace json
}  // namespace halvenor
