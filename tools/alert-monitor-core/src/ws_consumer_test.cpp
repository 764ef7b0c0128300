/*
 * Checks the parts of the consumer that need no server: the URL helpers, the socket options and a
 * connection attempt that fails on its URL. The URL tests run through tables of cases, and
 * SCOPED_TRACE names the case in a failure. The keepalive tests read the options back from the
 * kernel instead of relying on the return value alone.
 */
#include "alert_monitor_core/ws_consumer.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace alert_monitor {
namespace {

TEST(WebSocketConsumerTest, UrlWithoutApiKey) {
  struct Case {
    const char* name;
    const char* url;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"no query", "wss://h/api/ws/alerts", "wss://h/api/ws/alerts"},
      {"key only", "wss://h/api/ws/alerts?api_key=K", "wss://h/api/ws/alerts"},
      {"key after another parameter", "wss://h/api/ws/alerts?x=1&api_key=K",
       "wss://h/api/ws/alerts?x=1"},
      {"key holding separators", "ws://h:1/p?api_key=a&b#c?d", "ws://h:1/p"},
      {"similar name kept", "ws://h/p?my_api_key=K", "ws://h/p?my_api_key=K"},
      {"empty key", "ws://h/p?api_key=", "ws://h/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(url_without_api_key(c.url), c.logged);
  }
}

TEST(WebSocketConsumerTest, ApiKeyQueryValue) {
  struct Case {
    const char* name;
    std::string key;
    const char* sent;
  };
  // Encoding is all or nothing. A key that can stand in a query is sent untouched, even with '%'
  // or '+' in it; one character that cannot makes the other reserved ones encoded too. So ':' is
  // kept in the second case but becomes %3A next to a line break.
  const std::vector<Case> cases = {
      {"plain key as given", "Abc-123._~", "Abc-123._~"},
      {"other query characters as given", "k+/=?:@!$'()*,;%41", "k+/=?:@!$'()*,;%41"},
      {"ampersand", "a&api_key=b", "a%26api_key%3Db"},
      {"hash", "k#frag", "k%23frag"},
      {"blank", "two words", "two%20words"},
      {"control bytes", std::string("k\x01\t\x7f", 4), "k%01%09%7F"},
      {"line break", "k\r\nHost: x", "k%0D%0AHost%3A%20x"},
      {"non-ASCII", "ключ", "%D0%BA%D0%BB%D1%8E%D1%87"},
      {"percent and plus encoded too once encoding", "a b+%41", "a%20b%2B%2541"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(api_key_query_value(c.key), c.sent);
  }
}

int int_option(int fd, int level, int name) {
  // Stays -1 if the call fails, which matches none of the values expected below.
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

TEST(WebSocketConsumerTest, KeepaliveOnTcpSocket) {
  // The socket is never connected; these options can be set and read before that.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(set_tcp_keepalive(fd));
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  // In seconds: 30 of silence before the first probe, then 10 between probes.
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  ::close(fd);
}

TEST(WebSocketConsumerTest, KeepaliveUnavailableOnOtherDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A pipe is not a socket, so setting socket options on it fails, and that must come back as
  // false.
  EXPECT_FALSE(set_tcp_keepalive(fds[0]));
  ::close(fds[0]);
  ::close(fds[1]);
}

// Failures found before any network traffic: the URL itself.
TEST(WebSocketConsumerTest, BadUrlsFailTheAttempt) {
  struct Case {
    const char* name;
    const char* url;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"http scheme", "http://127.0.0.1:1/", "URL error: URL scheme not supported"},
      {"port out of range", "ws://127.0.0.1:99999/", "URL error: invalid port number"},
      {"no host", "ws:/path", "URL error: No host name in the URL"},
      {"not a URL", "not a url", "URL error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto channel = make_alert_channel();
    auto signal = make_shutdown_signal();
    const WebSocketConsumer consumer(c.url);
    // Calls the single attempt, not run, which would log the error, pause and try again instead of
    // returning it.
    auto done = boost::asio::co_spawn(
        io, consumer.connect_and_consume(channel.sender, signal.receiver), boost::asio::use_future);
    // Returns as soon as the coroutine has ended, or after 5 s. The check below then keeps get()
    // from blocking on an attempt that is still open.
    io.run_for(std::chrono::seconds(5));
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    // Compares the start of the message only, so an entry may leave out the detail that follows,
    // as "URL error" does.
    EXPECT_EQ(result.error().message().rfind(c.error, 0), 0u) << result.error().message();
  }
}

}  // namespace
}  // namespace alert_monitor
