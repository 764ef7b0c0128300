// The test broker (scripts/test-broker.sh): its address from AM_TEST_AMQP_URL, and a virtual
// host of a test's own made and removed with the broker's control command
// (AM_TEST_RABBITMQCTL).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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

// A virtual host of the test's own on the shared broker, with every right for guest; removed
// by `remove` or at the end of its life.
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
    if (shell(ctl_ + " add_vhost " + name).status != 0) return false;
    name_ = name;
    return shell(fmt::format("{} set_permissions -p {} guest '.*' '.*' '.*'", ctl_, name_))
               .status == 0;
  }
  void remove() {
    if (!name_.empty()) shell(ctl_ + " delete_vhost " + name_);
    name_.clear();
  }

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
