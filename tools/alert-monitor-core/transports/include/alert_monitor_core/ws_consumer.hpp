// The WebSocket alert consumer: one connection at a time to the alert server, every message
// turned into alert events, reconnecting five seconds after any failure until shutdown.
// The WebSocket library stays inside ws_consumer.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "alert_monitor_core/events.hpp"
#include "alert_monitor_core/error.hpp"

namespace alert_monitor {

class Recorder;

class WebSocketConsumer {
 public:
  // The URL is final (the api_key query parameter already appended when a key is configured)
  // and is not checked here: a bad URL shows up as a failed connection attempt.
  explicit WebSocketConsumer(std::string url);

  // Connects, consumes and reconnects until the shutdown signal is raised; always succeeds.
  // The returned task owns copies of everything it needs, so the consumer object may go away
  // once it has been called. Runs on a strand of the calling coroutine's executor.
  boost::asio::awaitable<Result<void>> run(AlertEventSender events, ShutdownReceiver shutdown);

  // One connection's whole life: success only after a shutdown it handled (Close frame sent),
  // an error for every other end. Must run on a strand or a single-threaded executor; `events`
  // and `shutdown` must outlive it.
  boost::asio::awaitable<Result<void>> connect_and_consume(const AlertEventSender& events,
                                                           ShutdownReceiver& shutdown) const;

  const std::string& url() const noexcept { return url_; }

  // Every Alert and NewsContext that decodes is recorded too (nothing when null).
  void set_recorder(std::shared_ptr<const Recorder> recorder) { recorder_ = std::move(recorder); }

 private:
  std::string url_;
  std::shared_ptr<const Recorder> recorder_;
};

// TCP_NODELAY (result ignored), then SO_KEEPALIVE with TCP_KEEPIDLE 30 s and TCP_KEEPINTVL 10 s on
// the TCP socket under a connection. True when the keep-alive settings were applied.
bool set_tcp_keepalive(int native_socket) noexcept;

// The URL as it may be logged: the api_key query parameter (its separator, name and value, up
// to the end of the URL, since the key is appended verbatim) left out.
std::string url_without_api_key(std::string_view url);

// The API key as the value of the api_key query parameter: a key holding a byte that would end
// or split the value (`&`, `#`, a blank, a control or a non-ASCII byte) is percent-encoded, every
// byte but letters, digits and `-._~`; any other key goes unchanged.
std::string api_key_query_value(std::string_view key);

// The largest message the consumer accepts; a larger one fails the connection.
inline constexpr std::size_t kWebSocketMaxMessageBytes = std::size_t{1} << 20;

}  // namespace alert_monitor
