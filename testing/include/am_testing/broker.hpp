// The test broker (scripts/test-broker.sh): its address from AM_TEST_AMQP_URL, and a virtual
// host of a test's own made and removed with the broker's control command
// (AM_TEST_RABBITMQCTL).
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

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

 private:
  std::string ctl_;
  std::string name_;
};

}  // namespace am_testing
