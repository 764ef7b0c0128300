// The QUIC consumer's attempt up to the first datagram: the server's host looked up and reached.
// The server itself is exercised by the integration tests.
#include "alert_monitor_core/quic_consumer.hpp"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

namespace alert_monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `io` until `done` is ready or `limit` has passed.
template <typename T>
bool run_until_ready(asio::io_context& io, std::future<T>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (done.wait_for(0s) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.restart();
    io.run_for(50ms);
  }
  return true;
}

// What the C library says about `host`, asked the way the consumer's resolver asks it; empty when
// the name resolves.
std::string lookup_failure(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(host, nullptr, &hints, &found);
  if (rc == 0) {
    ::freeaddrinfo(found);
    return {};
  }
  return rc == EAI_SYSTEM && errno != 0 ? std::strerror(errno) : gai_strerror(rc);
}

TEST(QuicConsumerAttempt, AHostThatDoesNotResolveFailsTheAttemptNamingTheHost) {
  const std::string reason = lookup_failure("no-such-host.invalid");
  ASSERT_FALSE(reason.empty()) << "no-such-host.invalid resolves here";

  asio::io_context io;
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  QuicConsumer consumer("quic://no-such-host.invalid:4433", std::nullopt);
  auto done = asio::co_spawn(io, consumer.connect_and_consume(channel.sender, signal.receiver),
                             asio::use_future);
  ASSERT_TRUE(run_until_ready(io, done, 30s));
  auto result = done.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "DNS resolution failed for 'no-such-host.invalid': " + reason);
}

// A host name leads to the address it resolves to: the first flight arrives there, and a
// shutdown during the handshake ends the attempt quietly. The client's socket is IPv4, and on a
// stock machine "localhost" resolves to ::1 first; there the host is "127.1", which is no
// address literal for the URL, so it goes to the resolver too, and that makes it 127.0.0.1.
TEST(QuicConsumerAttempt, AHostNameIsResolvedAndItsAddressContacted) {
  asio::io_context io;
  asio::ip::udp::socket server{io, asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), 0}};
  const auto port = server.local_endpoint().port();
  asio::ip::udp::resolver resolver{io};
  const auto first = resolver.resolve("localhost", "")->endpoint().address();
  const std::string host = first.is_v4() ? "localhost" : "127.1";
  SCOPED_TRACE("host " + host + " (localhost resolves first to " + first.to_string() + ")");

  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  QuicConsumer consumer("quic://" + host + ":" + std::to_string(port), std::nullopt);
  auto done = asio::co_spawn(io, consumer.connect_and_consume(channel.sender, signal.receiver),
                             asio::use_future);

  std::array<char, 2048> datagram{};
  std::size_t received = 0;
  server.async_receive(asio::buffer(datagram),
                       [&](const boost::system::error_code& ec, std::size_t n) {
                         if (!ec) received = n;
                       });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (received == 0 && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(50ms);
  }
  // A client's Initial packet: long header, padded to at least 1200 bytes.
  EXPECT_GE(received, 1200u);
  EXPECT_NE(static_cast<unsigned char>(datagram[0]) & 0x80u, 0u);

  signal.sender.request_shutdown();
  ASSERT_TRUE(run_until_ready(io, done, 10s));
  auto result = done.get();
  EXPECT_TRUE(result.has_value()) << result.error().message();
}

}  // namespace
}  // namespace alert_monitor
