// The lock that keeps a test stopping the shared broker apart from the broker tests of every
// other process. Locks on separate descriptors meet each other within one process as they do
// across processes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "am_testing/broker.hpp"

namespace {

using namespace std::chrono_literals;
using am_testing::BrokerUse;

// A broker address of this process only, so that the lock files are not those of the real
// broker's tests.
class BrokerUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* url = std::getenv("AM_TEST_AMQP_URL")) saved_ = url;
    port_ = 100000 + ::getpid();
    ::setenv("AM_TEST_AMQP_URL", fmt::format("amqp://guest:guest@127.0.0.1:{}/%2f", port_).c_str(),
             1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("AM_TEST_AMQP_URL", saved_->c_str(), 1);
    } else {
      ::unsetenv("AM_TEST_AMQP_URL");
    }
    const auto stem =
        std::filesystem::temp_directory_path() / fmt::format("am-test-broker-{}", port_);
    std::error_code ec;
    std::filesystem::remove(stem.string() + ".lock", ec);
    std::filesystem::remove(stem.string() + ".turn", ec);
  }

  std::optional<std::string> saved_;
  int port_ = 0;
};

TEST_F(BrokerUseTest, SharersMeetAndTheOneAloneWaitsForThemAndKeepsOthersOut) {
  BrokerUse a;
  BrokerUse b;
  BrokerUse restart;
  ASSERT_TRUE(a.share(1s));
  ASSERT_TRUE(b.share(1s));
  EXPECT_FALSE(restart.alone(200ms)) << "alone while two tests use the broker";
  a.release();
  EXPECT_FALSE(restart.alone(200ms)) << "alone while one test uses the broker";
  b.release();
  ASSERT_TRUE(restart.alone(1s));
  EXPECT_FALSE(a.share(200ms)) << "shared while the broker is stopped";
  restart.release();
  EXPECT_TRUE(a.share(1s));
}

TEST_F(BrokerUseTest, NoNewSharerComesInWhileOneWaitsToBeAlone) {
  BrokerUse user;
  ASSERT_TRUE(user.share(1s));
  auto alone = std::async(std::launch::async, [] {
    BrokerUse restart;
    return restart.alone(10s);
  });
  // Without the turnstile a newcomer would share at once, and a steady stream of them would
  // keep the restart waiting for ever.
  BrokerUse newcomer;
  bool kept_out = false;
  for (const auto end = std::chrono::steady_clock::now() + 10s;
       !kept_out && std::chrono::steady_clock::now() < end;) {
    kept_out = !newcomer.share(50ms);
    newcomer.release();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(kept_out);
  user.release();
  ASSERT_EQ(alone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(alone.get());
  EXPECT_TRUE(newcomer.share(1s)) << "the restart has ended";
}

}  // namespace
