#include "alert_monitor_core/quic_framing.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "halvenor_common/log_text.hpp"

namespace alert_monitor {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kScheme = "quic://";

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A literal socket address: a.b.c.d:port or [v6]:port, with a plain decimal port.
std::optional<ip::udp::endpoint> literal_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  int family = AF_INET;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    family = AF_INET6;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (!all_digits(port)) return std::nullopt;
  auto port_number = quic::parse_port(port);
  if (!port_number) return std::nullopt;

  // inet_pton needs a terminated string, which a view into the URL is not. It takes full dotted
  // quads only, so "127.1" is refused here and stays a host name.
  std::string host_text{host};
  if (family == AF_INET) {
    in_addr v4{};
    if (inet_pton(AF_INET, host_text.c_str(), &v4) != 1) return std::nullopt;
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &v4, bytes.size());
    return ip::udp::endpoint{ip::address_v4{bytes}, *port_number};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host_text.c_str(), &v6) != 1) return std::nullopt;
  ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &v6, bytes.size());
  return ip::udp::endpoint{ip::address_v6{bytes}, *port_number};
}

}  // namespace

Result<QuicServerAddress> parse_quic_url(std::string_view url) {
  if (!url.starts_with(kScheme)) {
    return tl::unexpected(Error{"QUIC URL must start with quic://"});
  }
  std::string_view rest = url.substr(kScheme.size());

  if (auto literal = literal_socket_address(rest)) {
    return QuicServerAddress{*literal, literal->address().to_string(), literal->port()};
  }

  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    return tl::unexpected(Error{fmt::format("QUIC URL must include port: {}", rest)});
  }
  std::string host{rest.substr(0, colon)};
  std::string_view port_text = rest.substr(colon + 1);
  auto port = quic::parse_port(port_text);
  if (!port) {
    return tl::unexpected(Error{fmt::format("Invalid port '{}': {}", port_text, port.error())});
  }
  return QuicServerAddress{std::nullopt, std::move(host), *port};
}

namespace quic {

tl::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return tl::unexpected(std::string{"cannot parse integer from empty string"});
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tl::unexpected(std::string{"invalid digit found in string"});
  // Left to right, like any positional reader: the first fault found decides the reason.
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return tl::unexpected(std::string{"invalid digit found in string"});
    // No wrap is possible: value is at most 65535 before this step, so at most 655359 after it.
    // "65536" fails on its last digit, and "70000x" as too large before the x is seen.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) {
      return tl::unexpected(std::string{"number too large to fit in target type"});
    }
  }
  return static_cast<std::uint16_t>(value);
}

std::string auth_line(const std::optional<std::string>& api_key) {
  return fmt::format("{{\"action\":\"auth\",\"api_key\":\"{}\"}}\n", api_key.value_or(""));
}

Result<void> check_auth_reply(std::string_view line) {
  if (line.find("\"ok\"") != std::string_view::npos) return {};
  return tl::unexpected(Error{fmt::format("QUIC auth failed: {}", halvenor::outside_text(line))});
}

std::optional<std::string> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  auto invalid = [](std::size_t at, int len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at);
  };
  auto incomplete = [](std::size_t at) {
    return fmt::format("incomplete utf-8 byte sequence from index {}", at);
  };
  auto continuation = [](unsigned char b) { return b >= 0x80 && b <= 0xBF; };

  std::size_t i = 0;
  while (i < size) {
    const unsigned char first = bytes[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const int width = (first >= 0xC2 && first <= 0xDF)   ? 2
                      : (first >= 0xE0 && first <= 0xEF) ? 3
                      : (first >= 0xF0 && first <= 0xF4) ? 4
                                                         : 0;
    if (width == 0) return invalid(i, 1);

    if (i + 1 >= size) return incomplete(i);
    // The second byte's range depends on the first: no overlong forms, no surrogates, nothing
    // past U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // E0 80 would be overlong, ED A0 would begin the surrogate U+D800, F0 80 would be overlong and
    // F4 90 would begin U+110000.
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
    const unsigned char second = bytes[i + 1];
    const bool second_ok = second >= low && second <= high;
    if (!second_ok) return invalid(i, 1);
    // k is also the number of good bytes before the bad one: E2 82 41 at index 0 gives "2 bytes
    // from index 0", while E2 82 at the end of the text is incomplete.
    for (int k = 2; k < width; ++k) {
      if (i + k >= size) return incomplete(i);
      if (!continuation(bytes[i + k])) return invalid(i, k);
    }
    i += static_cast<std::size_t>(width);
  }
  return std::nullopt;
}

LineReader::LineReader() { line_.reserve(256); }

std::size_t LineReader::feed(std::span<const std::uint8_t> data) {
  std::size_t taken = 0;
  while (!finished() && taken < data.size()) {
    const auto byte = static_cast<char>(data[taken++]);
    if (byte == '\n') {
      // Checked on the whole line, since a character may be split between two calls.
      if (auto bad = utf8_error(line_)) {
        result_ = tl::unexpected(Error{std::move(*bad)});
      } else {
        result_ = std::move(line_);
      }
      return taken;
    }
    line_.push_back(byte);
    if (line_.size() > kMaxReplyLine) {
      result_ = tl::unexpected(Error{"Response too large"});
    }
  }
  return taken;
}

void LineReader::fail(std::string_view reason) {
  if (finished()) return;
  result_ = tl::unexpected(Error{fmt::format("read_line failed: {}", reason)});
}

namespace {

// Until a reader is told that its stream is the one being read, its buffer grows with the bytes
// that arrive: exactly (in steps of kGrowthStep) while it is small, which is all that a stream
// held to its first flow-control window ever gets, and by doubling past that.
constexpr std::size_t kGrowthStep = 512;
constexpr std::size_t kExactGrowthLimit = 16 * 1024;

}  // namespace

// The first 4 bytes are the payload length, most significant byte first; header and payload may
// each be spread over several calls. Bytes after the message are not taken.
std::size_t MessageReader::feed(std::span<const std::uint8_t> data) {
  std::size_t taken = 0;
  while (outcome_ == Outcome::Pending && taken < data.size()) {
    if (header_filled_ < sizeof header_) {
      header_[header_filled_++] = data[taken++];
      if (header_filled_ < sizeof header_) continue;
      length_ = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
      // Checked before allocate, so an oversized announcement reserves no memory.
      if (length_ > kMaxMessageSize) {
        outcome_ = Outcome::TooLarge;
        break;
      }
      if (reserve_) allocate(length_);
      // An empty message is complete with its header; left pending, it would turn into Truncated
      // if the stream ended here.
      if (length_ == 0) outcome_ = Outcome::Message;
      continue;
    }
    const std::size_t n = std::min<std::size_t>(data.size() - taken, length_ - payload_.size());
    const std::size_t needed = payload_.size() + n;
    if (needed > payload_.capacity()) {
      // With 700 bytes needed this gives 1024; with 20000 needed and a capacity of 16384 it gives
      // 32768. The cap at length_ cannot fall below needed, because n never exceeds what is left
      // of the payload.
      const std::size_t grown = needed <= kExactGrowthLimit
                                    ? (needed + kGrowthStep - 1) / kGrowthStep * kGrowthStep
                                    : std::max(needed, 2 * payload_.capacity());
      allocate(std::min<std::size_t>(grown, length_));
    }
    payload_.append(reinterpret_cast<const char*>(data.data() + taken), n);
    taken += n;
    if (payload_.size() == length_) outcome_ = Outcome::Message;
  }
  return taken;
}

// Must follow the last feed: from Truncated on, no more bytes are taken. A stream that ended
// inside its header, or with no bytes at all, is truncated too.
void MessageReader::end() {
  if (outcome_ == Outcome::Pending) {
    outcome_ = Outcome::Truncated;
    payload_ = std::string{};
  }
}

void MessageReader::reserve_payload() {
  if (reserve_) return;
  reserve_ = true;
  if (outcome_ == Outcome::Pending && length_known()) allocate(length_);
}

// A new buffer of exactly `capacity` bytes (std::string::reserve may round a growing buffer up
// to twice its size; a fresh one gets what it asks for) holding the payload so far.
void MessageReader::allocate(std::size_t capacity) {
  if (capacity <= payload_.capacity()) return;
  std::string bigger;
  bigger.reserve(capacity);
  bigger.append(payload_);
  payload_ = std::move(bigger);
}

std::string MessageReader::take_payload() {
  std::string out = std::move(payload_);
  payload_ = std::string{};
  return out;
}

// Gives null for an id whose turn is over, so late events cannot bring a handed-out stream back,
// and for ids off the kIdStep grid. The entry is created on first sight, which lets streams arrive
// before their turn.
MessageStreams::Entry* MessageStreams::entry(std::int64_t id) {
  if (id < reading_id_ || (id - kFirstId) % kIdStep != 0) return nullptr;
  auto [it, added] = entries_.try_emplace(id);
  // A stream first seen in its own turn reserves here; one that was waiting does so in take_ready.
  if (added && id == reading_id_) it->second.reader.reserve_payload();
  return &it->second;
}

void MessageStreams::on_data(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  Entry* e = entry(id);
  if (e == nullptr) return;
  e->reader.feed(data);
  if (fin) {
    e->ended = true;
    e->reader.end();
  }
}

// An end with no data before it still makes an entry, which becomes Truncated and so ready, and
// the turn does not hang on that stream.
void MessageStreams::on_end(std::int64_t id) {
  Entry* e = entry(id);
  if (e == nullptr) return;
  e->ended = true;
  e->reader.end();
}

// Gives at most one credit per stream, and just for the one being read, once its header is in. The
// others stay within their first window until their turn.
std::optional<MessageStreams::Credit> MessageStreams::take_credit() {
  auto it = entries_.find(reading_id_);
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  const MessageReader& r = e.reader;
  if (e.credited || e.ended || r.outcome() != MessageReader::Outcome::Pending ||
      !r.length_known()) {
    return std::nullopt;
  }
  // Widened before adding, so a length near the 32-bit limit cannot wrap. With a window of 1000, a
  // length of 996 fits exactly and needs nothing, while 997 asks for 1001.
  const std::uint64_t whole = 4 + std::uint64_t{r.announced_length()};
  if (whole <= window_) return std::nullopt;
  e.credited = true;
  // The limit goes up by the whole message rather than by what the window lacks: a raise
  // smaller than half the window may wait to be announced until more is read, which here
  // would be never.
  return Credit{reading_id_, whole};
}

// Failed outcomes count as ready as well, so a bad stream is handed out in its turn.
bool MessageStreams::ready() const {
  auto it = entries_.find(reading_id_);
  return it != entries_.end() && it->second.reader.outcome() != MessageReader::Outcome::Pending;
}

std::optional<MessageStreams::Handed> MessageStreams::take_ready() {
  if (!ready()) return std::nullopt;
  auto node = entries_.extract(reading_id_);
  reading_id_ += kIdStep;
  if (auto next = entries_.find(reading_id_); next != entries_.end()) {
    next->second.reader.reserve_payload();
  }
  return Handed{node.key(), std::move(node.mapped().reader), node.mapped().ended};
}

// The stream being read may have no entry yet, so it is subtracted only when present.
std::size_t MessageStreams::waiting_streams() const noexcept {
  return entries_.size() - (entries_.contains(reading_id_) ? 1 : 0);
}

std::size_t MessageStreams::waiting_bytes() const noexcept {
  std::size_t total = 0;
  for (const auto& [id, e] : entries_) {
    if (id != reading_id_) total += e.reader.held_bytes();
  }
  return total;
}

}  // namespace quic
}  // namespace alert_monitor
