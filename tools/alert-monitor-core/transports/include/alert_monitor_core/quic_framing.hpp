// The QUIC alert transport's byte-level pieces, free of any I/O: the server URL, the control
// stream's lines (authentication and pong) and the length-prefixed message streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "alert_monitor_core/error.hpp"

namespace alert_monitor {

// Where a QUIC URL points. An address literal is the server's socket address already; any other
// host is a name that the consumer looks up (its first address is used).
struct QuicServerAddress {
  // Set for an address literal (the URL's port included).
  std::optional<boost::asio::ip::udp::endpoint> address;
  // What the server's certificate is checked against: the host name as written, or the
  // literal's address in its usual text form. A host name is also what is looked up.
  std::string server_name;
  std::uint16_t port = 0;
};

// quic://host:port, read without any look-up. Address literals (a.b.c.d:port, [v6]:port) are
// taken as they are; any other host is kept as a name.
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
// checked before anything is allocated. The payload buffer holds no more than the bytes that
// have arrived, until the reader is told that its stream is the one being read
// (`reserve_payload`): then it is allocated at exactly N bytes, in one go.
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
  // From now on the payload buffer is allocated at the announced length (at once when the
  // length is known, otherwise as soon as it is).
  void reserve_payload();

  Outcome outcome() const noexcept { return outcome_; }
  // The announced length, once the 4 length bytes are in.
  std::uint32_t announced_length() const noexcept { return length_; }
  bool length_known() const noexcept { return header_filled_ == sizeof header_; }
  // Bytes of the stream taken so far, length included.
  std::size_t bytes_taken() const noexcept { return header_filled_ + payload_.size(); }
  // Memory the payload buffer holds.
  std::size_t held_bytes() const noexcept { return payload_.capacity(); }
  // The payload (Message only); leaves the reader empty.
  std::string take_payload();

 private:
  void allocate(std::size_t capacity);

  Outcome outcome_ = Outcome::Pending;
  std::uint8_t header_[4] = {};
  std::size_t header_filled_ = 0;
  std::uint32_t length_ = 0;
  bool reserve_ = false;
  std::string payload_;
};

// The server's message streams, from their first byte until their message is handed over. They
// are handed over one at a time in the order the server opened them (stream id order), whatever
// order their bytes arrive in. Only the stream being read is allowed its whole message; every
// other stream is held to the flow-control window it started with, so what a peer can make this
// side hold for the streams that wait is bounded by that window times the number of streams it
// may open.
class MessageStreams {
 public:
  // The first stream a server opens for sending only; the next ones follow 4 apart.
  static constexpr std::int64_t kFirstId = 3;
  static constexpr std::int64_t kIdStep = 4;

  // `window`: the flow-control limit every message stream starts with (at least 4 bytes).
  explicit MessageStreams(std::uint64_t window) : window_(window) {}

  // Bytes that arrived, in order, on server stream `id`; `fin` when they end the stream.
  // Streams already handed over are ignored.
  void on_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin);
  // The stream ended early or was reset: whatever it still lacks never comes.
  void on_end(std::int64_t id);

  // Flow control owed to the stream being read, once its length is known and its message does
  // not fit in the window: raise that stream's limit by `bytes`, now and once.
  struct Credit {
    std::int64_t id;
    std::uint64_t bytes;
  };
  std::optional<Credit> take_credit();

  // The stream being read, once its outcome is known; the next stream in id order then becomes
  // the one being read. `ended`: the stream has ended (nothing more will arrive on it).
  struct Handed {
    std::int64_t id;
    MessageReader reader;
    bool ended;
  };
  bool ready() const;
  std::optional<Handed> take_ready();

  // The stream being read (or waited for): the lowest id not yet handed over.
  std::int64_t reading_id() const noexcept { return reading_id_; }
  // Streams that have sent something and are not being read, and the payload memory they hold.
  std::size_t waiting_streams() const noexcept;
  std::size_t waiting_bytes() const noexcept;

 private:
  struct Entry {
    MessageReader reader;
    bool ended = false;
    bool credited = false;
  };
  Entry* entry(std::int64_t id);

  std::uint64_t window_;
  std::int64_t reading_id_ = kFirstId;
  std::map<std::int64_t, Entry> entries_;
};

}  // namespace quic
}  // namespace alert_monitor
