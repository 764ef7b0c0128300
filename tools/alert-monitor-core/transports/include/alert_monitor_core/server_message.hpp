// The alert server's message protocol, shared by every transport that talks to the alert
// server (WebSocket, QUIC). Nothing here does I/O: a transport reads one message text, hands it
// to `handle_server_text` with the batch its events go to and its own pong action, and writes
// the pong when asked to.
//
//   handle_server_text(text, ServerTransport::Quic, batch, [&] { queue_pong(); });
//
// is all a transport needs.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>
#include <tl/expected.hpp>
#include <variant>

#include "alert_monitor_core/events.hpp"
#include "alert_monitor_core/formatter.hpp"
#include "alert_monitor_core/log_limit.hpp"
#include "halvenor_types/json.hpp"
#include "halvenor_types/news.hpp"

namespace alert_monitor {

class Recorder;

// An alert row whose members are the "data" object's own members (not nested under a key).
struct AlertRowWrapper {
  AlertRow row;
};

namespace server_message {
struct Alert {
  AlertRowWrapper data;
};
struct NewsContext {
  halvenor::NewsContext data;
};
struct Status {
  bool connected = false;
};
struct Ping {};
}  // namespace server_message

// {"type":"Alert"|"NewsContext"|"Status"|"Ping","data":...}, or the array form [type, data].
// The alternatives are in the order their names are listed in error texts.
using ServerMessage = std::variant<server_message::Alert, server_message::NewsContext,
                                   server_message::Status, server_message::Ping>;

// Decodes one received text (exactly one JSON value, white space around it allowed).
tl::expected<ServerMessage, halvenor::DecodeError> decode_server_message(std::string_view text);

// The two ways decode_server_message reads, apart, for tests and benchmarks. The direct one reads
// a message (object form with "type" before "data", or the array form) straight from the parser's
// events and gives nothing on anything it is not sure of; the tree one reads every message and
// gives every error text. decode_server_alert_direct is the direct one for Alert messages only
// (nothing for any other message).
std::optional<ServerMessage> decode_server_message_direct(std::string_view text);
std::optional<server_message::Alert> decode_server_alert_direct(std::string_view text);
tl::expected<ServerMessage, halvenor::DecodeError> decode_server_message_tree(std::string_view text);

// The transport a message arrived on: it picks the log target and wording.
enum class ServerTransport {
  WebSocket,  // target alert_monitor_core::ws_consumer
  Quic,       // target alert_monitor_core::quic_consumer
};

// Called when the server's Ping must be answered. The transport sends its own pong text
// (kWebSocketPong or kQuicPong) and ignores a failure to send it. It is called synchronously
// from the dispatch; a transport that writes asynchronously may just note that a pong is owed.
using PongAction = std::function<void()>;

// The exact pong texts of the two transports.
inline constexpr std::string_view kWebSocketPong = R"({"type":"Pong"})";
inline constexpr std::string_view kQuicPong = "{\"action\":\"pong\"}\n";

// The lines a server can have written at any rate, limited for one connection: the warning
// for a text that does not decode and the line for an app-level ping.
struct ServerLogLimits {
  explicit ServerLogLimits(ServerTransport transport,
                           const log::LimitedLine::Now& now = &log::RateLimiter::Clock::now);
  log::LimitedLine undecodable;
  log::LimitedLine ping;
};

// Decodes `text` and adds its event to `batch` (Row, News, Connected, Disconnected), logs at
// DEBUG/INFO as the transport words it, or calls `pong`. A text that does not decode is counted
// on the batch's sender, logged at WARN with the decoder's description and the text (both as
// outside text), and dropped. Never fails. With a recorder, an Alert or NewsContext that
// decoded is recorded (its data as received) first. A consumer passes the limits of its
// connection; without them every line is written.
void handle_server_text(std::string_view text, ServerTransport transport, EventBatch& batch,
                        const PongAction& pong, const Recorder* recorder = nullptr,
                        ServerLogLimits* limits = nullptr);

}  // namespace alert_monitor
