// A WebSocket alert source: accepts one connection, then sends COUNT text messages (the lines
// of FILE, in a loop) as fast as the socket takes them, many frames per write(2); or, with
// --pace, one message per write(2) at RATE messages per second. It stands in for alert-feed
// where alert-feed's own per-message cost would be the limit. Options as alert-feed's, so the
// end-to-end driver can start either:
//
//   ws_burst --port 0 --count COUNT --file FILE [--rate RATE --pace] [--stamp]
//            [ignored alert-feed options...]
//
// --stamp: each message's "volume_display" becomes "T" and ten digits, the send time in
// microseconds of the monotonic clock (modulo 10^10), taken just before the write, so a
// reader of the drawn rows can tell each row's latency.
//
// Prints "listening ws://127.0.0.1:PORT", then "accepted", "sent 1 Alert" once the first
// frames are written and "sent COUNT Alert" after the last; then keeps the connection open
// until it is killed or the peer leaves.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string base64(const unsigned char* data, std::size_t n) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned v = (data[i] << 16) | ((i + 1 < n ? data[i + 1] : 0) << 8) | (i + 2 < n ? data[i + 2] : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void append_frame(std::string& out, const std::string& text) {
  out += static_cast<char>(0x81);  // FIN, text
  const std::size_t n = text.size();
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n < 65536) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF);
  }
  out += text;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  int port = 0;
  unsigned long long count = 0;
  std::string file;
  double rate = 0.0;
  bool pace = false;
  bool stamp = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--port" && has_value) port = std::atoi(argv[++i]);
    else if (a == "--count" && has_value) count = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--file" && has_value) file = argv[++i];
    else if (a == "--rate" && has_value) rate = std::strtod(argv[++i], nullptr);
    else if (a == "--pace") pace = true;
    else if (a == "--stamp") stamp = true;
  }
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.empty() || count == 0) {
    std::fprintf(stderr, "ws_burst: needs --file with lines and --count\n");
    return 2;
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 4) != 0) {
    std::perror("ws_burst: listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  say("listening ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request;
  char buf[8192];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return 1;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string key;
  for (const char* name : {"Sec-WebSocket-Key:", "sec-websocket-key:"}) {
    const auto at = request.find(name);
    if (at == std::string::npos) continue;
    const auto start = request.find_first_not_of(' ', at + std::strlen(name));
    key = request.substr(start, request.find("\r\n", start) - start);
  }
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  const std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                               base64(digest, sizeof digest) + "\r\n\r\n";
  if (!write_all(fd, response)) return 1;
  say("accepted");

  std::string batch;
  unsigned long long sent = 0;
  bool first = true;
  if (pace || stamp) {
    // One message per write, each at its due time (late ones at once), stamped if asked.
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(pace && rate > 0 ? 1.0 / rate : 0.0));
    auto due = Clock::now();
    constexpr std::string_view kField = "\"volume_display\":\"";
    while (sent < count) {
      if (pace) {
        std::this_thread::sleep_until(due);
        due += interval;
      }
      std::string text = lines[sent % lines.size()];
      if (stamp) {
        const auto at = text.find(kField);
        if (at != std::string::npos) {
          const auto start = at + kField.size();
          const auto end = text.find('"', start);
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                              Clock::now().time_since_epoch())
                              .count() %
                          10'000'000'000LL;
          char stamp_text[16];
          std::snprintf(stamp_text, sizeof stamp_text, "T%010lld", static_cast<long long>(us));
          text.replace(start, end - start, stamp_text);
        }
      }
      batch.clear();
      append_frame(batch, text);
      if (!write_all(fd, batch)) return 1;
      ++sent;
      if (first) {
        say("sent 1 Alert");
        first = false;
      }
    }
  }
  while (sent < count) {
    batch.clear();
    while (sent < count && batch.size() < 64 * 1024) append_frame(batch, lines[sent++ % lines.size()]);
    if (!write_all(fd, batch)) return 1;
    if (first) {
      say("sent 1 Alert");
      first = false;
    }
  }
  say("sent " + std::to_string(count) + " Alert");
  // Keep the connection until the peer leaves (its Close or end), so it never reconnects.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}
