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
#include "halvenor_types/json_events.hpp"
#include "halvenor_types/json_span.hpp"

namespace alert_monitor {
namespace {

namespace json = halvenor::json;
namespace decode = halvenor::decode;
using halvenor::DecodeError;

constexpr std::string_view kMessageExpecting = "adjacently tagged enum ServerMessage";
constexpr std::array<std::string_view, 4> kVariantNames = {"Alert", "NewsContext", "Status",
                                                           "Ping"};

enum class Variant { Alert = 0, NewsContext = 1, Status = 2, Ping = 3 };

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
  const json::Value* data = nullptr;
  std::optional<ServerMessage> decoded;
  for (const auto& m : object.members) {
    if (m.name == "type") {
      if (variant) return decode::duplicate_field("type");
      auto v = read_variant(m.value);
      if (!v) return tl::unexpected(std::move(v.error()));
      variant = *v;
      if (data != nullptr) {
        auto r = read_payload(*variant, data);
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
  return read_payload(*variant, data);
}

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

// Reads {"type":"Alert","data":{row}} (other top-level members skipped) or ["Alert",{row}] from
// the parser's events. It gives up (an event returns false) on any other shape, a duplicate
// "type" or "data", "data" before "type", and whatever the row's RecordEvents gives up on.
class AlertEvents {
 public:
  void start(AlertRow& row) {
    row_ = &row;
    at_ = At::Start;
    skip_ = 0;
    have_type_ = false;
    have_data_ = false;
  }
  bool done() const noexcept { return at_ == At::End; }

  bool begin_object() {
    switch (at_) {
      case At::Start:
        at_ = At::Key;
        return true;
      case At::Data:
      case At::ArrayData:
        record_.start(AlertRow::json_events(), row_);
        in_array_ = at_ == At::ArrayData;
        at_ = At::Record;
        return true;
      case At::Record:
        return record_.begin_object();
      case At::Skip:
        ++skip_;
        return true;
      default:
        return false;
    }
  }
  bool end_object() {
    switch (at_) {
      case At::Key:
        if (!have_type_ || !have_data_) return false;
        at_ = At::End;
        return true;
      case At::Record:
        switch (record_.end_object()) {
          case decode::RecordEvents::End::Inner:
            return true;
          case decode::RecordEvents::End::Record:
            have_data_ = true;
            at_ = in_array_ ? At::ArrayEnd : At::Key;
            return true;
          case decode::RecordEvents::End::GiveUp:
            return false;
        }
        return false;
      case At::Skip:
        return end_skipped();
      default:
        return false;
    }
  }
  bool begin_array() {
    switch (at_) {
      case At::Start:
        at_ = At::ArrayType;
        return true;
      case At::Record:
        return record_.begin_array();
      case At::Skip:
        ++skip_;
        return true;
      default:
        return false;
    }
  }
  bool end_array() {
    switch (at_) {
      case At::ArrayEnd:
        at_ = At::End;
        return true;
      case At::Record:
        return record_.end_array();
      case At::Skip:
        return end_skipped();
      default:
        return false;
    }
  }
  bool key(std::string_view name) {
    switch (at_) {
      case At::Key:
        if (name == "type") {
          if (have_type_) return false;
          at_ = At::Type;
        } else if (name == "data") {
          if (!have_type_ || have_data_) return false;
          at_ = At::Data;
        } else {
          at_ = At::Skip;
          skip_ = 0;
        }
        return true;
      case At::Record:
        return record_.key(name);
      case At::Skip:
        return true;
      default:
        return false;
    }
  }
  bool string(std::string_view text) {
    switch (at_) {
      case At::Type:
      case At::ArrayType:
        if (text != "Alert") return false;
        have_type_ = true;
        at_ = at_ == At::Type ? At::Key : At::ArrayData;
        return true;
      case At::Record:
        return record_.string(text);
      case At::Skip:
        return skipped_scalar();
      default:
        return false;
    }
  }
  bool number(std::string_view raw, const json::NumberValue& value) {
    if (at_ == At::Record) return record_.number(raw, value);
    return at_ == At::Skip && skipped_scalar();
  }
  bool boolean(bool value) {
    if (at_ == At::Record) return record_.boolean(value);
    return at_ == At::Skip && skipped_scalar();
  }
  bool null() {
    if (at_ == At::Record) return record_.null();
    return at_ == At::Skip && skipped_scalar();
  }

 private:
  enum class At { Start, Key, Type, Data, Record, Skip, ArrayType, ArrayData, ArrayEnd, End };

  bool skipped_scalar() noexcept {
    if (skip_ == 0) at_ = At::Key;
    return true;
  }
  bool end_skipped() noexcept {
    if (skip_ == 0) return false;
    if (--skip_ == 0) at_ = At::Key;
    return true;
  }

  AlertRow* row_ = nullptr;
  decode::RecordEvents record_;
  At at_ = At::Start;
  std::size_t skip_ = 0;
  bool have_type_ = false;
  bool have_data_ = false;
  bool in_array_ = false;
};

}  // namespace

namespace {

// Reads an Alert message into `row`, which must be default-constructed; false when the direct
// reading gave up, `row` then partly filled.
bool read_alert_direct(std::string_view text, AlertRow& row) {
  // One per thread: the scalar it hands to readers keeps its capacity.
  thread_local AlertEvents events;
  events.start(row);
  if (!json::read_events(text, events) || !events.done()) return false;
  keep_terminal_safe(row);
  return true;
}

}  // namespace

std::optional<server_message::Alert> decode_server_alert_direct(std::string_view text) {
  std::optional<server_message::Alert> alert{std::in_place};
  if (!read_alert_direct(text, alert->data.row)) alert.reset();
  return alert;
}

tl::expected<ServerMessage, DecodeError> decode_server_message(std::string_view text) {
  // Alerts, the bulk of the traffic, straight from the parser's events into the result;
  // everything else, and any alert the direct reading is not sure of, through the tree, which
  // gives the error texts.
  tl::expected<ServerMessage, DecodeError> result{tl::in_place,
                                                  std::in_place_type<server_message::Alert>};
  if (!read_alert_direct(text, std::get<server_message::Alert>(*result).data.row)) {
    result = decode_server_message_tree(text);
  }
  return result;
}

tl::expected<ServerMessage, DecodeError> decode_server_message_tree(std::string_view text) {
  // One tree per thread, reused from message to message: the server's messages have a steady
  // shape, so after the first few they parse without allocating. Nothing decoded refers to it.
  thread_local json::Value tree;
  if (auto parsed = json::parse_into(text, tree); !parsed) {
    return tl::unexpected(std::move(parsed.error()));
  }
  const json::Value& value = tree;
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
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
  // there. What the direct reading gives up on goes through the tree.
  if (read_alert_direct(text, batch.add_in_place<event::Row>().row)) {
    if (recorder != nullptr) record_text(*recorder, RecordType::Alert, text, transport);
  } else {
    batch.drop_last();
    handle_decoded(
        decode_server_message_tree(text), text, transport, batch.sender(),
        [&batch](AlertEvent&& e) { batch.add(std::move(e)); }, pong, recorder, limits);
  }
  note_message_handled(text.size());
}

}  // namespace alert_monitor
