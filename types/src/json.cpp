// The JSON reader: Boost.JSON's event parser feeding an order-preserving tree.
#include "halvenor_types/json.hpp"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "halvenor_types/json_events.hpp"

namespace halvenor::json {
namespace {

namespace bj = boost::json;

// Deep enough for any message of the platform, shallow enough that destroying a tree by
// recursion stays well inside the stack.
constexpr std::size_t kMaxDepth = 128;

// Builds the tree in place: every container is filled directly in its parent, and a target that
// held an earlier document keeps its strings and vectors, so a document shaped like the previous
// one is read without allocating.
class TreeBuilder : public detail::UnboundedSizes {
 public:
  void start(Value* target) {
    target_ = target;
    open_.clear();
    part_.clear();
    error_.clear();
  }
  const std::string& error() const noexcept { return error_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    open(Kind::Array);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    close();
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    open(Kind::Object);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    close();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    finish_part(scalar(Kind::String).text, s);
    return true;
  }

  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    // The member is created here and its value filled by the next event.
    Open& parent = open_.back();
    Value& object = *parent.value;
    if (parent.count == object.members.size()) object.members.emplace_back();
    finish_part(object.members[parent.count].name, s);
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
    scalar(Kind::Bool).boolean = b;
    return true;
  }
  bool on_null(bj::error_code&) {
    scalar(Kind::Null);
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Open {
    Value* value;
    std::size_t count;  // children filled so far
  };

  // The value the next event fills: the root, the next array element, or the value of the
  // member whose key came last.
  Value& next() {
    if (open_.empty()) return *target_;
    Open& parent = open_.back();
    Value& container = *parent.value;
    if (container.kind == Kind::Object) return container.members[parent.count++].value;
    if (parent.count == container.items.size()) container.items.emplace_back();
    return container.items[parent.count++];
  }

  Value& scalar(Kind kind) {
    Value& v = next();
    v.kind = kind;
    v.boolean = false;
    if (!v.items.empty()) v.items.clear();
    if (!v.members.empty()) v.members.clear();
    return v;
  }

  void open(Kind kind) {
    Value& v = next();
    v.kind = kind;
    v.boolean = false;
    v.text.clear();
    if (kind == Kind::Object) {
      if (!v.items.empty()) v.items.clear();
    } else if (!v.members.empty()) {
      v.members.clear();
    }
    open_.push_back(Open{&v, 0});
  }

  // Drops what an earlier document left beyond this container's children.
  void close() {
    Open done = open_.back();
    open_.pop_back();
    Value& v = *done.value;
    if (v.kind == Kind::Object) {
      if (v.members.size() > done.count) v.members.erase(v.members.begin() + static_cast<std::ptrdiff_t>(done.count), v.members.end());
    } else if (v.items.size() > done.count) {
      v.items.erase(v.items.begin() + static_cast<std::ptrdiff_t>(done.count), v.items.end());
    }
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
    finish_part(scalar(Kind::Number).text, s);
    return true;
  }

  Value* target_ = nullptr;
  std::vector<Open> open_;
  std::string part_;
  std::string error_;
};

// One parser per thread: its stacks keep their capacity from one message to the next.
bj::basic_parser<TreeBuilder>& thread_parser() {
  thread_local bj::basic_parser<TreeBuilder> parser(detail::reader_options());
  return parser;
}

}  // namespace

bj::parse_options detail::reader_options() noexcept {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  return opt;
}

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

tl::expected<void, DecodeError> parse_into(std::string_view text, Value& target) {
  auto& parser = thread_parser();
  parser.reset();
  parser.handler().start(&target);
  bj::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    std::string what = parser.handler().error();
    if (what.empty()) {
      what = ec == bj::error::incomplete ? std::string("EOF while parsing a value") : ec.message();
    }
    return tl::unexpected(DecodeError{fmt::format("{} {}", what, at_position(text, used))});
  }
  if (used < text.size()) {
    return tl::unexpected(DecodeError{"trailing characters " + at_position(text, used)});
  }
  return {};
}

tl::expected<Value, DecodeError> parse(std::string_view text) {
  Value root;
  if (auto r = parse_into(text, root); !r) return tl::unexpected(std::move(r.error()));
  return root;
}

}  // namespace halvenor::json
