// The line format of a recording, written by the monitor's recorder and read back by alert-feed's
// replay. Every line is one JSON object:
//
//   {"received":"2026-12-16T19:40:01.123456Z","transport":"websocket","type":"Alert","data":{...}}
//
// "received" is when the message arrived, in UTC with six fraction digits and the letter Z;
// "data" is the message's data exactly as received, with line breaks between tokens turned into
// spaces so that the record stays on one line. No I/O here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace alert_monitor {

enum class RecordTransport : unsigned char { WebSocket, Quic, Amqp };
enum class RecordType : unsigned char { Alert, NewsContext, Evaluated };

// "websocket", "quic", "amqp"; "Alert", "NewsContext", "Evaluated".
std::string_view to_string(RecordTransport transport) noexcept;
std::string_view to_string(RecordType type) noexcept;
// The value a name above stands for; nothing for any other text.
std::optional<RecordTransport> record_transport_named(std::string_view name) noexcept;
std::optional<RecordType> record_type_named(std::string_view name) noexcept;

// "2026-12-16T19:40:01.123456Z": the time in UTC to the microsecond.
std::string record_time_text(std::chrono::system_clock::time_point time);

// The time of a "received" text: an RFC 3339 date-time with the letter T and the letter Z (the
// form the recorder writes; any number of fraction digits) that names a real UTC date and time
// of day in the years 1970 to 2199. A leap second (23:59:60) counts as the first second of the
// next day. Nothing for anything else.
std::optional<std::chrono::system_clock::time_point> parse_record_time(std::string_view text);

// One recording line, line feed included. `data` is the JSON value as received.
std::string record_line(std::chrono::system_clock::time_point received, RecordTransport transport,
                        RecordType type, std::string_view data);

struct RecordedLine {
  std::chrono::system_clock::time_point received;
  RecordTransport transport = RecordTransport::WebSocket;
  RecordType type = RecordType::Alert;
  std::string data;  // the data value's text as recorded
};

// The record a line holds (without its line break). Nothing for a line that is not a recording
// line: not one JSON object (a torn last line), a member missing or not of its kind, a transport
// or type other than those above, or a time `parse_record_time` refuses.
std::optional<RecordedLine> parse_record_line(std::string_view line);

}  // namespace alert_monitor
