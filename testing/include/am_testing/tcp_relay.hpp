// A TCP relay for tests: it listens on a loopback port of its own and forwards every connection
// to a target address. freeze() stops all forwarding, in both directions, while every connection
// stays open and new ones are still taken by the kernel: to a client the server behind it has
// stopped answering, as behind a network partition or with the server's process stopped.
//
// Header only: it is included by the integration tests that need a peer that goes silent.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvenor::testing {

class TcpRelay {
 public:
  // `host` is an IPv4 address.
  TcpRelay(const std::string& host, int port) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &target_.sin_addr) != 1) return;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return;
    }
    port_ = ntohs(local.sin_port);
    thread_ = std::thread([this] { run(); });
  }

  ~TcpRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    if (listener_ >= 0) ::close(listener_);
  }

  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // The relay's own port, 0 if it could not be set up.
  int port() const { return port_; }
  // Connections taken so far.
  int accepted() const { return accepted_; }
  // From now on nothing is read or forwarded any more.
  void freeze() { frozen_ = true; }

 private:
  void run() {
    std::vector<char> buffer(64 * 1024);
    while (!stop_) {
      if (frozen_) {
        ::poll(nullptr, 0, 20);
        continue;
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (frozen_) continue;
      if (fds[0].revents & POLLIN) take();
      std::vector<std::size_t> ended;
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const auto& [a, b] = pairs_[(i - 1) / 2];
        const int from = (i % 2 == 1) ? a : b;
        const int to = (i % 2 == 1) ? b : a;
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n <= 0 || !write_all(to, buffer.data(), static_cast<std::size_t>(n))) {
          ended.push_back((i - 1) / 2);
        }
      }
      for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
        if (*it >= pairs_.size()) continue;
        ::close(pairs_[*it].first);
        ::close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
    }
  }

  void take() {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      return;
    }
    const int on = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    pairs_.emplace_back(client, server);
    ++accepted_;
  }

  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  sockaddr_in target_{};
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> frozen_ = false;
  std::atomic<int> accepted_ = 0;
  std::vector<std::pair<int, int>> pairs_;  // relay thread only (and the destructor after it)
};

}  // namespace halvenor::testing
