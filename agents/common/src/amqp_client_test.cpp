// The AMQP client without a broker: a connection that cannot even be started reports why, and
// one whose peer never answers the connect goes with its context.
#include "halvenor_common/amqp_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "am_testing/sanitizers.hpp"
#include "halvenor_common/rabbitmq.hpp"

namespace halvenor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using am_testing::kSanitized;
using am_testing::NoNewDescriptors;

// Runs `task` on `io` from this thread until it is done (bounded).
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run_for(20s);
  if (done.wait_for(0s) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not finish";
    std::abort();
  }
  return done.get();
}

asio::awaitable<std::optional<Result<std::shared_ptr<RabbitMQPool>>>> create_pool(std::string url) {
  RabbitMQPoolConfig config;
  config.url = std::move(url);
  co_return co_await RabbitMQPool::create(std::move(config));
}

TEST(AmqpConnection, OpeningWithoutAnyDescriptorLeftFailsWithTheReason) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  asio::io_context io;
  amqp::ClientResult<amqp::Connection> opened;
  std::optional<Result<std::shared_ptr<RabbitMQPool>>> pool;
  {
    NoNewDescriptors limit;
    ASSERT_TRUE(limit.active());
    opened = run(io, amqp::Connection::open("amqp://guest:guest@127.0.0.1:1/%2f"));
    io.restart();
    pool = run(io, create_pool("amqp://guest:guest@127.0.0.1:1/%2f"));
  }
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(),
            "could not create the connection's wake-up descriptor: Too many open files");
  ASSERT_TRUE(pool.has_value());
  ASSERT_FALSE(*pool);
  EXPECT_EQ((*pool).error().display(),
            "RabbitMQ error: Failed to connect: could not create the connection's wake-up "
            "descriptor: Too many open files");
}

// A loopback listener that never completes a connection: its accept queue is kept full, so the
// handshakes of later connections are left unanswered.
class UnansweredListener {
 public:
  UnansweredListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 2; ++i) fillers_.push_back(connect_to(addr));
    // Holds when one more connection stays unanswered for a while.
    int probe = connect_to(addr);
    pollfd fd{probe, POLLOUT, 0};
    holds_ = probe >= 0 && ::poll(&fd, 1, 300) == 0;
    if (probe >= 0) ::close(probe);
  }
  ~UnansweredListener() {
    for (int fd : fillers_) {
      if (fd >= 0) ::close(fd);
    }
    if (listener_ >= 0) ::close(listener_);
  }
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  bool holds() const { return holds_; }
  int port() const { return port_; }

 private:
  static int connect_to(const sockaddr_in& addr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    return fd;
  }

  int listener_ = -1;
  int port_ = 0;
  bool holds_ = false;
  std::vector<int> fillers_;
};

// Marks the end of the coroutine frame that holds it.
struct EndMark {
  std::shared_ptr<std::atomic<bool>> ended;
  ~EndMark() { *ended = true; }
};

asio::awaitable<void> open_and_mark(std::string url, std::shared_ptr<std::atomic<bool>> ended) {
  EndMark mark{std::move(ended)};
  auto open = amqp::Connection::open(std::move(url));
  (void)co_await std::move(open);
  ADD_FAILURE() << "the opening completed after its context was destroyed";
}

TEST(AmqpConnection, ContextThatGoesAwayWhileConnectingTakesTheOpeningWithIt) {
  UnansweredListener peer;
  if (!peer.holds()) GTEST_SKIP() << "the loopback listener answers every connection";
  auto io = std::make_unique<asio::io_context>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(
      *io,
      open_and_mark("amqp://guest:guest@127.0.0.1:" + std::to_string(peer.port()) + "/%2f", ended),
      asio::detached);
  io->run_for(300ms);  // the connect is under way (its own limit is ten seconds)
  ASSERT_FALSE(*ended);

  const auto start = std::chrono::steady_clock::now();
  io.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  // The connection's thread ended with the context, and the waiting coroutine with it.
  EXPECT_TRUE(*ended);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
}

}  // namespace
}  // namespace halvenor
