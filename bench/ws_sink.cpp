// The transport ceiling over WebSocket: connects to ws://HOST:PORT/PATH with plain sockets,
// upgrades, then reads frames, counting complete data messages and discarding their payloads,
// until COUNT messages have arrived. No UTF-8 check, no JSON, no drawing.
//
//   ws_sink HOST PORT COUNT [PATH]
//
// Exits 0 after COUNT messages, 1 on any failure (with the reason on stderr).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "ws_sink: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: ws_sink HOST PORT COUNT [PATH]\n");
    return 2;
  }
  const char* host = argv[1];
  const int port = std::atoi(argv[2]);
  const unsigned long long count = std::strtoull(argv[3], nullptr, 10);
  const std::string path = argc > 4 ? argv[4] : "/api/ws/alerts";

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host, &addr.sin_addr) != 1) return fail("address");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                              std::to_string(port) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return fail("write");
  }

  std::vector<unsigned char> buf(1 << 20);
  std::size_t have = 0;
  std::size_t pos = 0;
  // The response head.
  for (;;) {
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n <= 0) return fail("read (handshake)");
    have += static_cast<std::size_t>(n);
    const std::string_view text(reinterpret_cast<const char*>(buf.data()), have);
    const auto end = text.find("\r\n\r\n");
    if (end == std::string_view::npos) continue;
    if (text.substr(0, 12) != "HTTP/1.1 101") {
      std::fprintf(stderr, "ws_sink: upgrade refused\n");
      return 1;
    }
    pos = end + 4;
    break;
  }

  unsigned long long messages = 0;
  for (;;) {
    // Parse every complete frame in the buffer.
    for (;;) {
      if (have - pos < 2) break;
      const unsigned char* p = buf.data() + pos;
      const bool fin = (p[0] & 0x80) != 0;
      const int opcode = p[0] & 0x0F;
      std::uint64_t len = p[1] & 0x7F;
      std::size_t head = 2;
      if (len == 126) {
        if (have - pos < 4) break;
        len = (std::uint64_t{p[2]} << 8) | p[3];
        head = 4;
      } else if (len == 127) {
        if (have - pos < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        head = 10;
      }
      if ((p[1] & 0x80) != 0) head += 4;  // a masked frame (servers do not mask)
      if (have - pos < head + len) {
        if (head + len > buf.size()) buf.resize(head + len + (1 << 16));
        break;
      }
      pos += head + len;
      if (opcode == 8) {
        std::fprintf(stderr, "ws_sink: closed by the server after %llu messages\n", messages);
        return 1;
      }
      if (opcode <= 2 && fin && ++messages == count) return 0;
    }
    // Keep the partial frame at the front and read more.
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
    pos = 0;
    const ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
    if (n == 0) {
      std::fprintf(stderr, "ws_sink: connection ended after %llu messages\n", messages);
      return 1;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read");
    }
    have += static_cast<std::size_t>(n);
  }
}
