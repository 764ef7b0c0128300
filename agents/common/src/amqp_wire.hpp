// Conversions between the client's types and rabbitmq-c's: byte strings, time-outs and
// argument tables.
#pragma once

#include <amqp.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "halvenor_common/amqp_client.hpp"

namespace halvenor::amqp::detail {

inline std::string to_string(amqp_bytes_t bytes) {
  // The copy goes by length, so the bytes need no terminator and may contain NUL. A null pointer
  // or zero length gives an empty string.
  if (bytes.len == 0 || bytes.bytes == nullptr) return {};
  return {static_cast<const char*>(bytes.bytes), bytes.len};
}

// The result points into `s`, which must outlive it and stay unchanged meanwhile.
inline amqp_bytes_t as_bytes(const std::string& s) {
  amqp_bytes_t b;
  b.len = s.size();
  b.bytes = const_cast<char*>(s.data());
  return b;
}

inline timeval to_timeval(std::chrono::seconds s) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(s.count());
  return tv;
}

// An argument table that borrows the strings of `args` for the duration of one call.
class Table {
 public:
  explicit Table(const Arguments& args) {
    entries_.reserve(args.size());
    for (const auto& [key, field] : args) {
      amqp_table_entry_t e{};
      e.key = as_bytes(key);
      if (const auto* s = std::get_if<std::string>(&field.value)) {
        e.value.kind = AMQP_FIELD_KIND_UTF8;
        e.value.value.bytes = as_bytes(*s);
      } else if (const auto* i = std::get_if<std::int64_t>(&field.value)) {
        e.value.kind = AMQP_FIELD_KIND_I64;
        e.value.value.i64 = *i;
      } else {
        e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
        // The remaining alternative has to be bool; std::get would throw std::bad_variant_access
        // for another type.
        e.value.value.boolean = std::get<bool>(field.value) ? 1 : 0;
      }
      entries_.push_back(e);
    }
    table_.num_entries = static_cast<int>(entries_.size());
    // The pointer is taken only after the last push_back, since a growing vector may move its
    // entries. An empty table has zero entries and a null pointer.
    table_.entries = entries_.empty() ? nullptr : entries_.data();
  }
  // This is a shallow copy: its entries still belong to this Table and their strings to `args`, so
  // both must outlive its use.
  amqp_table_t get() const { return table_; }

 private:
  std::vector<amqp_table_entry_t> entries_;
  amqp_table_t table_{};
};

}  // namespace halvenor::amqp::detail
