// The QUIC consumer against alert-feed's QUIC front end on loopback, with the test CA of
// testdata/quic trusted through SSL_CERT_FILE.
#include "alert_monitor_core/quic_consumer.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "alert_monitor_core/log.hpp"
#include "am_testing/io_threads.hpp"
#include "am_testing/log_capture.hpp"
#include "am_testing/process_harness.hpp"

namespace alert_monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Match = process_testing::FeedProcess::Match;
using process_testing::TempDir;

// Holds the server certificate and key given to the feed, the CA that the fixture trusts, and the
// other CA used to make verification fail.
const std::filesystem::path kCerts =
    std::filesystem::path{AM_SOURCE_DIR} / "tools" / "alert-monitor-core" / "testdata" / "quic";
// Upper bound for waits that name no other. A wait returns as soon as its condition holds, so a
// passing test rarely spends this long.
constexpr auto kWait = 10s;

template <class F>
bool eventually(F ready, Clock::duration timeout = kWait) {
  return am_testing::eventually(ready, timeout, 10ms);
}

// alert-feed in QUIC mode on loopback with the test certificate, 50 messages a second unless
// `extra` names its own rate.
class FeedProcess : public process_testing::FeedProcess {
 public:
  explicit FeedProcess(const std::vector<std::string>& extra)
      : process_testing::FeedProcess(arguments(extra)) {}

  std::string url() const { return base(); }
  std::size_t count_prefix(std::string_view prefix) {
    return process_testing::FeedProcess::count(prefix, Match::Start);
  }
  bool wait_for_prefix(std::string_view prefix, std::size_t n = 1,
                       Clock::duration timeout = kWait) {
    return wait_for(prefix, timeout, n, Match::Start);
  }
  // Lines equal to `line`.
  std::size_t count(std::string_view line) {
    return process_testing::FeedProcess::count(line, Match::Whole);
  }

 private:
  static std::vector<std::string> arguments(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"--quic",
                                  "--host",
                                  "127.0.0.1",
                                  "--tls-cert",
                                  (kCerts / "server.pem").string(),
                                  "--tls-key",
                                  (kCerts / "server.key").string(),
                                  "--seed",
                                  "7"};
    if (std::find(extra.begin(), extra.end(), "--rate") == extra.end()) {
      args.insert(args.end(), {"--rate", "50"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

constexpr std::string_view kTarget = "alert_monitor_core::quic_consumer";

// A QuicConsumer running on a two-threaded io_context, with its events collected.
class ConsumerRun {
 public:
  ConsumerRun(std::string url, std::optional<std::string> key, bool shutdown_first = false)
      : channel_(make_alert_channel()), shutdown_(make_shutdown_signal()) {
    if (shutdown_first) shutdown_.sender.request_shutdown();
    auto promise = std::make_shared<std::promise<Result<void>>>();
    done_ = promise->get_future();
    asio::co_spawn(io_,
                   QuicConsumer{std::move(url), std::move(key)}.run(std::move(channel_.sender),
                                                                    std::move(shutdown_.receiver)),
                   [promise](std::exception_ptr e, Result<void> r) {
                     if (e) r = tl::unexpected(Error{"exception"});
                     promise->set_value(std::move(r));
                   });
  }
  ~ConsumerRun() {
    if (!stopped_) stop();
  }

  // Raises the shutdown signal and waits (bounded) for run to return.
  std::optional<Result<void>> stop() {
    // Set before waiting, so the destructor does not wait a second time or use a future whose
    // value has been taken. The result can be collected once.
    stopped_ = true;
    shutdown_.sender.request_shutdown();
    // The outer optional is empty when run did not return in time; the inner Result is what run
    // itself returned. Tests check the two separately.
    if (done_.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

  // How often the consumer has handed events over to the channel.
  std::uint64_t hand_overs() const { return channel_.receiver.hand_over_count(); }

  // Drops the only shutdown sender: the signal can no longer be raised.
  void drop_shutdown_sender() { [[maybe_unused]] ShutdownSender gone{std::move(shutdown_.sender)}; }
  // Waits without asking for shutdown. After a timeout stopped_ stays false, so the destructor
  // still makes its own shutdown request.
  std::optional<Result<void>> wait_done(Clock::duration timeout = kWait) {
    if (done_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    stopped_ = true;
    return done_.get();
  }

  // Moves pending events from the channel to the end of events_ and returns the whole history, so
  // sizes and counts are cumulative. The reference is to the live vector: a later events() or
  // count() call may grow it and invalidate iterators. Meant for the test thread alone, as events_
  // has no lock.
  std::vector<AlertEvent>& events() {
    while (auto e = channel_.receiver.try_receive()) events_.push_back(std::move(*e));
    return events_;
  }
  template <class T>
  std::size_t count() {
    const auto& all = events();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [](const AlertEvent& e) { return std::holds_alternative<T>(e); }));
  }

 private:
  asio::io_context io_;
  AlertChannel channel_;
  ShutdownSignal shutdown_;
  std::future<Result<void>> done_;
  am_testing::IoThreads threads_{io_, 2};
  std::vector<AlertEvent> events_;
  bool stopped_ = false;
};

class QuicConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", (kCerts / "ca.pem").c_str(), 1);
    sink_ = std::make_shared<am_testing::CaptureSink>();
    log::add_sink(sink_);
    log::set_level(spdlog::level::debug);
    ASSERT_TRUE(std::filesystem::exists(process_testing::feed_binary()))
        << process_testing::feed_binary();
  }
  void TearDown() override { log::remove_sink(sink_); }

  // Log lines of the consumer's target as "level|message".
  std::vector<std::string> logs() {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines()) {
      if (l.target == kTarget) {
        out.push_back(fmt::format("{}|{}", spdlog::level::to_string_view(l.level), l.text));
      }
    }
    return out;
  }
  bool has_log(std::string_view line) {
    auto all = logs();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool has_log_prefix(std::string_view prefix) {
    auto all = logs();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }
  std::string all_logs() {
    std::string out;
    for (auto& l : logs()) out += l + "\n";
    return out;
  }

  std::shared_ptr<am_testing::CaptureSink> sink_;
};

TEST_F(QuicConsumerTest, AuthenticatesAndTurnsMessagesIntoEvents) {
  FeedProcess feed{{"--api-key", "K-123", "--count", "4"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::string{"K-123"}};

  // Waiting for all four sent lines first makes the tallies below final; counting earlier could
  // settle on a partial number.
  ASSERT_TRUE(feed.wait_for_prefix("sent ", 4));
  std::size_t sent_alerts = 0;
  std::size_t sent_news = 0;
  for (const auto& l : feed.lines()) {
    // Each true condition adds 1. A sent line ends with its message type: Alert should surface as
    // event::Row and NewsContext as event::News, while other types are left out of both tallies.
    sent_alerts += l.starts_with("sent ") && l.ends_with(" Alert");
    sent_news += l.starts_with("sent ") && l.ends_with(" NewsContext");
  }
  ASSERT_TRUE(eventually([&] {
    return run.count<event::Row>() == sent_alerts && run.count<event::News>() == sent_news;
  })) << all_logs();

  EXPECT_EQ(feed.count("auth-line {\"action\":\"auth\",\"api_key\":\"K-123\"}"), 1u);
  EXPECT_EQ(feed.count("authenticated"), 1u);
  EXPECT_TRUE(has_log(fmt::format("info|QUIC alerts: connected to 127.0.0.1:{}", feed.port())));
  EXPECT_TRUE(has_log("info|QUIC alerts: authenticated"));
  // A fatal check, because front() on an empty vector is undefined.
  ASSERT_FALSE(run.events().empty());
  EXPECT_TRUE(std::holds_alternative<event::Connected>(run.events().front()));

  auto result = run.stop();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_TRUE(has_log("info|QUIC alerts: shutdown signal"));
  // The close is seen from the feed's side, which shows that shutdown told the peer and did not
  // just drop the socket.
  EXPECT_TRUE(feed.wait_for_prefix("close-received code=0 reason=shutdown"));
}

TEST_F(QuicConsumerTest, WithoutKeyTheAuthLineCarriesAnEmptyOne) {
  FeedProcess feed{{"--count", "1"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};
  ASSERT_TRUE(feed.wait_for_prefix("authenticated")) << all_logs();
  // With no key configured the field is still sent, holding an empty string, rather than being
  // left out of the JSON.
  EXPECT_EQ(feed.count("auth-line {\"action\":\"auth\",\"api_key\":\"\"}"), 1u);
}

TEST_F(QuicConsumerTest, PingIsAnsweredOnTheControlStream) {
  FeedProcess feed{{"--count", "1", "--ping-every", "0.05"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};
  // Three pongs show that the consumer keeps answering, not just once after connecting.
  ASSERT_TRUE(feed.wait_for_prefix("pong", 3)) << all_logs();
  // Anything else on the control stream would be recorded as "control LINE".
  EXPECT_EQ(feed.count_prefix("control "), 0u);
  EXPECT_FALSE(has_log_prefix("info|Received")) << all_logs();
}

TEST_F(QuicConsumerTest, SizeLimitIsInclusiveAndTheConnectionStaysUp) {
  FeedProcess feed{{"--quic-oversized", "--quic-max-message", "--count", "1"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};

  // The 1000000-byte Ping is read and answered; the 1000001-byte stream before it is dropped.
  ASSERT_TRUE(feed.wait_for_prefix("pong", 1, 20s)) << all_logs();
  // Connected, then the one message of the plan, on the same connection.
  ASSERT_TRUE(eventually([&] { return run.events().size() == 2; })) << all_logs();
  EXPECT_TRUE(has_log("warning|QUIC alert: payload too large: 1000001 bytes")) << all_logs();
  EXPECT_FALSE(has_log_prefix("error|")) << all_logs();
  // A single connection line and no close line show that the oversized message cost its own stream
  // and not the session.
  EXPECT_EQ(feed.count_prefix("connection "), 1u);
  EXPECT_EQ(feed.count_prefix("close-received"), 0u);
}

TEST_F(QuicConsumerTest, EmptyAndTruncatedMessages) {
  FeedProcess feed{{"--quic-truncated", "--quic-empty-message", "--count", "1"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};
  // Connected, then the one message of the plan.
  ASSERT_TRUE(eventually([&] { return run.events().size() == 2; })) << all_logs();
  // Only the empty message leaves a trace; the truncated one is dropped silently.
  std::vector<std::string> warnings;
  for (auto& l : logs()) {
    if (l.starts_with("warning|") || l.starts_with("error|")) warnings.push_back(l);
  }
  ASSERT_EQ(warnings.size(), 1u) << all_logs();
  EXPECT_TRUE(warnings[0].starts_with("warning|QUIC alert: failed to parse message: "));
  // The warning ends with the message text after a dash, and here that text is empty, so the line
  // stops at the separator.
  EXPECT_TRUE(warnings[0].ends_with(" - ")) << warnings[0];
}

TEST_F(QuicConsumerTest, BadAuthRepliesFailTheAttemptAndItIsRetried) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"refused key",
       {"--api-key", "right"},
       "error|QUIC alert error: QUIC auth failed: "
       "{\"status\":\"error\",\"message\":\"invalid api key\"}"},
      {"reply too long", {"--quic-long-reply"}, "error|QUIC alert error: Response too large"},
      {"reply not UTF-8",
       {"--quic-bad-utf8-reply"},
       "error|QUIC alert error: invalid utf-8 sequence of 1 bytes from index 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedProcess feed{c.args};
    ASSERT_NE(feed.port(), 0);
    ConsumerRun run{feed.url(), std::string{"wrong"}};
    // The sink gathers lines across all the cases, but each case expects a different error text,
    // so an earlier case cannot satisfy this wait.
    ASSERT_TRUE(eventually([&] { return has_log(c.error); })) << all_logs();
    // The count is 1 only until the next attempt fails too. The pause between attempts is far
    // longer than the 10 ms polling step, so the value is not missed.
    EXPECT_TRUE(eventually([&] { return run.count<event::Disconnected>() == 1; }));
    EXPECT_EQ(run.count<event::Connected>(), 0u);
    // Only one case waits for a second attempt, since each such wait lasts through the reconnect
    // pause.
    if (std::string_view{c.name} == "refused key") {
      // Another attempt follows the pause.
      ASSERT_TRUE(feed.wait_for_prefix("auth-line", 2, 15s)) << all_logs();
      EXPECT_TRUE(has_log("info|Reconnecting to QUIC alerts..."));
    }
    auto result = run.stop();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->has_value());
  }
  EXPECT_FALSE(has_log_prefix("error|QUIC alert error: QUIC auth failed: {\"status\":\"ok\""));
}

TEST_F(QuicConsumerTest, UntrustedCertificateFailsAndIsRetried) {
  ::setenv("SSL_CERT_FILE", (kCerts / "other-ca.pem").c_str(), 1);
  // The feed still presents the same certificate; what changed is the CA the consumer trusts. The
  // variable is replaced before ConsumerRun starts.
  FeedProcess feed{{"--count", "1"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};
  ASSERT_TRUE(eventually([&] {
    return has_log_prefix(
        "error|QUIC alert error: TLS handshake failed: certificate verification failed: ");
  })) << all_logs();
  EXPECT_TRUE(eventually([&] { return run.count<event::Disconnected>() == 1; }));
  EXPECT_FALSE(has_log_prefix("info|QUIC alerts: connected"));
  // Verification fails before the auth exchange, so the feed has no authentication to record.
  EXPECT_EQ(feed.count_prefix("authenticated"), 0u);
  // The next attempt, 5 seconds later, fails the same way.
  ASSERT_TRUE(eventually(
      [&] {
        return has_log("info|Reconnecting to QUIC alerts...") &&
               run.count<event::Disconnected>() == 2;
      },
      15s))
      << all_logs();
}

TEST_F(QuicConsumerTest, ServerCloseEndsTheConnectionWithTheUniStreamError) {
  // Five messages are planned but the server closes after the first, so the end comes from the
  // peer while work is still outstanding.
  FeedProcess feed{{"--count", "5", "--close-after", "1"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};
  const std::string reason = "closed by peer: application error 0: bye";
  ASSERT_TRUE(eventually([&] {
    return has_log("error|QUIC alert error: QUIC uni stream error: " + reason);
  })) << all_logs();
  // The same reason appears in two lines, one from accepting streams and one from the failed
  // session as a whole.
  EXPECT_TRUE(has_log("error|QUIC alert: uni stream accept error: " + reason));
  // Connected, the one message sent before the close, then Disconnected.
  ASSERT_TRUE(eventually([&] { return run.events().size() == 3; })) << all_logs();
  EXPECT_TRUE(std::holds_alternative<event::Disconnected>(run.events().back()));
}

TEST_F(QuicConsumerTest, ShutdownDuringEstablishmentEndsQuietly) {
  // A UDP port that never answers: the handshake cannot complete.
  asio::io_context io;
  // Binding the port without reading from it keeps the system from answering with a
  // port-unreachable error, which could end the attempt early. The socket must outlive the run.
  asio::ip::udp::socket silent{io, asio::ip::udp::endpoint{asio::ip::address_v4::loopback(), 0}};
  ConsumerRun run{"quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()),
                  std::nullopt};
  // Gives the consumer time to get into the handshake, so the stop interrupts an attempt in
  // progress.
  std::this_thread::sleep_for(300ms);
  const auto started = Clock::now();
  auto result = run.stop();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  // Two seconds is well below the ten that stop() would tolerate, so this catches a shutdown that
  // waits for a handshake timeout.
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(logs().empty()) << all_logs();
  EXPECT_EQ(run.events().size(), 0u);
}

TEST_F(QuicConsumerTest, UrlErrorsAreRetriedLikeAnyFailure) {
  // The scheme is matched case-sensitively, so upper case is rejected. No feed is needed because
  // the URL fails before any traffic.
  ConsumerRun run{"QUIC://127.0.0.1:4433", std::nullopt};
  ASSERT_TRUE(eventually(
      [&] { return has_log("error|QUIC alert error: QUIC URL must start with quic://"); }));
  EXPECT_TRUE(eventually([&] { return run.count<event::Disconnected>() == 1; }));
  auto result = run.stop();  // during the pause: no further line
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  EXPECT_FALSE(has_log("info|Reconnecting to QUIC alerts..."));
  // This line belongs to a request found before an attempt starts, as in
  // ShutdownAlreadyRequestedStopsBeforeConnecting; one that arrives during the pause ends run
  // without it.
  EXPECT_FALSE(has_log("info|Shutdown requested, stopping QUIC alert consumer"));
}

TEST_F(QuicConsumerTest, AnIpv6ServerCannotBeReachedFromTheIpv4Socket) {
  // The endpoint's socket is bound to 0.0.0.0:0; an IPv6 server fails at the first send.
  ConsumerRun run{"quic://[::1]:9", std::nullopt};
  ASSERT_TRUE(eventually([&] {
    return has_log_prefix("error|QUIC alert error: UDP send failed: ");
  })) << all_logs();
  auto result = run.stop();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

TEST_F(QuicConsumerTest, MessagesKeepFlowingOnceTheShutdownSendersAreGone) {
  FeedProcess feed{{"--count", "8", "--close-after", "8"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};
  // At least three events prove the session is up and delivering before the sender goes away.
  ASSERT_TRUE(eventually([&] { return run.events().size() >= 3; })) << all_logs();
  run.drop_shutdown_sender();
  // Connected, the 8 messages, then Disconnected when the server closes.
  ASSERT_TRUE(eventually([&] { return run.events().size() == 10; })) << all_logs();
  EXPECT_TRUE(std::holds_alternative<event::Disconnected>(run.events().back()));
  // Senders going away is not a shutdown request: the consumer pauses its full five seconds and
  // tries again, as after any other dropped session.
  EXPECT_FALSE(run.wait_done(4s).has_value()) << all_logs();
  EXPECT_TRUE(eventually([&] { return has_log("info|Reconnecting to QUIC alerts..."); }))
      << all_logs();
}

TEST_F(QuicConsumerTest, MoreMessagesThanTheInitialStreamBudgetFlowOnOneConnection) {
  // The server may open 100 streams at first; each handled message gives it one more.
  constexpr std::size_t kMessages = 300;
  // 300 messages need 200 streams beyond the initial 100, so the feed can reach the last one only
  // if the consumer keeps granting more.
  FeedProcess feed{{"--count", std::to_string(kMessages), "--rate", "2000"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};

  // The feed records "sent" as it opens each message's stream.
  ASSERT_TRUE(feed.wait_for_prefix("sent ", kMessages, 20s))
      << feed.count_prefix("sent ") << " streams opened\n"
      << all_logs();
  std::size_t sent_alerts = 0;
  std::size_t sent_news = 0;
  for (const auto& l : feed.lines()) {
    sent_alerts += l.starts_with("sent ") && l.ends_with(" Alert");
    sent_news += l.starts_with("sent ") && l.ends_with(" NewsContext");
  }
  ASSERT_TRUE(eventually([&] {
    return run.count<event::Row>() == sent_alerts && run.count<event::News>() == sent_news;
  })) << all_logs();
  // One connection throughout (the feed's status messages also count as Connected events).
  EXPECT_EQ(feed.count_prefix("connection "), 1u);
  auto all = logs();
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& l) {
                            return l.starts_with("info|QUIC alerts: connected to ");
                          }),
            1)
      << all_logs();
  EXPECT_FALSE(has_log_prefix("error|")) << all_logs();

  // Also shows that a clean shutdown still works after the stream budget has been extended many
  // times.
  auto result = run.stop();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
}

TEST_F(QuicConsumerTest, MessagesThatAreNotUtf8AreDroppedAtDebug) {
  FeedProcess feed{{"--quic-bad-utf8-message", "--count", "1"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};
  // Connected, then the plan's one message; the Ping before it is not answered.
  ASSERT_TRUE(eventually([&] { return run.events().size() == 2; })) << all_logs();
  EXPECT_TRUE(
      has_log("debug|QUIC alert: invalid UTF-8: invalid utf-8 sequence of 1 bytes from "
              "index 15"))
      << all_logs();
  // The damaged message is a Ping, so a pong would mean it had been processed despite the invalid
  // bytes.
  EXPECT_EQ(feed.count("pong"), 0u);
}

TEST_F(QuicConsumerTest, ShutdownAlreadyRequestedStopsBeforeConnecting) {
  FeedProcess feed{{"--count", "1"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt, /*shutdown_first=*/true};
  // wait_done rather than stop, because the signal is already raised and run has to return by
  // itself.
  auto result = run.wait_done();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value());
  // Comparing the whole list rules out any connection or error line besides the expected one.
  EXPECT_EQ(logs(),
            std::vector<std::string>{"info|Shutdown requested, stopping QUIC alert consumer"});
  EXPECT_EQ(feed.count_prefix("connection "), 0u);
}

// One server message holding an alert row of `symbol`.
std::string alert_message(std::string_view symbol) {
  // Doubled braces come out as single ones, leaving one placeholder for the symbol. The adjacent
  // literals join without line breaks, which matters because the file made from them holds one
  // message per line. The symbol is inserted unescaped, so it must not contain quotes or
  // backslashes.
  return fmt::format(
      R"({{"type":"Alert","data":{{"timestamp":"2024-05-01T13:30:05+00:00","symbol":"{}",)"
      R"("alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
      R"("price":4.12,"move_amount":0.05,"move_percent":1.23,"volume":1500000,)"
      R"("volume_display":"1.5M","volume_ratio":3.4,"tier":"B","tier_display":"B",)"
      R"("details":"Lvl: $4.07","recommendation":"TAKE","confidence_score":0.82,)"
      R"("reasoning":[]}}}})",
      symbol);
}

TEST_F(QuicConsumerTest, MessagesAreHandledInTheOrderTheirStreamsWereOpened) {
  // The feed writes its open streams newest first, so the bytes of later messages arrive before
  // those of earlier ones.
  constexpr int kMessages = 40;
  std::string lines;
  std::vector<std::string> symbols;
  for (int i = 0; i < kMessages; ++i) {
    symbols.push_back(fmt::format("ORD{:02}", i));
    lines += alert_message(symbols.back()) + "\n";
  }
  TempDir dir;
  FeedProcess feed{{"--file", dir.write("ordered.jsonl", lines), "--count", std::to_string(kMessages), "--rate", "100000",
                    "--quic-reverse-streams"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};
  ASSERT_TRUE(eventually([&] { return run.count<event::Row>() == kMessages; })) << all_logs();
  std::vector<std::string> seen;
  for (const auto& e : run.events()) {
    if (const auto* row = std::get_if<event::Row>(&e)) seen.push_back(row->row.symbol);
  }
  EXPECT_EQ(seen, symbols);
}

// The messages one pass finds ready (here the later ones of a run whose streams arrive newest
// first, ready as the earliest ends) are handed over together; a lone message is handed over
// by itself, at once.
TEST_F(QuicConsumerTest, MessagesReadyTogetherAreHandedOverTogetherAndALoneOneAtOnce) {
  struct Case {
    const char* name;
    int messages;
    std::vector<std::string> feed_args;
  };
  const Case cases[] = {
      {"a run of streams arriving newest first", 40, {"--rate", "100000", "--quic-reverse-streams"}},
      {"a lone message", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string lines;
    for (int i = 0; i < c.messages; ++i) lines += alert_message(fmt::format("HO{:02}", i)) + "\n";
    TempDir dir;
    std::vector<std::string> args{"--file", dir.write("alerts.jsonl", lines), "--count",
                                  std::to_string(c.messages)};
    args.insert(args.end(), c.feed_args.begin(), c.feed_args.end());
    FeedProcess feed{args};
    ASSERT_NE(feed.port(), 0);
    ConsumerRun run{feed.url(), std::nullopt};
    ASSERT_TRUE(eventually([&] { return run.count<event::Row>() == std::size_t(c.messages); }))
        << all_logs();
    // Connected, sent alone, then the rows.
    if (c.messages == 1) {
      EXPECT_EQ(run.hand_overs(), 2u);
    } else {
      EXPECT_LT(run.hand_overs(), 1u + static_cast<std::uint64_t>(c.messages) / 2);
    }
  }
}

TEST_F(QuicConsumerTest, StreamsThatAnnounceMuchAndStallBlockOnlyUntilTheyEnd) {
  // 100 streams announce 1000000 bytes each and send 64 KiB at most; they are reset after two
  // seconds, and the three messages of the plan follow on the same connection.
  FeedProcess feed{{"--count", "3", "--quic-stall-streams", "100", "--quic-stall-bytes", "65536",
                    "--quic-stall-reset", "2"}};
  ASSERT_NE(feed.port(), 0);
  ConsumerRun run{feed.url(), std::nullopt};
  // "sent-fault" does not start with "sent " including the space, so these lines stay out of the
  // later wait for three messages and out of the tallies.
  ASSERT_TRUE(feed.wait_for_prefix("sent-fault stalled", 100)) << all_logs();
  // The 100 stalled streams use up the whole initial budget, so the planned messages can follow
  // only once the resets have freed it.
  ASSERT_TRUE(feed.wait_for_prefix("stall-reset 100")) << all_logs();
  ASSERT_TRUE(feed.wait_for_prefix("sent ", 3)) << all_logs();
  std::size_t sent_alerts = 0;
  std::size_t sent_news = 0;
  for (const auto& l : feed.lines()) {
    sent_alerts += l.starts_with("sent ") && l.ends_with(" Alert");
    sent_news += l.starts_with("sent ") && l.ends_with(" NewsContext");
  }
  ASSERT_TRUE(eventually([&] {
    return run.count<event::Row>() == sent_alerts && run.count<event::News>() == sent_news;
  })) << all_logs();
  EXPECT_EQ(feed.count_prefix("connection "), 1u);
  // The stalled streams are dropped without a word.
  for (const auto& l : logs()) {
    EXPECT_FALSE(l.starts_with("warning|") || l.starts_with("error|")) << l;
  }
}

}  // namespace
}  // namespace alert_monitor
