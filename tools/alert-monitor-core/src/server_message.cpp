#include "alert_monitor_core/server_message.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_core/memory_return.hpp"
#include "alert_monitor_core/recorder.hpp"
#include "alert_monitor_core/terminal_text.hpp"
#include "halvenor_common/log_text.hpp"
#include "halvenor_types/decode.hpp"
#include "halvenor_types/decode_events.hpp"
#include "halvenor_types/json_span.hpp"

namespace alert_monitor {
namespace {

namespace json = halvenor::json;
namespace decode = halvenor::decode;
using halvenor::DecodeError;

constexpr std::string_view kMessageExpecting = "adjacently tagged enum ServerMessage";
// Same order as the values of Variant: read_variant casts the index found here to that enum, so a
// name added or moved here needs the same change there.
constexpr std::array<std::string_view, 4> kVariantNames = {"Alert", "NewsContext", "Status",
                                                           "Ping"};

enum class Variant { Alert = 0, NewsContext = 1, Status = 2, Ping = 3 };

// An index is turned into the enumerator of the same number: "Status" is found at 2 and gives
// Variant::Status. Names are compared exactly, including case.
tl::expected<Variant, DecodeError> read_variant(const json::Value& value) {
  if (!value.is_string()) return decode::invalid_type(value, "variant identifier");
  for (std::size_t i = 0; i < kVariantNames.size(); ++i) {
    if (value.text == kVariantNames[i]) return static_cast<Variant>(i);
  }
  return decode::unknown_variant(value.text, kVariantNames);
}

constexpr decode::Fields kStatusFields{
    decode::required<&server_message::Status::connected, decode::read_bool>("connected"),
};

tl::expected<ServerMessage, DecodeError> read_status(const json::Value& data) {
  if (!data.is_object()) return decode::invalid_type(data, "struct variant ServerMessage::Status");
  server_message::Status status;
  if (auto s = decode::read_members(data, kStatusFields, status); !s) {
    return tl::unexpected(std::move(s.error()));
  }
  return status;
}

// The payload of `variant`; `data` is null when the member was absent.
tl::expected<ServerMessage, DecodeError> read_payload(Variant variant, const json::Value* data) {
  if (data == nullptr) {
    // The server may omit data for Ping; every other variant carries a payload.
    if (variant == Variant::Ping) return server_message::Ping{};
    return decode::missing_field("data");
  }
  switch (variant) {
    case Variant::Alert: {
      if (!data->is_object()) return decode::invalid_type(*data, "struct AlertRowWrapper");
      auto row = AlertRow::from_json(*data);
      if (!row) return tl::unexpected(std::move(row.error()));
      return server_message::Alert{AlertRowWrapper{std::move(*row)}};
    }
    case Variant::NewsContext: {
      auto news = halvenor::NewsContext::from_json(*data);
      if (!news) return tl::unexpected(std::move(news.error()));
      keep_terminal_safe(*news);
      return server_message::NewsContext{std::move(*news)};
    }
    case Variant::Status:
      return read_status(*data);
    case Variant::Ping:
      if (!data->is_null()) return decode::invalid_type(*data, "unit variant ServerMessage::Ping");
      return server_message::Ping{};
  }
  return decode::invalid_type(*data, kMessageExpecting);
}

tl::expected<ServerMessage, DecodeError> read_object(const json::Value& object) {
  // Members are taken in document order: a "type" is checked as soon as it is read, and a
  // "data" that comes first is held until the "type" is known.
  std::optional<Variant> variant;
  // Points into the tree being read, so it is valid for as long as object is.
  const json::Value* data = nullptr;
  std::optional<ServerMessage> decoded;
  for (const auto& m : object.members) {
    if (m.name == "type") {
      if (variant) return decode::duplicate_field("type");
      auto v = read_variant(m.value);
      if (!v) return tl::unexpected(std::move(v.error()));
      variant = *v;
      // The payload came first and was held, as in {"data":{...},"type":"Alert"}; it can be read
      // now that its kind is known.
      if (data != nullptr) {
        auto r = read_payload(*variant, data);
        // Returning here means that a bad payload is reported ahead of faults in later members,
        // such as a second "type".
        if (!r) return r;
        decoded = std::move(*r);
      }
    } else if (m.name == "data") {
      if (data != nullptr) return decode::duplicate_field("data");
      data = &m.value;
      if (variant) {
        auto r = read_payload(*variant, data);
        if (!r) return r;
        decoded = std::move(*r);
      }
    }
  }
  if (!variant) return decode::missing_field("type");
  if (decoded) return std::move(*decoded);
  // Nothing was decoded although the type is known, so data is null here: a Ping succeeds and the
  // other variants report the missing field.
  return read_payload(*variant, data);
}

// The name is checked before the length, so ["Nope"] is an unknown variant and ["Alert"] a wrong
// length. Unlike the object form, a Ping needs its second element here: ["Ping",null].
tl::expected<ServerMessage, DecodeError> read_array(const json::Value& array) {
  const auto& items = array.items;
  if (items.empty()) return decode::invalid_length(0, kMessageExpecting);
  auto variant = read_variant(items[0]);
  if (!variant) return tl::unexpected(std::move(variant.error()));
  if (items.size() < 2) return decode::invalid_length(1, kMessageExpecting);
  if (items.size() > 2) return decode::invalid_length(items.size(), "fewer elements in array");
  return read_payload(*variant, &items[1]);
}

const char* target_of(ServerTransport transport) {
  return transport == ServerTransport::WebSocket ? "alert_monitor_core::ws_consumer"
                                                 : "alert_monitor_core::quic_consumer";
}

// Records an Alert or NewsContext with its data as the text holds it: the "data" member of the
// object form, the second element of the array form.
void record_text(const Recorder& recorder, RecordType type, std::string_view text,
                 ServerTransport transport) {
  auto data = json::member_span(text, "data");
  if (!data) data = json::element_span(text, 1);
  if (!data) return;
  recorder.record(
      transport == ServerTransport::WebSocket ? RecordTransport::WebSocket : RecordTransport::Quic,
      type, *data);
}

void record_message(const Recorder& recorder, const ServerMessage& message, std::string_view text,
                    ServerTransport transport) {
  if (std::holds_alternative<server_message::Alert>(message)) {
    record_text(recorder, RecordType::Alert, text, transport);
  } else if (std::holds_alternative<server_message::NewsContext>(message)) {
    record_text(recorder, RecordType::NewsContext, text, transport);
  }
}

// ---- straight from the parser's events ----------------------------------------------------

constexpr decode::FieldNames kVariantIndex{kVariantNames};
constexpr decode::Shape kStatusShape = decode::record_shape(kStatusFields);

template <class M>
M& emplace_kept(ServerMessage& message) {
  if (auto* m = std::get_if<M>(&message)) return *m;  // as the caller made it
  return message.emplace<M>();
}

bool emplace_message(void* out, std::size_t alternative, void** payload) {
  auto& message = *static_cast<ServerMessage*>(out);
  switch (static_cast<Variant>(alternative)) {
    case Variant::Alert:
      *payload = &emplace_kept<server_message::Alert>(message).data.row;
      return true;
    case Variant::NewsContext:
      *payload = &emplace_kept<server_message::NewsContext>(message).data;
      return true;
    case Variant::Status:
      *payload = &emplace_kept<server_message::Status>(message);
      return true;
    case Variant::Ping:
      emplace_kept<server_message::Ping>(message);
      return true;
  }
  return false;
}

// Only an Alert message, into the row `out`.
bool emplace_alert_only(void* out, std::size_t alternative, void** payload) {
  if (static_cast<Variant>(alternative) != Variant::Alert) return false;
  *payload = out;
  return true;
}

// {"type":...,"data":...} with other members skipped, or [type, data]: into a ServerMessage, or
// for an Alert message only, into its row.
struct MessageShapes {
  const decode::Shape* payloads[4];
  decode::Shape message;
  decode::Shape alert_only;
};

const MessageShapes& message_shapes() {
  static const MessageShapes shapes = [] {
    MessageShapes s{{&AlertRow::json_shape(), &halvenor::NewsContext::json_shape(), &kStatusShape,
                     nullptr},
                    {},
                    {}};
    s.message = decode::tagged_shape(decode::Shape::Kind::Adjacent, "type", "data", kVariantIndex,
                                     s.payloads, &emplace_message);
    s.alert_only = decode::tagged_shape(decode::Shape::Kind::Adjacent, "type", "data",
                                        kVariantIndex, s.payloads, &emplace_alert_only);
    return s;
  }();
  return shapes;
}

// Reads an Alert message into `row`, which must be default-constructed; false when the direct
// reading gave up, `row` then partly filled.
bool read_alert_direct(std::string_view text, AlertRow& row) {
  if (!decode::read_direct(text, message_shapes().alert_only, &row)) return false;
  keep_terminal_safe(row);
  return true;
}

// Reads any message into `message`; false when the direct reading gave up.
bool read_message_direct(std::string_view text, ServerMessage& message) {
  if (!decode::read_direct(text, message_shapes().message, &message)) return false;
  if (auto* alert = std::get_if<server_message::Alert>(&message)) {
    keep_terminal_safe(alert->data.row);
  } else if (auto* news = std::get_if<server_message::NewsContext>(&message)) {
    keep_terminal_safe(news->data);
  }
  return true;
}

}  // namespace

// The row is filled inside the optional, so it is not moved afterwards. An empty result means that
// this route gave up, not that the text is bad: the tree may still decode it.
std::optional<server_message::Alert> decode_server_alert_direct(std::string_view text) {
  std::optional<server_message::Alert> alert{std::in_place};
  if (!read_alert_direct(text, alert->data.row)) alert.reset();
  return alert;
}

std::optional<ServerMessage> decode_server_message_direct(std::string_view text) {
  std::optional<ServerMessage> message{std::in_place};
  if (!read_message_direct(text, *message)) message.reset();
  return message;
}

tl::expected<ServerMessage, DecodeError> decode_server_message(std::string_view text) {
  // Straight from the parser's events into the result (made an alert, the bulk of the traffic);
  // anything the direct reading is not sure of through the tree, which gives the error texts.
  tl::expected<ServerMessage, DecodeError> result{tl::in_place,
                                                  std::in_place_type<server_message::Alert>};
  if (!read_message_direct(text, *result)) result = decode_server_message_tree(text);
  return result;
}

tl::expected<ServerMessage, DecodeError> decode_server_message_tree(std::string_view text) {
  // One tree per thread, reused from message to message: the server's messages have a steady
  // shape, so after the first few they parse without allocating. Nothing decoded refers to it.
  thread_local json::Value tree;
  // Overwrites the tree of the previous message on this thread; pointers into it do not survive
  // this call.
  if (auto parsed = json::parse_into(text, tree); !parsed) {
    return tl::unexpected(std::move(parsed.error()));
  }
  const json::Value& value = tree;
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  // A bare string, number, boolean or null is valid JSON but not a message.
  return decode::invalid_type(value, kMessageExpecting);
}

namespace {

constexpr std::string_view kWsUndecodable = "Failed to parse WebSocket message";
constexpr std::string_view kQuicUndecodable = "QUIC alert: failed to parse message";
constexpr std::string_view kWsPing = "Received app-level ping, sending text pong";

// Through `line` when there is one, else straight to the transport's logger.
template <class... Args>
void write(log::LimitedLine* line, ServerTransport transport, spdlog::level::level_enum level,
           fmt::format_string<Args...> format, Args&&... args) {
  if (line != nullptr) {
    line->write(format, std::forward<Args>(args)...);
  } else {
    log::get(target_of(transport))->log(level, format, std::forward<Args>(args)...);
  }
}

void warn_undecodable(std::string_view text, ServerTransport transport,
                      std::string_view description, ServerLogLimits* limits) {
  log::LimitedLine* line = limits != nullptr ? &limits->undecodable : nullptr;
  if (transport == ServerTransport::WebSocket) {
    write(line, transport, spdlog::level::warn, "Failed to parse WebSocket message: {} - {}",
          halvenor::outside_text(description), halvenor::outside_text(text));
  } else {
    write(line, transport, spdlog::level::warn, "QUIC alert: failed to parse message: {} - {}",
          halvenor::outside_text(description), halvenor::outside_text(text));
  }
}

// `send` takes each event the message gives.
template <class Send>
void dispatch_to(ServerMessage&& message, ServerTransport transport, const Send& send,
                 const PongAction& pong, ServerLogLimits* limits) {
  const bool ws = transport == ServerTransport::WebSocket;
  // Looked up only where something is logged: alerts, the bulk of the traffic, log nothing.
  const auto logger = [transport] { return log::get(target_of(transport)); };
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, server_message::Alert>) {
          send(event::Row{std::move(m.data.row)});
        } else if constexpr (std::is_same_v<M, server_message::NewsContext>) {
          if (ws) {
            logger()->debug("Received NewsContext for {}", halvenor::outside_text(m.data.symbol));
          } else {
            logger()->debug("QUIC alert: received NewsContext for {}",
                            halvenor::outside_text(m.data.symbol));
          }
          send(event::News{std::move(m.data)});
        } else if constexpr (std::is_same_v<M, server_message::Status>) {
          if (ws) {
            logger()->debug("Received status: connected={}", m.connected);
          } else {
            logger()->debug("QUIC alert: status connected={}", m.connected);
          }
          if (m.connected) {
            send(event::Connected{});
          } else {
            send(event::Disconnected{});
          }
        } else {
          if (ws) {
            write(limits != nullptr ? &limits->ping : nullptr, transport, spdlog::level::info,
                  "Received app-level ping, sending text pong");
          }
          if (pong) pong();
        }
      },
      message);
}

// Counts a failure on `events`, records, and hands each event to `send`.
template <class Send>
void handle_decoded(tl::expected<ServerMessage, DecodeError>&& message, std::string_view text,
                    ServerTransport transport, const AlertEventSender& events, const Send& send,
                    const PongAction& pong, const Recorder* recorder, ServerLogLimits* limits) {
  if (!message) {
    events.note_undecodable();
    warn_undecodable(text, transport, message.error().description, limits);
    return;
  }
  if (recorder != nullptr) record_message(*recorder, *message, text, transport);
  dispatch_to(std::move(*message), transport, send, pong, limits);
}

}  // namespace

ServerLogLimits::ServerLogLimits(ServerTransport transport, const log::LimitedLine::Now& now)
    : undecodable(target_of(transport), spdlog::level::warn,
                  std::string(transport == ServerTransport::WebSocket ? kWsUndecodable
                                                                      : kQuicUndecodable),
                  now),
      ping(target_of(transport), spdlog::level::info, std::string(kWsPing), now) {}

void handle_server_text(std::string_view text, ServerTransport transport, EventBatch& batch,
                        const PongAction& pong, const Recorder* recorder,
                        ServerLogLimits* limits) {
  // An alert is read straight into its place in the batch, so its row is never moved on the way
  // there. Any other message is decoded on its own.
  if (read_alert_direct(text, batch.add_in_place<event::Row>().row)) {
    if (recorder != nullptr) record_text(*recorder, RecordType::Alert, text, transport);
  } else {
    batch.drop_last();
    handle_decoded(
        decode_server_message(text), text, transport, batch.sender(),
        [&batch](AlertEvent&& e) { batch.add(std::move(e)); }, pong, recorder, limits);
  }
  note_message_handled(text.size());
}

}  // namespace alert_monitor
