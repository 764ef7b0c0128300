// The JSON reader: Boost.JSON's event parser feeding an order-preserving tree.
#include "halvenor_types/json.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace halvenor::json {
namespace {

namespace bj = boost::json;

// Deep enough for any message of the platform, shallow enough that destroying a tree by
// recursion stays well inside the stack.
constexpr std::size_t kMaxDepth = 128;

// Builds the tree on a stack of members: a container is pushed when it begins, its children
// are pushed above it, and when it ends the children are moved into it at once (one exact
// allocation per container). Array elements use the member's value and leave the name empty.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  void clear() {
    stack_.clear();
    key_.clear();
    part_.clear();
    has_key_ = false;
    error_.clear();
  }

  Value take_root() { return std::move(stack_.front().value); }
  const std::string& error() const noexcept { return error_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    push().kind = Kind::Array;
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    Value& array = stack_[stack_.size() - n - 1].value;
    array.items.reserve(n);
    for (auto it = stack_.end() - static_cast<std::ptrdiff_t>(n); it != stack_.end(); ++it) {
      array.items.push_back(std::move(it->value));
    }
    stack_.resize(stack_.size() - n);
    return true;
  }

  bool on_object_begin(bj::error_code&) {
    push().kind = Kind::Object;
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    Value& object = stack_[stack_.size() - n - 1].value;
    object.members.reserve(n);
    for (auto it = stack_.end() - static_cast<std::ptrdiff_t>(n); it != stack_.end(); ++it) {
      object.members.push_back(std::move(*it));
    }
    stack_.resize(stack_.size() - n);
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    Value& v = push();
    v.kind = Kind::String;
    finish_part(v.text, s);
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.clear();
    finish_part(key_, s);
    has_key_ = true;
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    if (!std::isfinite(d)) {
      // The reader would turn 1e400 into infinity; no kind of this system can hold that.
      error_ = "number out of range";
      ec = bj::error::exception;
      return false;
    }
    return number(s);
  }

  bool on_bool(bool b, bj::error_code&) {
    Value& v = push();
    v.kind = Kind::Bool;
    v.boolean = b;
    return true;
  }
  bool on_null(bj::error_code&) {
    push();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  Value& push() {
    Member& m = stack_.emplace_back();
    if (has_key_) {
      m.name.assign(key_);
      has_key_ = false;
    }
    return m.value;
  }

  // `s` is the last piece of a string, key or number whose earlier pieces are in part_.
  void finish_part(std::string& out, bj::string_view s) {
    if (part_.empty()) {
      out.assign(s.data(), s.size());
    } else {
      part_.append(s.data(), s.size());
      out.assign(part_);
      part_.clear();
    }
  }

  bool number(bj::string_view s) {
    Value& v = push();
    v.kind = Kind::Number;
    finish_part(v.text, s);
    return true;
  }

  std::vector<Member> stack_;
  std::string key_;
  std::string part_;
  bool has_key_ = false;
  std::string error_;
};

bj::parse_options reader_options() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  return opt;
}

// One parser per thread: its stacks keep their capacity from one message to the next.
bj::basic_parser<TreeBuilder>& thread_parser() {
  thread_local bj::basic_parser<TreeBuilder> parser(reader_options());
  return parser;
}

}  // namespace

Position position_of(std::string_view text, std::size_t offset) noexcept {
  if (offset > text.size()) offset = text.size();
  Position pos;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++pos.line;
      line_start = i + 1;
    }
  }
  pos.column = offset - line_start + 1;
  return pos;
}

std::string at_position(std::string_view text, std::size_t offset) {
  Position pos = position_of(text, offset);
  return fmt::format("at line {} column {}", pos.line, pos.column);
}

tl::expected<Value, DecodeError> parse(std::string_view text) {
  auto& parser = thread_parser();
  parser.reset();
  parser.handler().clear();
  bj::error_code ec;
  std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string what = parser.handler().error();
    if (what.empty()) {
      what = ec == bj::error::incomplete ? std::string("EOF while parsing a value") : ec.message();
    }
    parser.handler().clear();
    return tl::unexpected(DecodeError{fmt::format("{} {}", what, at_position(text, used))});
  }
  if (used < text.size()) {
    parser.handler().clear();
    return tl::unexpected(DecodeError{"trailing characters " + at_position(text, used)});
  }
  Value root = parser.handler().take_root();
  parser.handler().clear();
  return root;
}

}  // namespace halvenor::json
