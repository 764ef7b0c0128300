/*
 * Finds where the HTTP head and then each WebSocket frame ends in a byte stream that may be cut
 * anywhere. advance returns the number of bytes up to and including the next end, or n when the
 * bytes run out first; its state carries over, so the caller goes on from there.
 */
#include "ws_frame_ends.hpp"

#include <algorithm>

namespace alert_monitor {

std::size_t WsFrameEnds::State::advance(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (in_head) {
      const unsigned char c = p[i++];
      // The matched part of "\r\n\r\n": an odd count waits for '\n', an even one for '\r'.
      if (c == '\r') {
        crlf = crlf == 2 ? 3 : 1;
      } else if (c == '\n' && (crlf == 1 || crlf == 3)) {
        ++crlf;
      } else {
        crlf = 0;
      }
      if (crlf == 4) {
        in_head = false;
        return i;
      }
      continue;
    }
    if (payload_left > 0) {
      const std::size_t k =
          static_cast<std::size_t>(std::min<std::uint64_t>(payload_left, n - i));
      i += k;
      payload_left -= k;
      if (payload_left == 0) return i;
      continue;
    }
    header[have++] = p[i++];
    const unsigned len7 = header[1] & 0x7fu;
    if (have == 2) {
      // Two bytes, plus 2 or 8 for an extended length, plus 4 for a mask: a masked frame with
      // length code 126 has an 8-byte header.
      need = static_cast<std::uint8_t>(2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) +
                                       ((header[1] & 0x80u) != 0 ? 4 : 0));
    }
    if (have < need) continue;
    std::uint64_t len = len7;
    if (len7 >= 126) {
      len = 0;
      // The extended length is big-endian: bytes 0x01 0x00 give 256.
      for (unsigned b = 2; b < (len7 == 126 ? 4u : 10u); ++b) len = (len << 8) | header[b];
    }
    have = 0;
    need = 2;
    payload_left = len;
    if (len == 0) return i;
  }
  return n;
}

}  // namespace alert_monitor
