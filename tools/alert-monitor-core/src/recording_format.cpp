/*
 * Writes and reads the recording's format: one JSON object per line with time, transport, type and
 * data. Writing puts the data's original text into the line after bringing it onto one line.
 * Reading parses the line to check its members, then cuts the data out of the text again, so its
 * spelling is kept. Anything that is not a complete record yields an empty optional, not an error.
 * Both directions use the same name tables, so a written name is one the reader knows.
 */
#include "alert_monitor_core/recording_format.hpp"

#include <ctime>

#include <fmt/format.h>

#include "halvenor_types/core.hpp"
#include "halvenor_types/decode.hpp"
#include "halvenor_types/json.hpp"
#include "halvenor_types/json_span.hpp"

namespace alert_monitor {

namespace {

// The first member named `name`, as the span lookup of "data" takes the first one too.
const halvenor::json::Value* member(const halvenor::json::Value& object, std::string_view name) {
  for (const auto& m : object.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

// The times a recording holds: far from both ends of the system clock's range.
constexpr std::chrono::sys_days kFirstDay = std::chrono::year{1970} / 1 / 1;
// Exclusive: the last time accepted is just before this day begins.
constexpr std::chrono::sys_days kEndDay = std::chrono::year{2200} / 1 / 1;

}  // namespace

std::string_view to_string(RecordTransport transport) noexcept {
  switch (transport) {
    case RecordTransport::WebSocket:
      return "websocket";
    case RecordTransport::Quic:
      return "quic";
    case RecordTransport::Amqp:
      return "amqp";
  }
  // Reached only by a value that is none of the enumerators.
  return "websocket";
}

std::string_view to_string(RecordType type) noexcept {
  switch (type) {
    case RecordType::Alert:
      return "Alert";
    case RecordType::NewsContext:
      return "NewsContext";
    case RecordType::Evaluated:
      return "Evaluated";
  }
  return "Alert";
}

std::optional<RecordTransport> record_transport_named(std::string_view name) noexcept {
  // Compares with what `to_string` writes, exactly and with upper and lower case distinct. A new
  // enumerator has to be added to this list too, or its lines will not read back.
  for (auto t : {RecordTransport::WebSocket, RecordTransport::Quic, RecordTransport::Amqp}) {
    if (to_string(t) == name) return t;
  }
  return std::nullopt;
}

std::optional<RecordType> record_type_named(std::string_view name) noexcept {
  for (auto t : {RecordType::Alert, RecordType::NewsContext, RecordType::Evaluated}) {
    if (to_string(t) == name) return t;
  }
  return std::nullopt;
}

std::string record_time_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(time.time_since_epoch());
  auto secs = duration_cast<seconds>(since_epoch);
  auto micros = since_epoch - secs;
  // The cast to seconds cuts toward zero, which leaves a negative fraction before 1970. A quarter
  // second before the epoch gives 0 and -250000, corrected to -1 and 750000, so it prints as
  // 23:59:59.750000.
  if (micros.count() < 0) {
    micros += seconds{1};
    secs -= seconds{1};
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm utc{};
  gmtime_r(&t, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     micros.count());
}

std::optional<std::chrono::system_clock::time_point> parse_record_time(std::string_view text) {
  using namespace std::chrono;
  // The recorder's form only; the RFC 3339 reader takes the rest (digits, ranges, the calendar).
  if (text.size() < 20 || text[10] != 'T' || text.back() != 'Z') return std::nullopt;
  std::optional<halvenor::Instant> at;
  if (text.substr(11, 8) == "23:59:60") {
    // The reader has no leap seconds: read it as the last second of the day, one second on.
    std::string shifted(text);
    // Positions 17 and 18 hold the seconds. 2016-12-31T23:59:60.5Z is read as 23:59:59.5 and
    // becomes 00:00:00.5 on January 1 after the added second.
    shifted[17] = '5';
    shifted[18] = '9';
    if (auto r = halvenor::decode::parse_rfc3339(shifted)) at = *r + seconds{1};
  } else if (auto r = halvenor::decode::parse_rfc3339(text)) {
    at = *r;
  }
  // Checked after the leap second shift, so 2199-12-31T23:59:60Z lands on the end day and is
  // refused. The range also keeps the conversion below from overflowing a clock that counts
  // nanoseconds in 64 bits.
  if (!at || at->seconds() < kFirstDay || at->seconds() >= kEndDay) return std::nullopt;
  return system_clock::time_point{
      duration_cast<system_clock::duration>(at->seconds().time_since_epoch() + at->subsecond())};
}

std::string record_line(std::chrono::system_clock::time_point received, RecordTransport transport,
                        RecordType type, std::string_view data) {
  // The doubled brace is how fmt writes a single one; the object is closed after the data has been
  // appended.
  std::string line = fmt::format(R"({{"received":"{}","transport":"{}","type":"{}","data":)",
                                 record_time_text(received), to_string(transport),
                                 to_string(type));
  // The span leaves out white space around the value. If no value is found, the text is used as it
  // came.
  line += halvenor::json::single_line(halvenor::json::value_span(data).value_or(data));
  line += "}\n";
  return line;
}

std::optional<RecordedLine> parse_record_line(std::string_view line) {
  const auto value = halvenor::json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* received = member(*value, "received");
  const auto* transport = member(*value, "transport");
  const auto* type = member(*value, "type");
  if (!received || !received->is_string() || !transport || !transport->is_string() || !type ||
      !type->is_string() || !member(*value, "data")) {
    return std::nullopt;
  }
  const auto transport_value = record_transport_named(transport->text);
  const auto type_value = record_type_named(type->text);
  const auto at = parse_record_time(received->text);
  // Cut from the line instead of written from the parsed value, so number spelling, escapes and
  // member order stay as recorded.
  const auto data = halvenor::json::member_span(line, "data");
  if (!transport_value || !type_value || !at || !data) return std::nullopt;
  // The data is copied, so the result does not depend on the caller's line.
  return RecordedLine{*at, *transport_value, *type_value, std::string(*data)};
}

}  // namespace alert_monitor
