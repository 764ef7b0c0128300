// The QUIC front end of alert-feed (ALPN "halvenor-alerts", TLS 1.3 with --tls-cert/--tls-key).
// The client opens a bidirectional control stream and sends its auth line; the server answers
// with one line and then sends every message on a unidirectional stream of its own, behind a
// 4-byte big-endian length. Lines read from the control stream after the auth line (pongs) are
// recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "feed.hpp"

namespace CLI {
class App;
}

namespace alert_feed {

struct QuicOptions {
  bool enabled = false;  // --quic: serve QUIC instead of WebSocket

  // Fault modes, per connection.
  bool refuse = false;            // refuse the auth line whatever the key
  bool long_reply = false;        // a reply line of 5000 bytes (quoted ok inside)
  bool bad_utf8_reply = false;    // a reply line with the quoted ok and a byte that is not UTF-8
  bool truncated = false;         // first message stream: 2 bytes of length, then the end
  bool empty_message = false;     // a message stream announcing 0 bytes
  bool oversized = false;         // a message stream announcing 1000001 bytes
  bool max_message = false;       // a Ping padded with spaces to exactly 1000000 bytes
  bool bad_utf8_message = false;  // a Ping followed by a byte that is not UTF-8

  // Streams that announce a message and then stall, opened after the fault streams above:
  // each carries the length stall_length and stall_bytes bytes of it (spaces), and nothing
  // more until it is reset stall_reset seconds after authentication (0: never).
  std::size_t stall_streams = 0;
  std::uint32_t stall_length = 1000000;
  std::size_t stall_bytes = 0;
  double stall_reset = 0.0;
  // Write the open message streams newest first, so that their bytes arrive in the reverse of
  // the order the streams were opened.
  bool reverse_streams = false;
};

// Adds --quic and the QUIC fault options to the command line.
void add_quic_options(CLI::App& app, QuicOptions& options);

// Listens on UDP config.host:config.port, records "listening quic://HOST:PORT", then serves every
// connection (auth, then the opening fault streams, then its FeedPlan) until SIGINT or SIGTERM.
// Returns the exit status.
//
// Events on stdout: connection IP:PORT | auth-line LINE | authenticated | auth-refused |
// sent N TYPE | sent-ping | sent-garbage | sent-fault NAME | stall-reset N | sent-close 0 bye |
// dropped | pong | control LINE | close-received code=N reason=TEXT | disconnected REASON
int run_quic_server(const FeedConfig& config, const QuicOptions& options,
                    const SourceFactory& sources);

}  // namespace alert_feed
