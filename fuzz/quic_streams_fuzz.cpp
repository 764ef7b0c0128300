// The QUIC transport's stream readers fed with whatever the peer sends, cut into chunks the way
// packets may cut them. The first input byte picks the chunk sizes; the rest is the stream.
// Each reader must give the same result however the bytes are cut, never take bytes past its
// own end, and report exactly what the stream holds.
//
// The same bytes are also cut into several message streams that a peer sends interleaved, as
// far as flow control lets it: every stream gets its first window, only the stream being read
// gets more. Messages must come out in stream id order, each as a lone reader makes of its
// stream, and the streams that wait must hold no more than their window.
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

// ---- several message streams at once ----

constexpr std::uint64_t kStreamWindow = 16;

struct PeerStream {
  std::int64_t id;
  Bytes wire;
  std::size_t sent = 0;
  std::uint64_t limit = kStreamWindow;  // flow-control limit granted so far
  bool finished = false;                // everything sent (or reset, for an empty stream)
};

void check_streams(Bytes input, std::uint8_t seed) {
  using Outcome = quic::MessageReader::Outcome;
  Chunks chunks{static_cast<std::uint8_t>(seed ^ 0x5a)};
  const std::size_t count = 1 + seed % 5;
  std::vector<PeerStream> peer;
  std::size_t at = 0;
  for (std::size_t n = 0; n < count; ++n) {
    const std::size_t len = n + 1 == count ? input.size() - at : chunks.next(input.size() - at);
    peer.push_back(PeerStream{quic::MessageStreams::kFirstId +
                                  quic::MessageStreams::kIdStep * static_cast<std::int64_t>(n),
                              input.subspan(at, len)});
    at += len;
  }

  quic::MessageStreams streams{kStreamWindow};
  std::size_t handed = 0;
  // Each round the peer sends one piece on a stream flow control allows, or, when none can
  // send, the stream being read has everything it may get and is handed over by then.
  for (std::size_t rounds = 0; handed < count; ++rounds) {
    require(rounds < 100000);
    std::vector<std::size_t> can_send;
    for (std::size_t n = handed; n < count; ++n) {
      if (!peer[n].finished &&
          peer[n].sent < std::min<std::uint64_t>(peer[n].wire.size(), peer[n].limit)) {
        can_send.push_back(n);
      } else if (!peer[n].finished && peer[n].wire.empty()) {
        can_send.push_back(n);
      }
    }
    if (!can_send.empty()) {
      PeerStream& s = peer[can_send[chunks.next(can_send.size()) - 1]];
      if (s.wire.empty()) {
        streams.on_end(s.id);
        s.finished = true;
      } else {
        const std::size_t allowed = std::min<std::uint64_t>(s.wire.size(), s.limit) - s.sent;
        const std::size_t n = chunks.next(allowed);
        const bool fin = s.sent + n == s.wire.size();
        streams.on_data(s.id, s.wire.subspan(s.sent, n), fin);
        s.sent += n;
        s.finished = fin;
      }
    }
    for (;;) {
      while (auto credit = streams.take_credit()) {
        require(credit->id == streams.reading_id());
        peer[handed].limit += credit->bytes;
      }
      require(streams.waiting_bytes() <= streams.waiting_streams() * 512);
      auto message = streams.take_ready();
      if (!message) break;
      require(message->id == peer[handed].id);
      // What a lone reader makes of the whole stream.
      quic::MessageReader lone;
      lone.feed(peer[handed].wire);
      lone.end();
      require(message->reader.outcome() == lone.outcome());
      if (lone.outcome() == Outcome::Message) {
        require(message->reader.take_payload() == lone.take_payload());
      }
      ++handed;
    }
    if (can_send.empty() && handed < count) {
      // Nothing can move: only possible if the stream being read still waits for bytes it was
      // never allowed, which flow control must not let happen.
      require(false);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const Bytes stream{data + 1, size - 1};
  check_message(stream, seed);
  check_line(stream, seed);
  check_streams(stream, seed);
  return 0;
}
