// A WebSocket server on plain sockets on loopback, writing frames byte by byte as a test says:
// any payload in a text frame, frames cut anywhere, many in one write.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace am_testing {

// Stands in for a WebSocket peer in tests, serving one client at a time. The constructor gets a
// listening port, url() hands it to the client under test, and accept() must succeed before
// write() has a connection to send on. text_frame() only builds bytes, so a test can cut or join
// frames before passing them to write().
class RawWsServer {
 public:
  RawWsServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes the kernel pick a free one at bind; getsockname below reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~RawWsServer() {
    close_peer();
    ::close(listener_);
  }
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Accepts the client and answers its upgrade request; false after `limit` without one.
  bool accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const int wait_ms = static_cast<int>(limit.count());
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) != 1) return false;
    // A new client replaces the previous one, whose descriptor would otherwise leak.
    close_peer();
    peer_ = ::accept(listener_, nullptr, nullptr);
    std::string request;
    char buf[2048];
    // The request may arrive in several pieces, so reading goes on until the blank line ending the
    // headers. Each wait gets the full limit again.
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd q{peer_, POLLIN, 0};
      if (::poll(&q, 1, wait_ms) != 1) return false;
      const ssize_t n = ::read(peer_, buf, sizeof buf);
      if (n <= 0) return false;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::string marker = "Sec-WebSocket-Key: ";
    const auto at = request.find(marker);
    if (at == std::string::npos) return false;
    const auto end = request.find("\r\n", at);
    // The handshake reply is the Base64 of the SHA-1 over the client's key followed by this fixed
    // GUID from the WebSocket standard.
    const std::string key = request.substr(at + marker.size(), end - at - marker.size()) +
                            "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // The 20-byte digest encodes to 28 characters plus a terminating NUL, which the string
    // conversion below relies on.
    unsigned char accept_key[64] = {};
    EVP_EncodeBlock(accept_key, digest, SHA_DIGEST_LENGTH);
    return write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        std::string(reinterpret_cast<const char*>(accept_key)) + "\r\n\r\n");
  }

  // One unmasked text frame.
  static std::string text_frame(std::string_view payload) {
    // 0x81 is the final-fragment bit plus the text opcode.
    std::string f(1, '\x81');
    if (payload.size() < 126) {
      f += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xffff) {
      // Marker 126 announces a 16-bit big-endian length: 300 bytes gives 7e 01 2c.
      f += '\x7e';
      f += static_cast<char>((payload.size() >> 8) & 0xff);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      // Marker 127 announces a 64-bit length, highest byte first.
      f += '\x7f';
      for (int shift = 56; shift >= 0; shift -= 8) {
        f += static_cast<char>((static_cast<unsigned long long>(payload.size()) >> shift) & 0xff);
      }
    }
    f += payload;
    return f;
  }

  // Writes all of `bytes` to the client; false when the connection fails.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      // A write may take only part of the bytes; the rest goes out on the next round.
      const ssize_t n = ::write(peer_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Drops the connection (no Close frame).
  void close_peer() {
    if (peer_ >= 0) ::close(peer_);
    // Resetting to -1 keeps a repeated call, such as the destructor's, from closing a reused
    // descriptor number.
    peer_ = -1;
  }

 private:
  int listener_ = -1;
  int peer_ = -1;
  unsigned short port_ = 0;
};

}  // namespace am_testing
