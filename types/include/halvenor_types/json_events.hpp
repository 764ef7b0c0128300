// Reading a document as a stream of events straight into a decoder: the parser calls the
// sink's own members, which the compiler sees and inlines, so an event costs little more than
// what the sink does with it. Include it only where a decoder reads from events: it brings the
// whole parser with it.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/basic_parser_impl.hpp>

#include "halvenor_types/json.hpp"

namespace halvenor::json {

// Takes the events of one document, each string, key and number whole (a number as its raw
// text, and its value where the parser's is exact). Any of them returning false stops the
// reading.
template <class S>
concept EventSink = requires(S& s, std::string_view text, const NumberValue& number, bool b) {
  { s.begin_object() } -> std::same_as<bool>;
  { s.end_object() } -> std::same_as<bool>;
  { s.begin_array() } -> std::same_as<bool>;
  { s.end_array() } -> std::same_as<bool>;
  { s.key(text) } -> std::same_as<bool>;
  { s.string(text) } -> std::same_as<bool>;
  { s.number(text, number) } -> std::same_as<bool>;
  { s.boolean(b) } -> std::same_as<bool>;
  { s.null() } -> std::same_as<bool>;
};

namespace detail {

// What every reading of a document allows: no comments, no trailing commas, valid UTF-8, and a
// depth that any message of the platform stays well inside.
boost::json::parse_options reader_options() noexcept;

// The sizes every reader's parser handler lets through: any. What bounds a document is its
// depth (reader_options) and the length of its text.
struct UnboundedSizes {
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);
};

// Hands whole strings, keys and numbers to a sink; refuses what json::parse refuses.
template <EventSink Sink>
class SinkHandler : public UnboundedSizes {
 public:
  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  void start(Sink* sink) {
    sink_ = sink;
    part_.clear();
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_array_begin(error_code& ec) { return check(sink_->begin_array(), ec); }
  bool on_array_end(std::size_t, error_code& ec) { return check(sink_->end_array(), ec); }
  bool on_object_begin(error_code& ec) { return check(sink_->begin_object(), ec); }
  bool on_object_end(std::size_t, error_code& ec) { return check(sink_->end_object(), ec); }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    return check(sink_->string(whole(s)), ec);
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code& ec) {
    return check(sink_->key(whole(s)), ec);
  }
  bool on_number_part(string_view s, error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code& ec) {
    const std::string_view text = whole(s);
    NumberValue value;
    if (i != 0 || text.front() != '-') {
      value.form = NumberValue::Form::Signed;
      value.exact.signed_value = i;
    }
    return check(sink_->number(text, value), ec);
  }
  bool on_uint64(std::uint64_t u, string_view s, error_code& ec) {
    NumberValue value;
    value.form = NumberValue::Form::Unsigned;
    value.exact.unsigned_value = u;
    return check(sink_->number(whole(s), value), ec);
  }
  bool on_double(double d, string_view s, error_code& ec) {
    // The parser turns 1e400 into infinity; no kind of this system can hold that.
    if (!std::isfinite(d)) return check(false, ec);
    const std::string_view text = whole(s);
    NumberValue value;
    if (exact_decimal(text)) {
      value.form = NumberValue::Form::Decimal;
      value.exact.decimal = d;
    }
    return check(sink_->number(text, value), ec);
  }
  bool on_bool(bool b, error_code& ec) { return check(sink_->boolean(b), ec); }
  bool on_null(error_code& ec) { return check(sink_->null(), ec); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  static bool check(bool ok, error_code& ec) {
    if (!ok) ec = boost::json::error::exception;
    return ok;
  }

  // The parser's double for a number without exponent is its digits as an integer divided by
  // a power of ten, both exact below 16 digits: a text of at most 16 characters besides the
  // sign holds at most 15 digits beside its point.
  static bool exact_decimal(std::string_view text) noexcept {
    const std::size_t sign = text.front() == '-' ? 1 : 0;
    if (text.size() - sign > 16) return false;
    bool exponent = false;
    for (const char c : text) exponent |= (c | 0x20) == 'e';
    return !exponent;
  }

  // The whole text whose last piece is `s`; valid until the next event.
  std::string_view whole(string_view s) {
    if (part_.empty()) return {s.data(), s.size()};
    part_.append(s.data(), s.size());
    joined_.swap(part_);
    part_.clear();
    return joined_;
  }

  Sink* sink_ = nullptr;
  std::string part_;
  std::string joined_;
};

}  // namespace detail

// Hands the events of `text` to `sink`. True when `text` is a document that parse accepts and
// `sink` took every event; false (no error text) otherwise, to be read by parse for the error.
template <EventSink Sink>
bool read_events(std::string_view text, Sink& sink) {
  // One parser per thread and kind of sink: its stacks keep their capacity from one message to
  // the next.
  thread_local boost::json::basic_parser<detail::SinkHandler<Sink>> parser(
      detail::reader_options());
  parser.reset();
  parser.handler().start(&sink);
  boost::json::error_code ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  return !ec && used == text.size();
}

}  // namespace halvenor::json
