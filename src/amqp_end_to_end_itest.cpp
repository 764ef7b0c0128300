// The monitor end to end over AMQP: the real alert-monitor in a pseudo-terminal, a real broker
// (AM_TEST_AMQP_URL; every test in a virtual host of its own when AM_TEST_RABBITMQCTL is set) and
// alert-feed publishing evaluated alerts to the fanout exchange.
//
// Each test reads only what its monitors appended to the log file the harness gives them.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "am_testing/broker.hpp"
#include "am_testing/ports.hpp"
#include "am_testing/process_harness.hpp"
#include "am_testing/sanitizers.hpp"
#include "am_testing/shell.hpp"
#include "halvenor_common/rabbitmq.hpp"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

#if defined(AM_MONITOR_BIN) && defined(AM_ALERT_FEED)
constexpr const char* kMonitorBin = AM_MONITOR_BIN;
constexpr const char* kAlertFeed = AM_ALERT_FEED;
#else
constexpr const char* kMonitorBin = nullptr;
constexpr const char* kAlertFeed = nullptr;
#endif

const std::string kExchange = "halvenor.alerts.evaluated";
const std::string kQueue = kExchange + ".alert-monitor-terminal";
const std::string kSecondQueue = kQueue + "-1";
constexpr auto kLimit = 20s;

using am_testing::env;
using am_testing::shell;
using am_testing::Shell;

using alert_monitor::process_testing::count_of;
using alert_monitor::process_testing::LogTail;
using alert_monitor::process_testing::TempDir;

template <class F>
bool eventually(F f, milliseconds limit = kLimit) {
  return am_testing::eventually(f, limit, 50ms);
}

// The time of day of a log line ("2024-05-01T13:30:05.250000Z ..."), in seconds.
double seconds_of_day(const std::string& line) {
  const auto t = line.find('T');
  if (t == std::string::npos || line.size() < t + 9) return -1.0;
  return std::stod(line.substr(t + 1, 2)) * 3600 + std::stod(line.substr(t + 4, 2)) * 60 +
         std::stod(line.substr(t + 7, line.find('Z', t) - t - 7));
}

// The monitor on the slave side of a pseudo-terminal of 50 x 120, read through the master side.
class Monitor {
 public:
  explicit Monitor(std::vector<std::string> args)
      : process_(alert_monitor::process_testing::MonitorOptions(std::move(args))
                     .with_program(kMonitorBin != nullptr ? kMonitorBin : "",
                                   {"TERM=xterm", "NO_COLOR=1"})  // plain log lines
                     .with_size(50, 120)) {}

  std::string output() { return process_.screen(); }

  bool wait_for_output(std::string_view piece, milliseconds limit = kLimit) {
    return process_.wait_for_screen(piece, limit);
  }

  // The status line's count in the latest frame, " N alerts (".
  std::optional<std::size_t> shown_count() { return process_.shown_alerts(); }

  bool wait_for_count(std::size_t n, milliseconds limit = kLimit) {
    return eventually([&] { return shown_count() == n; }, limit);
  }

  void type(std::string_view bytes) { ASSERT_TRUE(process_.type(bytes)); }
  void signal(int sig) { process_.signal(sig); }
  pid_t pid() const { return process_.pid(); }
  std::optional<int> wait_exit(milliseconds limit = kLimit) { return process_.wait_exit(limit); }
  bool running() { return process_.running(); }

  // Stops and restarts reading the terminal, as a slow one would: while paused the monitor's
  // writes fill the terminal's buffer and then block its main loop.
  void pause_reading(bool paused) { process_.pause_reading(paused); }

 private:
  alert_monitor::process_testing::MonitorProcess process_;
};

void expect_clean_exit(Monitor& monitor) {
  const auto status = monitor.wait_exit();
  ASSERT_TRUE(status.has_value()) << "still running";
  ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(monitor.output().find("Alert Monitor stopped"), std::string::npos);
}

// A queue as the broker reports it to a passive declare: ready messages and consumers.
struct QueueState {
  std::uint32_t ready = 0;
  std::uint32_t consumers = 0;
};

std::optional<QueueState> probe_queue(const std::string& url, const std::string& queue) {
  std::string buffer = url;
  amqp_connection_info info{};
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) return std::nullopt;
  amqp_connection_state_t conn = amqp_new_connection();
  std::optional<QueueState> result;
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  timeval limit{5, 0};
  if (socket != nullptr && amqp_socket_open_noblock(socket, info.host, info.port, &limit) == 0) {
    amqp_set_rpc_timeout(conn, &limit);
    const auto login = amqp_login(conn, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                  AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (login.reply_type == AMQP_RESPONSE_NORMAL) {
      amqp_channel_open(conn, 1);
      if (amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL) {
        auto* ok = amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 1, 0, 0, 0,
                                      amqp_empty_table);
        if (ok != nullptr) {
          result = QueueState{ok->message_count, ok->consumer_count};
          amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
        }
      }
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    }
  }
  amqp_destroy_connection(conn);
  return result;
}

class AmqpEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kMonitorBin == nullptr)
      GTEST_SKIP() << "built without the monitor's and alert-feed's paths";
    const std::string base_url = env("AM_TEST_AMQP_URL");
    if (base_url.empty()) GTEST_SKIP() << "AM_TEST_AMQP_URL not set (scripts/test-broker.sh)";
    ctl_ = env("AM_TEST_RABBITMQCTL");
    if (ctl_.empty()) {
      url_ = base_url;
      vhost_shown_ = "/";
    } else {
      vhost_ = am_testing::unique_name("amtest-e2e");
      ASSERT_TRUE(own_vhost_.create(ctl_, vhost_));
      url_ = own_vhost_.url_of(base_url);
      vhost_shown_ = vhost_;
    }
    config_ = write_config("config.toml", url_);
  }

  void TearDown() override {
    own_vhost_.remove();
  }

  bool have_ctl() const { return !ctl_.empty(); }
  Shell ctl(const std::string& args) { return shell(ctl_ + " " + args); }

  std::string write_config(const std::string& name, const std::string& url,
                           std::size_t max_alerts = 1000) {
    std::ostringstream out;
    out << "[agent]\nid = \"e2e\"\n\n"
        << "[rabbitmq]\nurl = \"" << url << "\"\nalerts_exchange = \"" << kExchange
        << "\"\nprefetch_count = 10\n\n"
        << "[display]\nmax_alerts = " << max_alerts << "\nmin_tier = \"C\"\naudio_alerts = false\n"
        << "update_interval_ms = 200\ndisplay_lines = 25\ndisplay_mode = \"compact\"\n";
    return dir_.write(name, out.str());
  }

  // alert-feed publishing to the test broker; its event lines in `out`.
  Shell publish(const std::string& args) {
    return shell(fmt::format("timeout 60 {} --amqp-url '{}' {}", kAlertFeed, url_, args));
  }

  std::optional<QueueState> probe(const std::string& queue) { return probe_queue(url_, queue); }

  // Waits until the broker sees `consumers` consumers on the queue.
  bool wait_for_consumers(const std::string& queue, std::uint32_t consumers = 1) {
    return eventually([&] {
      auto q = probe(queue);
      return q && q->consumers == consumers;
    });
  }

  // A started monitor whose consumer is attached to `queue`.
  std::unique_ptr<Monitor> start_monitor(std::vector<std::string> extra = {},
                                         const std::string& queue = kQueue) {
    std::vector<std::string> args{"--config", config_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto monitor = std::make_unique<Monitor>(std::move(args));
    EXPECT_TRUE(monitor->wait_for_output(" alerts (compact)")) << monitor->output();
    EXPECT_TRUE(wait_for_consumers(queue)) << "no consumer on " << queue;
    return monitor;
  }

  // The masked URL as the monitor writes it.
  std::string masked_url() const {
    return url_.substr(0, url_.find(":guest@")) + ":***@" + url_.substr(url_.find('@') + 1);
  }

  std::optional<am_testing::BrokerVhost::QueueCounts> queue_counts(const std::string& queue) {
    return own_vhost_.queue_counts(queue);
  }

  std::string ctl_;
  std::string vhost_;
  am_testing::BrokerVhost own_vhost_;
  std::string vhost_shown_;
  std::string url_;
  TempDir dir_;
  std::string config_;
};

TEST_F(AmqpEndToEnd, PublishedAlertsAreDrawnAcknowledgedAndTheQuitKeyEnds) {
  LogTail log;
  auto monitor = start_monitor();
  const std::string out = monitor->output();
  EXPECT_NE(out.find("Starting Alert Monitor"), std::string::npos);
  EXPECT_NE(out.find(fmt::format("Connection: RabbitMQ ({})", masked_url())), std::string::npos)
      << out;
  EXPECT_EQ(out.find(":guest@"), std::string::npos) << "the password stays hidden";

  auto fed = publish("--count 9 --rate 200 --seed 11");
  ASSERT_EQ(fed.status, 0) << fed.out;
  EXPECT_NE(fed.out.find("done 9"), std::string::npos) << fed.out;
  ASSERT_TRUE(monitor->wait_for_count(9)) << "shown: " << monitor->shown_count().value_or(0);
  // Every delivery was settled while the consumer was still there: nothing is ready.
  auto q = probe(kQueue);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ready, 0u);

  monitor->type("q");
  expect_clean_exit(*monitor);
  // Unacknowledged deliveries would be back in the queue once the consumer is gone.
  q = probe(kQueue);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ready, 0u);
  EXPECT_EQ(q->consumers, 0u);

  for (const std::string& line : {
           fmt::format("Connecting to RabbitMQ: {}", masked_url()),
           std::string("Consumer created for queue: alert-monitor-terminal"),
           "Declared fanout exchange: " + kExchange,
           fmt::format("Declared queue: {} (message TTL: 5000ms)", kQueue),
           fmt::format("Declared DLQ: {}.dlq (TTL: 60000ms)", kQueue),
           fmt::format("Bound queue {} to exchange {}", kQueue, kExchange),
           "Consuming from queue: " + kQueue,
           std::string("Started periodic binding maintenance task (every 5 minutes)"),
           fmt::format("Started consuming from queue: {} (prefetch: 10)", kQueue),
           "Connected to RabbitMQ, consuming from " + kQueue,
           std::string("Shutdown signal received"),
       }) {
    SCOPED_TRACE(line);
    EXPECT_GE(log.count(line), 1u);
  }
  EXPECT_TRUE(log.count(fmt::format("Created new queue '{}' for consumer 'alert-monitor-terminal' "
                                    "(message TTL: 5000ms)",
                                    kQueue)) +
                  log.count(fmt::format("Found available queue '{}'", kQueue)) >=
              1u);
  EXPECT_EQ(log.count("Failed to parse evaluated alert"), 0u);
}

TEST_F(AmqpEndToEnd, TierFilterShowsOnlyTierA) {
  auto monitor = start_monitor({"-t", "A"});
  // Synthetic alerts take the tiers A, B, C in turn: 3 of 9 are A.
  auto fed = publish("--count 9 --rate 200 --seed 12");
  ASSERT_EQ(fed.status, 0) << fed.out;
  ASSERT_TRUE(monitor->wait_for_count(3));
  // All nine were consumed, and no further row arrives.
  ASSERT_TRUE(eventually([&] {
    auto q = probe(kQueue);
    return q && q->ready == 0;
  }));
  std::this_thread::sleep_for(600ms);  // a few redraws
  EXPECT_EQ(monitor->shown_count(), 3u);
  monitor->type("q");
  expect_clean_exit(*monitor);
}

TEST_F(AmqpEndToEnd, UndecodableBodyIsDeadLetteredAndTheNextAlertIsShown) {
  const auto dlq_before = probe(kQueue + ".dlq");
  LogTail log;
  auto monitor = start_monitor();
  auto fed = publish("--garbage --count 1 --rate 50 --seed 13");
  ASSERT_EQ(fed.status, 0) << fed.out;
  EXPECT_NE(fed.out.find("sent-garbage"), std::string::npos) << fed.out;
  ASSERT_TRUE(monitor->wait_for_count(1));
  ASSERT_TRUE(log.wait_for("Failed to parse evaluated alert: ", kLimit));
  const auto lines = log.lines_with("Failed to parse evaluated alert: ");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("ERROR"), std::string::npos) << lines.front();
  // Rejected without requeue: the broker moved it to the dead-letter queue.
  const std::uint32_t before = dlq_before ? dlq_before->ready : 0;
  EXPECT_TRUE(eventually([&] {
    auto dlq = probe(kQueue + ".dlq");
    return dlq && dlq->ready == before + 1;
  }));
  auto q = probe(kQueue);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ready, 0u);
  EXPECT_TRUE(monitor->running());
  monitor->signal(SIGINT);
  expect_clean_exit(*monitor);
}

using am_testing::kAddressSanitizer;

// Bodies over 1 MiB are turned away before anything decodes them, go to the dead-letter queue,
// and leave no memory behind; a body of exactly 1 MiB is still an alert.
TEST_F(AmqpEndToEnd, OversizedBodiesAreDeadLetteredUnreadAndMemorySettles) {
  const std::string dlq = kQueue + ".dlq";
  const auto dlq_before = probe(dlq);
  LogTail log;
  auto monitor = start_monitor();
  const long rss_before = alert_monitor::process_testing::rss_kib(monitor->pid()).value_or(-1);

  struct Body {
    const char* name;
    std::size_t size;  // 0: as the alert comes
    bool shown;
  };
  const Body bodies[] = {
      {"16 MiB", std::size_t{16} << 20, false},
      {"one byte over 1 MiB", (std::size_t{1} << 20) + 1, false},
      {"exactly 1 MiB", std::size_t{1} << 20, true},
      {"an ordinary alert", 0, true},
  };
  int seed = 21;
  std::size_t shown = 0;
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.name);
    std::string args = fmt::format("--count 1 --rate 50 --seed {}", seed++);
    if (body.size > 0) args += fmt::format(" --pad-to {}", body.size);
    auto fed = publish(args);
    ASSERT_EQ(fed.status, 0) << fed.out;
    ASSERT_NE(fed.out.find("done 1"), std::string::npos) << fed.out;
    if (body.shown) {
      ++shown;
      EXPECT_TRUE(monitor->wait_for_count(shown))
          << "shown: " << monitor->shown_count().value_or(0);
    } else {
      const std::string warning =
          fmt::format("Rejected message of {} bytes (limit 1048576 bytes)", body.size);
      ASSERT_TRUE(log.wait_for(warning, kLimit)) << log.appended();
      const auto lines = log.lines_with(warning);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines.front().find("WARN"), std::string::npos) << lines.front();
    }
  }
  EXPECT_EQ(log.count("Failed to parse evaluated alert"), 0u);

  // Both refused bodies were rejected without requeue: the broker moved them to the dead-letter
  // queue, and nothing is left in the consumer's queue.
  const std::uint32_t before = dlq_before ? dlq_before->ready : 0;
  EXPECT_TRUE(eventually([&] {
    auto q = probe(dlq);
    return q && q->ready == before + 2;
  }));
  auto q = probe(kQueue);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->ready, 0u);

  std::this_thread::sleep_for(3s);
  const long rss_after = alert_monitor::process_testing::rss_kib(monitor->pid()).value_or(-1);
  std::cout << "[ measured ] VmRSS KiB before / 3 s after the large bodies: " << rss_before << " / "
            << rss_after << std::endl;
  ASSERT_GT(rss_after, 0);
  if (kAddressSanitizer) {
    // AddressSanitizer's shadow and quarantine come on top of what the program holds.
    EXPECT_LE(rss_after, rss_before + 48 * 1024);
  } else {
    // Back near its level: the broker library's buffers do not keep the body's frames.
    EXPECT_LT(rss_after, 64 * 1024);
    EXPECT_LE(rss_after, rss_before + 16 * 1024);
  }
  EXPECT_TRUE(monitor->running());
  monitor->type("q");
  expect_clean_exit(*monitor);
}

TEST_F(AmqpEndToEnd, SecondMonitorTakesTheNextQueueAndBothShowEveryAlert) {
  auto first = start_monitor();
  LogTail log;
  auto second = start_monitor({}, kSecondQueue);
  EXPECT_TRUE(log.wait_for("Consuming from queue: " + kSecondQueue, kLimit));
  EXPECT_GE(log.count(fmt::format("Created new queue '{}' for consumer 'alert-monitor-terminal-1'",
                                  kSecondQueue)) +
                log.count(fmt::format("Found available queue '{}'", kSecondQueue)),
            1u);
  auto fed = publish("--count 4 --rate 200 --seed 14");
  ASSERT_EQ(fed.status, 0) << fed.out;
  EXPECT_TRUE(first->wait_for_count(4));
  EXPECT_TRUE(second->wait_for_count(4));
  first->type("q");
  second->signal(SIGINT);
  expect_clean_exit(*first);
  expect_clean_exit(*second);
}

TEST_F(AmqpEndToEnd, QueuesCarryTheirArguments) {
  if (!have_ctl()) GTEST_SKIP() << "AM_TEST_RABBITMQCTL is not set";
  auto monitor = start_monitor();
  const std::string dlq = kQueue + ".dlq";
  am_testing::expect_consumer_queues(own_vhost_.listing("name durable arguments"), kQueue, dlq);
  auto exchanges = ctl(fmt::format("list_exchanges -p {} name type durable", vhost_));
  EXPECT_NE(exchanges.out.find(kExchange + "\tfanout\ttrue"), std::string::npos) << exchanges.out;
  monitor->type("q");
  expect_clean_exit(*monitor);
}

TEST_F(AmqpEndToEnd, ClosedConnectionIsReportedAndConsumingResumesAfterThePause) {
  if (!have_ctl()) GTEST_SKIP() << "AM_TEST_RABBITMQCTL is not set";
  LogTail log;
  auto monitor = start_monitor();
  ASSERT_FALSE(own_vhost_.connections().empty());
  const auto closed_at = steady_clock::now();
  own_vhost_.close_connections("closed by test");
  ASSERT_TRUE(log.wait_for("Consumer error: CONNECTION_FORCED - closed by test", kLimit));
  ASSERT_TRUE(log.wait_for("Reconnecting to RabbitMQ...", kLimit));
  EXPECT_GE(steady_clock::now() - closed_at, 4500ms) << "the pause is five seconds";
  const auto error = log.lines_with("Consumer error: CONNECTION_FORCED - closed by test").front();
  const auto again = log.lines_with("Reconnecting to RabbitMQ...").front();
  EXPECT_NE(error.find("ERROR"), std::string::npos) << error;
  const auto pause = seconds_of_day(again) - seconds_of_day(error);
  EXPECT_GE(pause, 4.9) << error << "\n" << again;
  EXPECT_LE(pause, 6.5) << error << "\n" << again;
  ASSERT_TRUE(log.wait_for("Connected to RabbitMQ, consuming from " + kQueue, kLimit, 2))
      << log.appended();
  ASSERT_TRUE(wait_for_consumers(kQueue));
  auto fed = publish("--count 2 --rate 200 --seed 15");
  ASSERT_EQ(fed.status, 0) << fed.out;
  EXPECT_TRUE(monitor->wait_for_count(2));
  EXPECT_TRUE(monitor->running());
  monitor->type("q");
  expect_clean_exit(*monitor);
}

TEST_F(AmqpEndToEnd, DeletedQueueEndsTheStreamAndIsNotDeclaredAgain) {
  if (!have_ctl()) GTEST_SKIP() << "AM_TEST_RABBITMQCTL is not set";
  LogTail log;
  auto monitor = start_monitor();
  ASSERT_EQ(ctl(fmt::format("delete_queue -p {} {}", vhost_, kQueue)).status, 0);
  ASSERT_TRUE(log.wait_for("Consumer stream ended", kLimit));
  // Every attempt after the pause finds no queue; the monitor keeps running.
  const std::string missing =
      fmt::format("NOT_FOUND - no queue '{}' in vhost '{}'", kQueue, vhost_);
  auto failed_attempts = [&] {
    std::size_t n = 0;
    for (const auto& line : log.lines_with("Failed to connect consumer: ")) {
      if (line.find(missing) != std::string::npos && line.find("ERROR") != std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return failed_attempts() >= 2; }, 30s)) << log.appended();
  EXPECT_GE(log.count("Reconnecting to RabbitMQ..."), 1u);
  EXPECT_TRUE(monitor->running());
  monitor->signal(SIGINT);
  expect_clean_exit(*monitor);
}

// alert-feed publishing batches of alerts one after another in the background, so that alerts
// keep flowing whatever the broker does; a batch that failed is followed by another after a
// short pause. Paused, it lets the running batch finish and starts no other.
class PublishingLoop {
 public:
  static constexpr int kBatch = 200;

  explicit PublishingLoop(std::string url) : url_(std::move(url)) {
    thread_ = std::thread([this] { loop(); });
  }
  PublishingLoop(const PublishingLoop&) = delete;
  PublishingLoop& operator=(const PublishingLoop&) = delete;
  ~PublishingLoop() { stop(); }

  void stop() {
    stopped_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void resume() { paused_ = false; }
  // Pauses and waits (bounded) until no batch is running.
  bool pause() {
    paused_ = true;
    return eventually([&] {
      std::lock_guard lock(mutex_);
      return !busy_;
    });
  }
  // Alerts of the batches that ended with a clean close: the broker had handled every one.
  std::uint64_t delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  // Alerts written by any batch, whether or not the broker took them.
  std::uint64_t sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t failed_batches() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  void loop() {
    for (unsigned seed = 100; !stopped_; ++seed) {
      {
        std::lock_guard lock(mutex_);
        busy_ = !paused_;
      }
      if (paused_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const auto run =
          shell(fmt::format("timeout 20 {} --amqp-url '{}' --count {} --rate 400 --seed {}",
                            kAlertFeed, url_, kBatch, seed));
      const auto written = count_of("\n" + run.out, "\nsent ");
      const bool done =
          run.status == 0 && count_of(run.out, fmt::format("done {}\n", kBatch)) == 1;
      {
        std::lock_guard lock(mutex_);
        sent_ += written;
        if (done) delivered_ += kBatch;
        if (!done) ++failed_;
        busy_ = false;
      }
      if (!done) std::this_thread::sleep_for(200ms);
    }
  }

  std::string url_;
  std::thread thread_;
  std::atomic<bool> stopped_ = false;
  std::atomic<bool> paused_ = false;
  std::mutex mutex_;
  bool busy_ = false;
  std::uint64_t delivered_ = 0;
  std::uint64_t sent_ = 0;
  std::size_t failed_ = 0;
};

// Declares the consumer queue, its dead-letter queue and the binding through the platform's
// pool, as the monitor does when it starts.
halvenor::Result<void> declare_consumer_queue(const std::string& url, const std::string& queue) {
  namespace asio = boost::asio;
  // Arguments by value: the coroutine outlives the call that starts it.
  auto declare = [](std::string broker,
                    std::string name) -> asio::awaitable<halvenor::Result<void>> {
    halvenor::RabbitMQPoolConfig config;
    config.url = std::move(broker);
    auto pool = co_await halvenor::RabbitMQPool::create(config);
    if (!pool) co_return tl::unexpected(pool.error());
    auto queues = co_await (*pool)->setup_queues_with_message_ttl(name, name + ".dlq", 5000, 60000);
    if (!queues) co_return queues;
    co_return co_await (*pool)->bind_queue_to_exchange(name, kExchange);
  };
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto done = asio::co_spawn(io, declare(url, queue), asio::use_future);
  const bool finished = done.wait_for(30s) == std::future_status::ready;
  work.reset();
  io.stop();
  runner.join();
  if (!finished) return tl::unexpected(halvenor::HalvenorError::rabbitmq("declaration timed out"));
  return done.get();
}

// The broker's application stopped and started again while alerts flow, the node (and with it
// the test's virtual host) staying up. The consumer queue is not durable, so the restart drops
// it and the monitor's consume attempts fail every 5 seconds until the queue exists again; the
// test then declares it as the monitor would, and consumption resumes.
//
// Nothing acknowledged is lost: the terminal is not read during the load, so the monitor's
// main loop blocks on its writes while its consumer keeps taking deliveries, acknowledging
// them and queuing them for display. Just before the stop, the publishing is paused to take an
// exact count: every alert of a cleanly closed batch reached the queue, so what the monitor had
// acknowledged then is delivered - ready - unacknowledged - dead-lettered (expired). Alerts
// flow again while the broker stops. Once the terminal is read again the monitor must draw at
// least that many, and no more than were ever written.
TEST_F(AmqpEndToEnd, BrokerRestartUnderLoadLosesNothingAcknowledgedAndConsumingResumes) {
  if (!have_ctl()) GTEST_SKIP() << "AM_TEST_RABBITMQCTL is not set";
  // The restart takes the queues of every test on the node with it, those of other test runs
  // too: it waits until no other test uses the broker, and keeps it alone until the end.
  ASSERT_TRUE(own_vhost_.use_broker_alone())
      << "other tests kept using the broker for " << am_testing::BrokerUse::kLimit.count() << " s";
  const std::string dlq = kQueue + ".dlq";
  config_ = write_config("large.toml", url_, 10000);
  LogTail log;
  auto monitor = start_monitor();
  ASSERT_TRUE(log.wait_for("Connected to RabbitMQ, consuming from " + kQueue, kLimit));

  // The restart is undone whatever happens below: other tests share the node.
  struct AppGuard {
    std::function<void()> start;
    bool stopped = false;
    ~AppGuard() {
      if (stopped) start();
    }
  } app{[this] {
    ctl("start_app");
    ctl("await_startup --timeout 60");
  }};

  monitor->pause_reading(true);
  PublishingLoop feed(url_);
  ASSERT_TRUE(eventually([&] { return feed.delivered() >= 1000; }, 60s))
      << "delivered " << feed.delivered() << ", failed batches " << feed.failed_batches();
  ASSERT_TRUE(feed.pause()) << "a batch did not end";
  const std::uint64_t delivered = feed.delivered();
  const auto queue = queue_counts(kQueue);
  const auto dead = queue_counts(dlq);
  ASSERT_TRUE(queue && dead);
  const std::uint64_t gone = queue->ready + queue->unacked + dead->ready;
  ASSERT_LE(gone, delivered);
  const std::uint64_t acknowledged = delivered - gone;
  feed.resume();
  std::this_thread::sleep_for(300ms);  // a batch is on its way

  app.stopped = true;
  const Shell stop = ctl("stop_app");
  ASSERT_EQ(stop.status, 0) << stop.out;
  ASSERT_TRUE(monitor->running()) << "the monitor ended when the broker stopped";
  const Shell start = ctl("start_app");
  ASSERT_EQ(start.status, 0) << start.out;
  ASSERT_EQ(ctl("await_startup --timeout 60").status, 0);
  app.stopped = false;
  EXPECT_FALSE(queue_counts(kQueue)) << "the consumer queue survived the restart";

  // Consume attempts fail, 5 seconds apart, and the monitor keeps running.
  const std::string missing =
      fmt::format("NOT_FOUND - no queue '{}' in vhost '{}'", kQueue, vhost_);
  auto missing_lines = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.lines_with("Failed to connect consumer: ")) {
      if (line.find(missing) != std::string::npos) out.push_back(line);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return missing_lines().size() >= 2; }, 40s)) << log.appended();
  {
    const auto lines = missing_lines();
    const auto pause = seconds_of_day(lines[1]) - seconds_of_day(lines[0]);
    EXPECT_GE(pause, 4.9) << lines[0] << "\n" << lines[1];
    EXPECT_LE(pause, 7.0) << lines[0] << "\n" << lines[1];
  }
  EXPECT_TRUE(monitor->running());
  feed.stop();

  // The terminal is read again: everything acknowledged before the stop is drawn.
  monitor->pause_reading(false);
  ASSERT_TRUE(eventually([&] { return monitor->shown_count().value_or(0) >= acknowledged; }, 60s))
      << "acknowledged " << acknowledged << ", shown " << monitor->shown_count().value_or(0);
  std::this_thread::sleep_for(1s);  // the backlog is drawn; nothing more can arrive
  const std::size_t shown = monitor->shown_count().value_or(0);
  std::cout << "[ measured ] delivered " << delivered << ", ready " << queue->ready
            << ", unacknowledged " << queue->unacked << ", dead-lettered " << dead->ready
            << ", written in all " << feed.sent() << ", shown before the queue is back " << shown
            << std::endl;
  EXPECT_GE(shown, acknowledged) << "acknowledged alerts were lost";
  EXPECT_LE(shown, feed.sent()) << "more rows than alerts";

  // The queue is back: the next attempt consumes, and new alerts are shown.
  const auto declared = declare_consumer_queue(url_, kQueue);
  ASSERT_TRUE(declared) << declared.error().display();
  ASSERT_TRUE(log.wait_for("Connected to RabbitMQ, consuming from " + kQueue, kLimit, 2))
      << log.appended();
  ASSERT_TRUE(wait_for_consumers(kQueue));
  auto fed = publish("--count 5 --rate 200 --seed 16");
  ASSERT_EQ(fed.status, 0) << fed.out;
  EXPECT_TRUE(monitor->wait_for_count(shown + 5))
      << "shown " << monitor->shown_count().value_or(0) << ", expected " << shown + 5;
  EXPECT_TRUE(monitor->running());
  monitor->type("q");
  expect_clean_exit(*monitor);
}

// Needs no broker: nothing listens on the port.
TEST(AmqpEndToEndStartUp, UnreachableBrokerEndsStartUpAfterTheBanner) {
  if (kMonitorBin == nullptr) GTEST_SKIP() << "built without the monitor's path";
  const int port = am_testing::unused_tcp_port();  // free a moment ago
  ASSERT_GT(port, 0);
  TempDir dir;
  const auto config = dir.write(
      "config.toml", fmt::format("[agent]\n\n[rabbitmq]\nurl = \"amqp://guest:secret@127.0.0.1:{}/%2f\"\n\n"
                                 "[display]\ndisplay_mode = \"compact\"\n",
                                 port));
  Monitor monitor({"--config", config});
  const auto status = monitor.wait_exit();
  ASSERT_TRUE(status.has_value()) << monitor.output();
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::string out = monitor.output();
  const auto banner =
      out.find(fmt::format("Connection: RabbitMQ (amqp://guest:***@127.0.0.1:{}/%2f)", port));
  const auto error = out.find("Error: Failed to create alert consumer");
  ASSERT_NE(banner, std::string::npos) << out;
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_LT(banner, error);
  EXPECT_NE(out.find("Caused by:", error), std::string::npos) << out;
  EXPECT_NE(out.find("Failed to create RabbitMQ pool", error), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos);
  EXPECT_EQ(out.find("Alert Monitor stopped"), std::string::npos);
}

}  // namespace
