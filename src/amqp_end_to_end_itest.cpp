// The monitor end to end over AMQP: the real alert-monitor in a pseudo-terminal, a real broker
// (AM_TEST_AMQP_URL; every test in a virtual host of its own when AM_TEST_RABBITMQCTL is set) and
// alert-feed publishing evaluated alerts to the fanout exchange.
//
// The monitor's log file is shared by every monitor on the machine, so the tests only read what
// was appended after their monitor started and accept lines written by others in between.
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
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

constexpr const char* kLogFile = "/tmp/alert-monitor.log";
const std::string kExchange = "halvenor.alerts.evaluated";
const std::string kQueue = kExchange + ".alert-monitor-terminal";
const std::string kSecondQueue = kQueue + "-1";
constexpr auto kLimit = 20s;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string{v};
}

struct Shell {
  int status = -1;
  std::string out;
};

Shell shell(const std::string& command) {
  Shell r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

std::size_t occurrences(const std::string& text, std::string_view piece) {
  std::size_t n = 0;
  for (auto pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) ++n;
  return n;
}

template <class F>
bool eventually(F f, milliseconds limit = kLimit) {
  const auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// The time of day of a log line ("2024-05-01T13:30:05.250000Z ..."), in seconds.
double seconds_of_day(const std::string& line) {
  const auto t = line.find('T');
  if (t == std::string::npos || line.size() < t + 9) return -1.0;
  return std::stod(line.substr(t + 1, 2)) * 3600 + std::stod(line.substr(t + 4, 2)) * 60 +
         std::stod(line.substr(t + 7, line.find('Z', t) - t - 7));
}

// What was appended to the monitor's log file since this object was made.
class LogTail {
 public:
  LogTail() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(kLogFile, ec);
    offset_ = ec ? 0 : size;
  }

  std::string text() const {
    std::ifstream in(kLogFile, std::ios::binary);
    if (!in) return {};
    in.seekg(static_cast<std::streamoff>(offset_));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::size_t count(std::string_view piece) const { return occurrences(text(), piece); }

  bool wait_for(std::string_view piece, milliseconds limit = kLimit, std::size_t times = 1) const {
    return eventually([&] { return count(piece) >= times; }, limit);
  }

  // The lines holding `piece`.
  std::vector<std::string> lines(std::string_view piece) const {
    std::vector<std::string> out;
    std::istringstream in{text()};
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(piece) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::uintmax_t offset_ = 0;
};

// The monitor on the slave side of a pseudo-terminal, read through the master side.
class Monitor {
 public:
  explicit Monitor(std::vector<std::string> args) {
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 120;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    args.insert(args.begin(), kMonitorBin);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave_, TIOCSCTTY, 0);
      ::dup2(slave_, 0);
      ::dup2(slave_, 1);
      ::dup2(slave_, 2);
      ::close(master_);
      ::close(slave_);
      ::setenv("TERM", "xterm", 1);
      ::setenv("NO_COLOR", "1", 1);  // plain log lines
      for (const char* name : {"HALVENOR_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY",
                               "PROTOCOL", "QUIC_URL"}) {
        ::unsetenv(name);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    reader_ = std::thread([this] { read_loop(); });
  }

  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  ~Monitor() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

  bool wait_for_output(std::string_view piece, milliseconds limit = kLimit) {
    return eventually([&] { return output().find(piece) != std::string::npos; }, limit);
  }

  // The status line's count in the latest frame, " N alerts (".
  std::optional<std::size_t> shown_count() {
    const std::string text = output();
    const auto at = text.rfind(" alerts (");
    if (at == std::string::npos) return std::nullopt;
    auto start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    if (start == at) return std::nullopt;
    return std::stoul(text.substr(start, at - start));
  }

  bool wait_for_count(std::size_t n, milliseconds limit = kLimit) {
    return eventually([&] { return shown_count() == n; }, limit);
  }

  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  void signal(int sig) { ::kill(pid_, sig); }

  std::optional<int> wait_exit(milliseconds limit = kLimit) {
    eventually(
        [&] {
          int status = 0;
          if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        limit);
    if (status_) std::this_thread::sleep_for(100ms);  // the last bytes reach the reader
    return status_;
  }

  bool running() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

 private:
  void read_loop() {
    char buffer[8192];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::string output_;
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
    std::random_device rd;
    if (ctl_.empty()) {
      url_ = base_url;
      vhost_shown_ = "/";
    } else {
      vhost_ = fmt::format("amtest-e2e-{}-{:x}", ::getpid(), rd());
      ASSERT_EQ(ctl("add_vhost " + vhost_).status, 0);
      ASSERT_EQ(ctl(fmt::format("set_permissions -p {} guest '.*' '.*' '.*'", vhost_)).status, 0);
      url_ = base_url.substr(0, base_url.rfind('/') + 1) + vhost_;
      vhost_shown_ = vhost_;
    }
    dir_ = std::filesystem::temp_directory_path() / fmt::format("am-e2e-{:x}", rd());
    std::filesystem::create_directories(dir_);
    config_ = write_config("config.toml", url_);
  }

  void TearDown() override {
    if (!vhost_.empty()) ctl("delete_vhost " + vhost_);
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  bool have_ctl() const { return !ctl_.empty(); }
  Shell ctl(const std::string& args) { return shell(ctl_ + " " + args); }

  std::string write_config(const std::string& name, const std::string& url) {
    const auto path = dir_ / name;
    std::ofstream out(path);
    out << "[agent]\nid = \"e2e\"\n\n"
        << "[rabbitmq]\nurl = \"" << url << "\"\nalerts_exchange = \"" << kExchange
        << "\"\nprefetch_count = 10\n\n"
        << "[display]\nmax_alerts = 1000\nmin_tier = \"C\"\naudio_alerts = false\n"
        << "update_interval_ms = 200\ndisplay_lines = 25\ndisplay_mode = \"compact\"\n";
    return path.string();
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

  // The connections of this test's virtual host, by rabbitmqctl's connection name.
  std::vector<std::string> connections() {
    std::vector<std::string> out;
    auto listed = ctl("list_connections pid vhost");
    std::istringstream lines{listed.out};
    std::string line;
    while (std::getline(lines, line)) {
      const auto tab = line.find('\t');
      if (tab != std::string::npos && line.substr(tab + 1) == vhost_)
        out.push_back(line.substr(0, tab));
    }
    return out;
  }

  std::string ctl_;
  std::string vhost_;
  std::string vhost_shown_;
  std::string url_;
  std::filesystem::path dir_;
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
  ASSERT_TRUE(log.wait_for("Failed to parse evaluated alert: "));
  const auto lines = log.lines("Failed to parse evaluated alert: ");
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

TEST_F(AmqpEndToEnd, SecondMonitorTakesTheNextQueueAndBothShowEveryAlert) {
  auto first = start_monitor();
  LogTail log;
  auto second = start_monitor({}, kSecondQueue);
  EXPECT_TRUE(log.wait_for("Consuming from queue: " + kSecondQueue));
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
  auto listed = ctl(fmt::format("list_queues -p {} name durable arguments", vhost_));
  int seen = 0;
  std::istringstream lines{listed.out};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kQueue + "\t", 0) == 0) {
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
  EXPECT_EQ(seen, 2) << listed.out;
  auto exchanges = ctl(fmt::format("list_exchanges -p {} name type durable", vhost_));
  EXPECT_NE(exchanges.out.find(kExchange + "\tfanout\ttrue"), std::string::npos) << exchanges.out;
  monitor->type("q");
  expect_clean_exit(*monitor);
}

TEST_F(AmqpEndToEnd, ClosedConnectionIsReportedAndConsumingResumesAfterThePause) {
  if (!have_ctl()) GTEST_SKIP() << "AM_TEST_RABBITMQCTL is not set";
  LogTail log;
  auto monitor = start_monitor();
  const auto names = connections();
  ASSERT_FALSE(names.empty());
  const auto closed_at = steady_clock::now();
  for (const auto& name : names) ctl(fmt::format("close_connection '{}' 'closed by test'", name));
  ASSERT_TRUE(log.wait_for("Consumer error: CONNECTION_FORCED - closed by test"));
  ASSERT_TRUE(log.wait_for("Reconnecting to RabbitMQ..."));
  EXPECT_GE(steady_clock::now() - closed_at, 4500ms) << "the pause is five seconds";
  const auto error = log.lines("Consumer error: CONNECTION_FORCED - closed by test").front();
  const auto again = log.lines("Reconnecting to RabbitMQ...").front();
  EXPECT_NE(error.find("ERROR"), std::string::npos) << error;
  const auto pause = seconds_of_day(again) - seconds_of_day(error);
  EXPECT_GE(pause, 4.9) << error << "\n" << again;
  EXPECT_LE(pause, 6.5) << error << "\n" << again;
  ASSERT_TRUE(log.wait_for("Connected to RabbitMQ, consuming from " + kQueue, kLimit, 2));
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
  ASSERT_TRUE(log.wait_for("Consumer stream ended"));
  // Every attempt after the pause finds no queue; the monitor keeps running.
  const std::string missing =
      fmt::format("NOT_FOUND - no queue '{}' in vhost '{}'", kQueue, vhost_);
  auto failed_attempts = [&] {
    std::size_t n = 0;
    for (const auto& line : log.lines("Failed to connect consumer: ")) {
      if (line.find(missing) != std::string::npos && line.find("ERROR") != std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return failed_attempts() >= 2; }, 30s)) << log.text();
  EXPECT_GE(log.count("Reconnecting to RabbitMQ..."), 1u);
  EXPECT_TRUE(monitor->running());
  monitor->signal(SIGINT);
  expect_clean_exit(*monitor);
}

// Needs no broker: nothing listens on the port.
TEST(AmqpEndToEndStartUp, UnreachableBrokerEndsStartUpAfterTheBanner) {
  if (kMonitorBin == nullptr) GTEST_SKIP() << "built without the monitor's path";
  // A port that was free a moment ago.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const unsigned port = ntohs(addr.sin_port);
  ::close(fd);

  std::random_device rd;
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("am-e2e-{:x}", rd());
  std::filesystem::create_directories(dir);
  const auto config = (dir / "config.toml").string();
  {
    std::ofstream out(config);
    out << fmt::format(
        "[agent]\n\n[rabbitmq]\nurl = \"amqp://guest:secret@127.0.0.1:{}/%2f\"\n\n"
        "[display]\ndisplay_mode = \"compact\"\n",
        port);
  }
  Monitor monitor({"--config", config});
  const auto status = monitor.wait_exit();
  std::filesystem::remove_all(dir);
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
