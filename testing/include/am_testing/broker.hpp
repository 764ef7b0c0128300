// The test broker (scripts/test-broker.sh): its address from AM_TEST_AMQP_URL, and a virtual
// host of a test's own made and removed with the broker's control command
// (AM_TEST_RABBITMQCTL).
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "am_testing/shell.hpp"

namespace am_testing {

struct BrokerAddress {
  std::string host;
  int port = 0;
  std::string credentials;  // "user:password@"
  std::string path;         // "/%2f"
};

// The parts of AM_TEST_AMQP_URL ("amqp://user:password@127.0.0.1:5699/%2f"), when it is set.
inline std::optional<BrokerAddress> test_broker() {
  const char* url = std::getenv("AM_TEST_AMQP_URL");
  if (url == nullptr) return std::nullopt;
  std::string rest(url);
  if (rest.rfind("amqp://", 0) != 0) return std::nullopt;
  rest.erase(0, 7);
  BrokerAddress b;
  const auto slash = rest.find('/');
  b.path = slash == std::string::npos ? "/" : rest.substr(slash);
  rest = rest.substr(0, slash);
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    b.credentials = rest.substr(0, at + 1);
    rest.erase(0, at + 1);
  }
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  b.host = rest.substr(0, colon);
  b.port = std::stoi(rest.substr(colon + 1));
  return b;
}

// A name no other test run picks: "<prefix>-<process id>-<random hex>".
inline std::string unique_name(const std::string& prefix) {
  std::random_device rd;
  return fmt::format("{}-{}-{:x}", prefix, ::getpid(), rd());
}

// The use of the shared test broker by the tests of every process on the machine. ctest keeps a
// test that stops the broker apart from the other tests of its own run only, so a restart would
// otherwise take the connections and non-durable queues of tests in other runs with it. A test
// holds a shared lock on a file named after the broker's port while it uses the broker, and a
// test that stops the broker holds it alone. A second file is a turnstile: whoever waits to be
// alone holds it, so no new user comes in meanwhile and the wait ends as the users of the moment
// finish. Every wait is bounded; the descriptors are not inherited by the processes a test starts.
class BrokerUse {
 public:
  static constexpr std::chrono::seconds kLimit{240};

  BrokerUse() = default;
  ~BrokerUse() { release(); }
  BrokerUse(const BrokerUse&) = delete;
  BrokerUse& operator=(const BrokerUse&) = delete;

  // False when the broker was not free to share within `limit`.
  bool share(std::chrono::milliseconds limit = kLimit) {
    release();
    if (!open_files()) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    if (!take(turnstile_, LOCK_EX, end)) return release_false();
    const bool shared = take(lock_, LOCK_SH, end);
    ::flock(turnstile_, LOCK_UN);
    return shared || release_false();
  }

  // The broker for this test alone, once the tests using it now have finished; false when they
  // did not within `limit`. Held until `release`.
  bool alone(std::chrono::milliseconds limit = kLimit) {
    release();
    if (!open_files()) return false;
    const auto end = std::chrono::steady_clock::now() + limit;
    return (take(turnstile_, LOCK_EX, end) && take(lock_, LOCK_EX, end)) || release_false();
  }

  void release() {
    for (int* fd : {&lock_, &turnstile_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

 private:
  bool open_files() {
    const auto broker = test_broker();
    const auto stem = std::filesystem::temp_directory_path() /
                      fmt::format("am-test-broker-{}", broker ? broker->port : 0);
    lock_ = ::open((stem.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    turnstile_ = ::open((stem.string() + ".turn").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    return (lock_ >= 0 && turnstile_ >= 0) || release_false();
  }

  static bool take(int fd, int how, std::chrono::steady_clock::time_point end) {
    for (;;) {
      if (::flock(fd, how | LOCK_NB) == 0) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      ::usleep(50'000);
    }
  }

  bool release_false() {
    release();
    return false;
  }

  int lock_ = -1;
  int turnstile_ = -1;
};

// A virtual host of the test's own on the shared broker, with every right for guest; removed
// by `remove` or at the end of its life. The broker is shared (BrokerUse) while it exists.
class BrokerVhost {
 public:
  BrokerVhost() = default;
  ~BrokerVhost() { remove(); }
  BrokerVhost(const BrokerVhost&) = delete;
  BrokerVhost& operator=(const BrokerVhost&) = delete;

  // Makes the virtual host `name` through the control command `ctl`; false when the broker
  // refuses it or the rights.
  bool create(const std::string& ctl, const std::string& name) {
    ctl_ = ctl;
    if (!use_.share()) {
      ADD_FAILURE() << "the test broker was not free to share within " << BrokerUse::kLimit.count()
                    << " s";
      return false;
    }
    if (shell(ctl_ + " add_vhost " + name).status != 0) return false;
    name_ = name;
    return shell(fmt::format("{} set_permissions -p {} guest '.*' '.*' '.*'", ctl_, name_))
               .status == 0;
  }
  void remove() {
    if (!name_.empty()) shell(ctl_ + " delete_vhost " + name_);
    name_.clear();
    use_.release();
  }

  // For a test that stops the broker: waits (bounded) until no test of any process uses it,
  // and keeps it so until `remove`.
  bool use_broker_alone() { return use_.alone(); }

  const std::string& name() const { return name_; }
  // `base_url` with its virtual host replaced by this one.
  std::string url_of(const std::string& base_url) const {
    return base_url.substr(0, base_url.rfind('/') + 1) + name_;
  }

  // The broker's names of the connections to this virtual host.
  std::vector<std::string> connections() const {
    std::vector<std::string> out;
    std::istringstream lines{shell(ctl_ + " list_connections pid vhost").out};
    for (std::string line; std::getline(lines, line);) {
      const auto tab = line.find('\t');
      if (tab != std::string::npos && line.substr(tab + 1) == name_) {
        out.push_back(line.substr(0, tab));
      }
    }
    return out;
  }
  // The broker closes every connection to this virtual host, giving `reason`.
  void close_connections(const std::string& reason = "closed by test") const {
    for (const auto& c : connections()) {
      shell(fmt::format("{} close_connection '{}' '{}'", ctl_, c, reason));
    }
  }

  struct QueueCounts {
    std::uint64_t ready = 0;
    std::uint64_t unacked = 0;  // delivered, not yet acknowledged
  };
  // The messages of `queue` as rabbitmqctl lists them; nothing when there is no such queue.
  std::optional<QueueCounts> queue_counts(const std::string& queue) const {
    std::istringstream lines{listing("name messages_ready messages_unacknowledged")};
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(queue + "\t", 0) != 0) continue;
      std::istringstream fields{line.substr(queue.size() + 1)};
      QueueCounts counts;
      if (fields >> counts.ready >> counts.unacked) return counts;
    }
    return std::nullopt;
  }
  // `rabbitmqctl list_queues` of this virtual host with the columns `columns`.
  std::string listing(const std::string& columns) const {
    return shell(fmt::format("{} list_queues -p {} {}", ctl_, name_, columns)).out;
  }

 private:
  std::string ctl_;
  std::string name_;
  BrokerUse use_;
};

// Checks a listing of `rabbitmqctl list_queues name durable arguments` for a consumer queue
// `queue` (not durable, dead-lettered through the default exchange to `dlq`, messages kept 5 s)
// and its dead-letter queue `dlq` (not durable, messages kept 60 s).
inline void expect_consumer_queues(const std::string& listing, const std::string& queue,
                                   const std::string& dlq) {
  std::istringstream lines{listing};
  std::string line;
  int seen = 0;
  while (std::getline(lines, line)) {
    if (line.rfind(queue + "\t", 0) == 0) {
      ++seen;
      EXPECT_NE(line.find("\tfalse\t"), std::string::npos) << line;
      // rabbitmqctl prints the empty long string as [].
      EXPECT_TRUE(line.find(R"({"x-dead-letter-exchange",""})") != std::string::npos ||
                  line.find(R"({"x-dead-letter-exchange",[]})") != std::string::npos)
          << line;
      EXPECT_NE(line.find(fmt::format(R"({{"x-dead-letter-routing-key","{}"}})", dlq)),
                std::string::npos)
          << line;
      EXPECT_NE(line.find(R"({"x-message-ttl",5000})"), std::string::npos) << line;
    } else if (line.rfind(dlq + "\t", 0) == 0) {
      ++seen;
      EXPECT_NE(line.find("\tfalse\t"), std::string::npos) << line;
      EXPECT_NE(line.find(R"([{"x-message-ttl",60000}])"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(seen, 2) << listing;
}

}  // namespace am_testing
