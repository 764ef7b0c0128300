// Where the bytes a WebSocket client reads from its server end: the HTTP response's head, then
// each frame. The reader below the WebSocket stream hands the stream pieces that end there, so
// the stream never holds the start of the next frame when it finishes one: it then reads that
// frame whole, without a trip through the executor. The bytes themselves are not touched or
// checked (the WebSocket stream does that), so a wrong guess here only changes the size of a
// piece.
#pragma once

#include <cstddef>
#include <cstdint>

namespace alert_monitor {

class WsFrameEnds {
 public:
  // Of the n bytes at p, the next ones of the stream, the piece to hand on: how many, from the
  // first, up to the first end among them (all n when none is among them), noted as handed on.
  // Never 0 when n > 0.
  std::size_t take(const unsigned char* p, std::size_t n) { return state_.advance(p, n); }

 private:
  struct State {
    bool in_head = true;    // before the end of the HTTP response's head
    std::uint8_t crlf = 0;  // how much of "\r\n\r\n" the last bytes of the head matched
    std::uint8_t have = 0;  // bytes of the current frame's header seen
    std::uint8_t need = 2;  // its length (2 until its second byte is seen)
    unsigned char header[14]{};
    std::uint64_t payload_left = 0;  // of the current frame, once its header is whole

    // Consumes up to n bytes, stopping just after the first end. Returns the count.
    std::size_t advance(const unsigned char* p, std::size_t n);
  };
  State state_;
};

}  // namespace alert_monitor
