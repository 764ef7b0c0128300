// The QUIC alert consumer: the same alert server messages as the WebSocket consumer, over QUIC
// with TLS 1.3 (ALPN "halvenor-alerts"). The client opens one bidirectional control stream on
// which it authenticates and answers pings; the server sends each message on a unidirectional
// stream of its own behind a 4-byte big-endian length.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "alert_monitor_core/events.hpp"
#include "alert_monitor_core/error.hpp"
#include "alert_monitor_core/quic_framing.hpp"

namespace alert_monitor {

class Recorder;

class QuicConsumer {
 public:
  // Holds copies of the URL (quic://host:port) and the key; nothing is checked here.
  QuicConsumer(std::string url, std::optional<std::string> api_key);

  // Connects, consumes and reconnects 5 seconds after every failure until the shutdown signal is
  // raised; then returns success. Consumes the consumer: the returned awaitable owns it. Runs its
  // work on a strand of the awaiting coroutine's executor.
  boost::asio::awaitable<Result<void>> run(AlertEventSender events, ShutdownReceiver shutdown) &&;

  // One connection attempt and, when it succeeds, the connection's whole life. Success only
  // after a shutdown. Must be awaited on a strand (or a single-threaded context).
  boost::asio::awaitable<Result<void>> connect_and_consume(const AlertEventSender& events,
                                                           ShutdownReceiver& shutdown);

  const std::string& url() const noexcept { return url_; }

  // Every Alert and NewsContext that decodes is recorded too (nothing when null).
  void set_recorder(std::shared_ptr<const Recorder> recorder) { recorder_ = std::move(recorder); }

 private:
  std::string url_;
  std::optional<std::string> api_key_;
  std::shared_ptr<const Recorder> recorder_;
};

}  // namespace alert_monitor
