#include "ws_frame_ends.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace alert_monitor {
namespace {

// One server frame: FIN and the opcode, the length in its shortest or a longer form, and a
// masking key when asked (servers must not mask, but the cut does not depend on it).
std::string frame(unsigned opcode, std::size_t len, int length_form = 0, bool masked = false) {
  std::string out(1, static_cast<char>(0x80u | opcode));
  const unsigned mask = masked ? 0x80u : 0u;
  if (length_form == 0 && len < 126) {
    out += static_cast<char>(mask | len);
  } else if (length_form <= 1 && len < 65536) {
    out += static_cast<char>(mask | 126u);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xff);
  } else {
    out += static_cast<char>(mask | 127u);
    for (int b = 7; b >= 0; --b) out += static_cast<char>((static_cast<std::uint64_t>(len) >> (8 * b)) & 0xff);
  }
  if (masked) out += "\x01\x02\x03\x04";
  out += std::string(len, 'p');
  return out;
}

struct Stream {
  std::string bytes;
  std::vector<std::size_t> ends;  // offsets just after each end
  void add(const std::string& piece) {
    bytes += piece;
    ends.push_back(bytes.size());
  }
};

// The HTTP head (with a near miss of its end inside, "\r\n" then "\r\r\n"), then frames of every
// length form, empty ones, control frames and a masked one.
Stream sample() {
  Stream s;
  s.add("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\r\n"
        "Connection: Upgrade\r\n\r\n");
  s.add(frame(0x1, 1100));
  s.add(frame(0x1, 0));
  s.add(frame(0x9, 4));    // ping
  s.add(frame(0x1, 125));  // longest short length
  s.add(frame(0x1, 126));  // shortest 16-bit length
  s.add(frame(0x1, 70000));
  s.add(frame(0x1, 5, 1));  // a short payload in the 16-bit form
  s.add(frame(0x1, 7, 2));  // and in the 64-bit form
  s.add(frame(0x1, 3, 0, true));
  s.add(frame(0x8, 2));  // close
  return s;
}

const unsigned char* at(const std::string& bytes, std::size_t offset) {
  return reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
}

// Hands the stream on as a reader below the WebSocket stream does: bytes arrive in reads of
// random sizes, each piece is at most what has arrived and what the reader above asks for.
// Returns the offsets where pieces ended.
std::vector<std::size_t> cut(const std::string& bytes, std::mt19937& rng, std::size_t most_read,
                             std::size_t most_asked) {
  WsFrameEnds ends;
  std::vector<std::size_t> cuts;
  std::size_t arrived = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (pos == arrived)
      arrived = std::min(bytes.size(), arrived + 1 + rng() % most_read);
    const std::size_t asked = 1 + rng() % most_asked;
    const std::size_t taken = ends.take(at(bytes, pos), std::min(arrived - pos, asked));
    EXPECT_GT(taken, 0u);
    if (taken == 0) break;
    pos += taken;
    cuts.push_back(pos);
  }
  return cuts;
}

TEST(WsFrameEnds, PiecesEndAtEveryEndAndNeverCrossOne) {
  const Stream s = sample();
  std::mt19937 rng(7);
  // Reads of one byte to whole streams; readers asking for a byte to more than the stream.
  for (const std::size_t most_read : {std::size_t{1}, std::size_t{3}, std::size_t{700}, s.bytes.size()}) {
    for (const std::size_t most_asked : {std::size_t{1}, std::size_t{5}, std::size_t{1536}, s.bytes.size()}) {
      for (int round = 0; round < 20; ++round) {
        const auto cuts = cut(s.bytes, rng, most_read, most_asked);
        ASSERT_FALSE(cuts.empty());
        EXPECT_EQ(cuts.back(), s.bytes.size());
        // Every end is a cut: no piece runs past the end of a frame (or of the head).
        for (const std::size_t end : s.ends)
          EXPECT_TRUE(std::binary_search(cuts.begin(), cuts.end(), end))
              << "end " << end << " read " << most_read << " asked " << most_asked;
      }
    }
  }
}

TEST(WsFrameEnds, WithEverythingArrivedEachPieceIsOneWholeFrame) {
  const Stream s = sample();
  WsFrameEnds ends;
  std::size_t pos = 0;
  for (const std::size_t end : s.ends) {
    const std::size_t taken = ends.take(at(s.bytes, pos), s.bytes.size() - pos);
    EXPECT_EQ(pos + taken, end);
    pos += taken;
  }
}

}  // namespace
}  // namespace alert_monitor
