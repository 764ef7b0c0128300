// The command-line options of the QUIC server and the broker publisher.
#include <CLI/CLI.hpp>

#include "amqp_publisher.hpp"
#include "quic_server.hpp"

namespace alert_feed {

void add_quic_options(CLI::App& app, QuicOptions& options) {
  app.add_flag(
      "--quic", options.enabled,
      "Serve QUIC (ALPN halvenor-alerts) instead of WebSocket; needs --tls-cert/--tls-key");
  app.add_flag("--quic-refuse", options.refuse, "QUIC: refuse every auth line");
  app.add_flag("--quic-long-reply", options.long_reply, "QUIC: auth reply of 5000 bytes");
  app.add_flag("--quic-bad-utf8-reply", options.bad_utf8_reply,
               "QUIC: auth reply that is not UTF-8");
  app.add_flag("--quic-truncated", options.truncated,
               "QUIC: first message stream ends after 2 bytes");
  app.add_flag("--quic-empty-message", options.empty_message,
               "QUIC: a message stream announcing 0 bytes");
  app.add_flag("--quic-oversized", options.oversized,
               "QUIC: a message stream announcing 1000001 bytes");
  app.add_flag("--quic-max-message", options.max_message,
               "QUIC: a Ping padded to exactly 1000000 bytes");
  app.add_flag("--quic-bad-utf8-message", options.bad_utf8_message,
               "QUIC: a message stream that is not UTF-8");
  app.add_option("--quic-stall-streams", options.stall_streams,
                 "QUIC: open N message streams that announce --quic-stall-length bytes and stall");
  app.add_option("--quic-stall-length", options.stall_length,
                 "QUIC: the length a stalled stream announces")
      ->capture_default_str();
  app.add_option("--quic-stall-bytes", options.stall_bytes,
                 "QUIC: bytes of its message a stalled stream sends before it stalls")
      ->capture_default_str();
  app.add_option("--quic-stall-reset", options.stall_reset,
                 "QUIC: reset the stalled streams S seconds after authentication (0: never)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--quic-reverse-streams", options.reverse_streams,
               "QUIC: write the open message streams newest first");
}

void add_amqp_options(CLI::App& app, AmqpOptions& options) {
  app.add_option("--amqp-url", options.url,
                 "Publish evaluated alerts to this RabbitMQ broker instead of serving "
                 "(amqp://USER:PASS@HOST:PORT/VHOST)");
  app.add_option("--exchange", options.exchange,
                 "Fanout exchange to publish to with --amqp-url (declared durable)")
      ->capture_default_str();
  app.add_option("--pad-to", options.pad_to,
                 "With --amqp-url: pad every alert body with spaces inside its JSON object to "
                 "BYTES bytes");
}

}  // namespace alert_feed
