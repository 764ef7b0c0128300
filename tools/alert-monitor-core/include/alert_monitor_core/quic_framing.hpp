// The QUIC alert transport's byte-level pieces, free of any I/O: the server URL, the control
// stream's lines (authentication and pong) and the length-prefixed message streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "alert_monitor_core/error.hpp"

namespace alert_monitor {

// Where a QUIC URL points: the server's socket address and the name its certificate is checked
// against.
struct QuicServerAddress {
  boost::asio::ip::udp::endpoint address;
  std::string server_name;
};

// quic://host:port. Address literals (a.b.c.d:port, [v6]:port) are taken as they are; any other
// host goes through the system resolver and the first address it returns is used.
Result<QuicServerAddress> parse_quic_url(std::string_view url);

namespace quic {

inline constexpr std::string_view kAlpn = "halvenor-alerts";
inline constexpr std::string_view kPongLine = "{\"action\":\"pong\"}\n";
// The largest message payload the server may announce.
inline constexpr std::uint32_t kMaxMessageSize = 1000000;
// The longest authentication reply, line feed excluded.
inline constexpr std::size_t kMaxReplyLine = 4096;

// A port as written in a URL: decimal 0..65535, optionally preceded by one '+'. The error is the
// reason alone ("invalid digit found in string", ...).
tl::expected<std::uint16_t, std::string> parse_port(std::string_view text);

// The first line on the control stream. The key goes in verbatim; no key gives an empty one.
std::string auth_line(const std::optional<std::string>& api_key);

// Success when the reply holds "ok" in double quotes anywhere; otherwise "QUIC auth failed: ..."
Result<void> check_auth_reply(std::string_view line);

// Nothing when the bytes are valid UTF-8, otherwise a description of the first fault
// ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete utf-8 byte sequence from
// index 5").
std::optional<std::string> utf8_error(std::string_view bytes);

// Reads the authentication reply: one line ended by a line feed, taken one byte at a time and
// never past the line feed. A carriage return before the line feed stays in the line.
class LineReader {
 public:
  LineReader();

  // Takes bytes until the line is finished (or has failed); returns how many it took.
  std::size_t feed(std::span<const std::uint8_t> data);
  // The stream ended or failed before the line feed; reason is the stream's failure text.
  void fail(std::string_view reason);

  bool finished() const noexcept { return result_.has_value(); }
  // Set once finished: the line without its line feed, or the error.
  const std::optional<Result<std::string>>& result() const noexcept { return result_; }

 private:
  std::string line_;
  std::optional<Result<std::string>> result_;
};

// Reads one message stream: a 4-byte big-endian length N, then N payload bytes. The length is
// checked before anything is allocated; the payload buffer is allocated at exactly N bytes.
class MessageReader {
 public:
  enum class Outcome {
    Pending,    // more bytes needed
    Message,    // the whole payload is here
    TooLarge,   // N is above kMaxMessageSize; nothing allocated
    Truncated,  // the stream ended before the length or the payload was complete
  };

  // Takes bytes while the outcome is Pending; returns how many it took (bytes past the
  // payload are left alone).
  std::size_t feed(std::span<const std::uint8_t> data);
  // The stream ended or failed: a Pending reader becomes Truncated.
  void end();

  Outcome outcome() const noexcept { return outcome_; }
  // The announced length, once the 4 length bytes are in.
  std::uint32_t announced_length() const noexcept { return length_; }
  // The payload (Message only); leaves the reader empty.
  std::string take_payload();

 private:
  Outcome outcome_ = Outcome::Pending;
  std::uint8_t header_[4] = {};
  std::size_t header_filled_ = 0;
  std::uint32_t length_ = 0;
  std::string payload_;
  std::size_t payload_filled_ = 0;
};

}  // namespace quic
}  // namespace alert_monitor
