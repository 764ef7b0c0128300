// alert-feed: a local alert server for development and tests. This header holds everything a
// server front end needs apart from its transport: the options, where the messages come from
// (a JSON-lines file or the synthetic generator), the per-connection plan of what to send and
// when (rate, count and the fault modes), and the one-line-per-event record on stdout.
//
// A transport (ws_server.cpp with its sessions, quic_server.cpp) accepts a connection, makes a
// FeedPlan from a fresh MessageSource, and performs the plan's steps in order; everything it
// receives or notices is written with `record`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alert_monitor_core/recording_format.hpp"

namespace alert_feed {

struct FeedConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 18765;  // 0: the OS picks one; the "listening" line names it
  // TLS (wss) when both are given.
  std::string tls_cert;
  std::string tls_key;
  // When set, a connection must carry ?api_key=<this> or is refused with HTTP 401.
  std::optional<std::string> api_key;

  // Messages: the lines of `file` (JSON texts of server messages), else synthetic ones.
  std::string file;
  bool loop = false;        // start the file again at its end
  double rate = 1.0;        // messages per second
  std::uint64_t count = 0;  // messages per connection, 0 = no limit
  std::uint64_t seed = 0;   // synthetic generator; 0 = from the clock

  // Fault modes, per connection.
  std::optional<std::uint64_t> close_after;  // Close frame (1000 "bye") after N messages
  std::optional<std::uint64_t> drop_after;   // TCP dropped without Close after N messages
  double ping_every = 0.0;                   // app-level {"type":"Ping"} every S seconds
  std::optional<std::string> ws_ping;        // one WebSocket Ping frame with this payload
  bool garbage = false;                      // one undecodable text first
  bool binary = false;                       // one binary message first

  // --replay: a monitor's recording, served at its recorded pace divided by `speed` (0: as fast
  // as possible); --rate and --loop do not apply to it.
  std::string replay;
  double speed = 1.0;
};

// --speed: 0 (as fast as possible) or a number from kMinSpeed to kMaxSpeed.
inline constexpr double kMinSpeed = 0.001;
inline constexpr double kMaxSpeed = 1'000'000.0;
// The speed that `text` names; nothing for anything else (not a number, not finite, out of
// range), with the reason in `error`.
std::optional<double> parse_speed(std::string_view text, std::string& error);

// One message to send; `label` names it in the record ("Alert", "NewsContext", ...).
struct SourceMessage {
  SourceMessage() = default;
  SourceMessage(std::string text_, std::string label_,
                std::optional<std::chrono::steady_clock::duration> due_ = std::nullopt)
      : text(std::move(text_)), label(std::move(label_)), due(due_) {}

  std::string text;
  std::string label;
  // When set, the message is due this long after the plan's start (a replay's own pace) rather
  // than at the plan's rate.
  std::optional<std::chrono::steady_clock::duration> due;
};

class MessageSource {
 public:
  virtual ~MessageSource() = default;
  // The next message, or nothing when the source is exhausted.
  virtual std::optional<SourceMessage> next() = 0;
};

// The fictitious companies the synthetic sources draw their alerts from.
struct Company {
  const char* symbol;
  const char* name;
  const char* sector;
  const char* industry;
  const char* country;
  double price;  // typical price
  std::int64_t float_shares;
  double short_percent;  // < 0: unknown
  double market_cap;
  const char* headline;  // nullptr: no breaking news for this symbol
  const char* keywords;  // comma separated
  double sentiment;
};
std::span<const Company> synthetic_companies();

// RFC 3339 in UTC with milliseconds and "+00:00".
std::string utc_timestamp(std::chrono::system_clock::time_point t);

// Makes a fresh source for each connection.
using SourceFactory = std::function<std::unique_ptr<MessageSource>()>;

// The lines of a JSON-lines file (blank lines skipped), read once; nothing on failure, with the
// reason in `error`.
std::optional<SourceFactory> file_source_factory(const std::string& path, bool loop,
                                                 std::string& error);
SourceFactory synthetic_source_factory(std::uint64_t seed);

// ---- replaying a monitor's recording ----
// Its lines are read with the monitor's own reader of the format (recording_format.hpp).
//
// The longest recording line replayed: the largest message a monitor takes (1 MiB over WebSocket
// and AMQP, a little less over QUIC), whose data is recorded, plus the line's other members.
inline constexpr std::size_t kMaxRecordingLineBytes = (std::size_t{1} << 20) + 256;

// Reads the lines of a file descriptor without holding more than `max_bytes` of one line (its
// line break not counted): a longer line is read to its end, its bytes dropped, and reported as
// TooLong. A last line without a line break counts as a line.
class LineReader {
 public:
  enum class Result { Line, TooLong, End, Error };
  LineReader(int fd, std::size_t max_bytes);
  // The next line, without its line break, into `line`. Error: `errno` tells why.
  Result next(std::string& line);

 private:
  int fd_;
  std::size_t max_bytes_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Where a replay goes: an alert server's clients get Alert and NewsContext lines as server
// messages; a broker gets the bodies of Evaluated lines.
enum class ReplayTarget { Server, Broker };

struct ReplayCounts {
  std::uint64_t messages = 0;      // lines that will be sent
  std::uint64_t not_recording = 0; // lines skipped: not a recording line
  std::uint64_t too_long = 0;      // lines skipped: longer than the reader's bound
  std::uint64_t other_target = 0;  // lines skipped: a type the target does not carry
};

// The message a recorded line becomes for `target`: {"type":T,"data":D} for a server, the data
// itself for a broker; nothing when the target does not carry the line's type.
std::optional<std::string> replay_text(const alert_monitor::RecordedLine& message,
                                       ReplayTarget target);

// Reads the recording once, lines of at most `max_line_bytes`; every connection (or the
// publisher) gets its messages due at their recorded offsets from the first line, divided by
// `speed` (0: all due at once). Nothing when the file is not a regular file or a pipe, cannot be
// read, or holds no message for `target`, with the reason in `error` (and `counts` as far as
// they got).
std::optional<SourceFactory> replay_source_factory(
    const std::string& path, double speed, ReplayTarget target, ReplayCounts& counts,
    std::string& error, std::size_t max_line_bytes = kMaxRecordingLineBytes);
// "alert-feed: replay FILE: N messages; skipped: X not a recording, Y longer than B bytes, Z
// TYPE..." for stderr.
std::string replay_summary(const std::string& path, ReplayTarget target,
                           const ReplayCounts& counts,
                           std::size_t max_line_bytes = kMaxRecordingLineBytes);

// The label of a message text: the value of its "type" member when it is easy to see.
std::string label_of(std::string_view text);

// What a connection does next, at `at` after it was accepted.
struct Step {
  enum class Kind { Message, Garbage, Binary, AppPing, WsPing, Close, Drop, Idle };
  Kind kind = Kind::Idle;
  std::chrono::steady_clock::duration at{};
  SourceMessage message;  // Message: the text; WsPing: the payload in text
};

inline constexpr std::string_view kAppPing = R"({"type":"Ping"})";
inline constexpr std::string_view kGarbage = "this is not a server message {";

// The per-connection schedule: first the one-off steps (WS ping, garbage, binary), then
// messages at `rate` interleaved with app-level pings, then Close, Drop or Idle (nothing more
// to send; wait for the peer).
class FeedPlan {
 public:
  FeedPlan(const FeedConfig& config, std::unique_ptr<MessageSource> source);
  Step next();
  std::uint64_t messages_sent() const noexcept { return sent_; }

 private:
  const FeedConfig& config_;
  std::unique_ptr<MessageSource> source_;
  std::vector<Step> opening_;
  std::chrono::steady_clock::duration interval_{};
  std::chrono::steady_clock::duration next_message_{};
  std::chrono::steady_clock::duration next_ping_{};
  std::chrono::steady_clock::duration now_{};
  std::uint64_t sent_ = 0;
  bool exhausted_ = false;
};

// Writes one event line to stdout and flushes it (thread-safe).
void record(std::string_view line);

}  // namespace alert_feed
