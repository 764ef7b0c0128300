// The QUIC transport's stream readers fed with whatever the peer sends, cut into chunks the way
// packets may cut them. The first input byte picks the chunk sizes; the rest is the stream.
// Each reader must give the same result however the bytes are cut, never take bytes past its
// own end, and report exactly what the stream holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_core/quic_framing.hpp"

namespace {

namespace quic = alert_monitor::quic;
using Bytes = std::span<const std::uint8_t>;

void require(bool condition) {
  if (!condition) std::abort();
}

// Chunk sizes from 1 to 64 out of a small generator seeded by the input.
class Chunks {
 public:
  explicit Chunks(std::uint8_t seed) : state_(seed * 2654435761u + 1) {}
  std::size_t next(std::size_t left) {
    state_ = state_ * 1103515245u + 12345u;
    return std::min<std::size_t>(left, 1 + (state_ >> 16) % 64);
  }

 private:
  std::uint32_t state_;
};

struct MessageRun {
  quic::MessageReader::Outcome outcome;
  std::size_t taken = 0;
  std::uint32_t length = 0;
  std::string payload;
};

MessageRun read_message(Bytes stream, Chunks* chunks) {
  quic::MessageReader reader;
  std::size_t taken = 0;
  while (taken < stream.size() && reader.outcome() == quic::MessageReader::Outcome::Pending) {
    const std::size_t n = chunks ? chunks->next(stream.size() - taken) : stream.size() - taken;
    const std::size_t took = reader.feed(stream.subspan(taken, n));
    require(took <= n);
    if (reader.outcome() == quic::MessageReader::Outcome::Pending) require(took == n);
    taken += took;
  }
  if (reader.outcome() == quic::MessageReader::Outcome::Pending) reader.end();
  MessageRun run{reader.outcome(), taken, reader.announced_length(), reader.take_payload()};
  return run;
}

void check_message(Bytes stream, std::uint8_t seed) {
  using Outcome = quic::MessageReader::Outcome;
  const MessageRun whole = read_message(stream, nullptr);
  Chunks chunks{seed};
  const MessageRun cut = read_message(stream, &chunks);
  require(whole.outcome == cut.outcome && whole.taken == cut.taken &&
          whole.payload == cut.payload);

  switch (whole.outcome) {
    case Outcome::Pending:
      require(false);
      break;
    case Outcome::Message:
      require(whole.length <= quic::kMaxMessageSize);
      require(whole.taken == 4 + std::size_t{whole.length});
      require(whole.payload.size() == whole.length);
      require(std::equal(whole.payload.begin(), whole.payload.end(), stream.begin() + 4,
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
      break;
    case Outcome::TooLarge:
      require(whole.length > quic::kMaxMessageSize);
      require(whole.taken == 4);
      require(whole.payload.empty());
      break;
    case Outcome::Truncated:
      require(whole.taken == stream.size());
      require(stream.size() < 4 || stream.size() < 4 + std::size_t{whole.length});
      require(whole.payload.empty());
      break;
  }
}

struct LineRun {
  bool finished = false;
  std::size_t taken = 0;
  bool ok = false;
  std::string text;  // the line, or the error message
};

LineRun read_line(Bytes stream, Chunks* chunks) {
  quic::LineReader reader;
  std::size_t taken = 0;
  while (taken < stream.size() && !reader.finished()) {
    const std::size_t n = chunks ? chunks->next(stream.size() - taken) : stream.size() - taken;
    const std::size_t took = reader.feed(stream.subspan(taken, n));
    require(took <= n);
    if (!reader.finished()) require(took == n);
    taken += took;
  }
  LineRun run;
  run.finished = reader.finished();
  run.taken = taken;
  if (!run.finished) {
    reader.fail("stream ended");
    require(reader.finished());
  }
  const auto& result = *reader.result();
  run.ok = result.has_value();
  run.text = run.ok ? *result : result.error().message();
  return run;
}

void check_line(Bytes stream, std::uint8_t seed) {
  const LineRun whole = read_line(stream, nullptr);
  Chunks chunks{seed};
  const LineRun cut = read_line(stream, &chunks);
  require(whole.finished == cut.finished && whole.taken == cut.taken && whole.ok == cut.ok &&
          whole.text == cut.text);

  const auto* begin = stream.data();
  const auto* newline = std::find(begin, begin + stream.size(), std::uint8_t{'\n'});
  const std::size_t line_length = static_cast<std::size_t>(newline - begin);
  if (line_length > quic::kMaxReplyLine) {
    // Refused as soon as the line outgrows the limit, before any line feed is read.
    require(whole.finished && !whole.ok && whole.taken == quic::kMaxReplyLine + 1);
    return;
  }
  if (line_length == stream.size()) {
    require(!whole.finished && !whole.ok && whole.taken == stream.size());
    return;
  }
  require(whole.finished && whole.taken == line_length + 1);
  const std::string_view line{reinterpret_cast<const char*>(begin), line_length};
  require(whole.ok == !quic::utf8_error(line).has_value());
  if (whole.ok) {
    require(whole.text == line);
    const bool accepted = quic::check_auth_reply(whole.text).has_value();
    require(accepted == (line.find("\"ok\"") != std::string_view::npos));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const Bytes stream{data + 1, size - 1};
  check_message(stream, seed);
  check_line(stream, seed);
  return 0;
}
