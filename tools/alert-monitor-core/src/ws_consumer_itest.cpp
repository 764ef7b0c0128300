// The WebSocket consumer against alert-feed on loopback: plain and TLS, every fault mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_core/ws_consumer.hpp"
#include "am_testing/log_capture.hpp"
#include "am_testing/ports.hpp"
#include "am_testing/process_harness.hpp"
#include "am_testing/raw_ws_server.hpp"

namespace alert_monitor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using process_testing::contains;
using process_testing::eventually;
using process_testing::TempDir;
using Feed = process_testing::FeedProcess;

// ---- the consumer on a two-thread pool, its events and log lines collected -----------------

class LogCapture : public am_testing::FormattedLines {
 public:
  // Captured lines read "level|message", so the tests search for texts such as "info|Reconnecting
  // to WebSocket...".
  LogCapture() : FormattedLines(4096, "%l|%v", log::add_sink, log::remove_sink) {
    // Several tests count "debug|" lines, which a higher level would drop.
    log::set_level(spdlog::level::trace);
  }
};

// Runs one consumer's coroutine on a pool of its own and collects what it sends. Events wait in
// the channel until count, wait_for or events drains them into events_, where they stay, so every
// count covers the consumer's whole life.
class RunningConsumer {
 public:
  explicit RunningConsumer(std::string url, bool shutdown_first = false)
      : channel_(make_alert_channel()), signal_(make_shutdown_signal()) {
    // Requested before the coroutine is spawned, so run finds the shutdown already pending when it
    // starts.
    if (shutdown_first) signal_.sender.request_shutdown();
    WebSocketConsumer consumer(std::move(url));
    // The consumer takes over the sending end of the channel and the receiving end of the signal.
    // The other ends stay here, for drain and for the shutdown request.
    done_ = boost::asio::co_spawn(
        pool_, consumer.run(std::move(channel_.sender), std::move(signal_.receiver)),
        boost::asio::use_future);
  }
  ~RunningConsumer() {
    // The request has to come before the join: run reconnects after each failure, so without it
    // the pool would never run out of work. The join comes before any member is destroyed, so the
    // coroutine cannot outlive the channel or the signal.
    signal_.sender.request_shutdown();
    // The future is no longer valid once finished() has taken its result, and waiting on it then
    // would be undefined.
    if (done_.valid()) done_.wait_for(15s);
    pool_.join();
  }
  RunningConsumer(const RunningConsumer&) = delete;
  RunningConsumer& operator=(const RunningConsumer&) = delete;

  void shutdown() { signal_.sender.request_shutdown(); }
  // True when run returned success within `timeout`.
  bool finished(std::chrono::milliseconds timeout) {
    // A future gives up its value once, so the result is kept and finished() may be called again.
    // False means either that run is still going or that it returned an error.
    if (!result_) {
      if (done_.wait_for(timeout) != std::future_status::ready) return false;
      result_ = done_.get();
    }
    return result_->has_value();
  }

  template <class E>
  std::size_t count() {
    // drain takes the same mutex, which is not recursive, so it must return before the lock here
    // is taken.
    drain();
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(),
                      [](const AlertEvent& e) { return std::holds_alternative<E>(e); }));
  }
  template <class E>
  bool wait_for(std::chrono::milliseconds timeout, std::size_t times = 1) {
    // `times` is a total since the consumer started, not a number of new events: waiting for a
    // second Disconnected takes 2, even if the first was already seen.
    return eventually([&] { return count<E>() >= times; }, timeout, 10ms);
  }
  // Gives back a copy made under the lock, so a test can walk it while later calls drain more
  // events.
  std::vector<AlertEvent> events() {
    drain();
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Takes what is in the channel now without waiting for more, and keeps the order of arrival.
  void drain() {
    std::lock_guard lock(mutex_);
    while (auto e = channel_.receiver.try_receive()) events_.push_back(std::move(*e));
  }

  boost::asio::thread_pool pool_{2};
  AlertChannel channel_;
  ShutdownSignal signal_;
  std::future<Result<void>> done_;
  std::optional<Result<void>> result_;
  std::mutex mutex_;
  std::vector<AlertEvent> events_;
};

// alert_with_symbol looks up "KTRA" and the extra_member text in this row, so a change to either
// has to be made there too.
constexpr const char* kRow =
    R"({"timestamp":"2024-05-01T13:30:05+00:00","symbol":"KTRA","alert_type":"hod_break",)"
    R"("alert_type_code":"H","alert_type_display":"HOD Break","price":4.12,"move_amount":0.05,)"
    R"("move_percent":1.23,"volume":1500000,"volume_display":"1.5M","volume_ratio":3.4,)"
    R"("tier":"A","tier_display":"A","details":"Lvl: $4.07","recommendation":"TAKE",)"
    R"("confidence_score":0.82,"reasoning":[],"extra_member":true})";
constexpr const char* kNews =
    R"({"symbol":"NXGN","timestamp":"2024-05-01T13:30:05+00:00","has_breaking_news":true,)"
    R"("articles":[],"lookback_minutes":30,"keywords":["agreement"]})";

// The capture is a member of the fixture, so it is there before the feed and the consumer of a
// test body and outlives both. Each test gets a new fixture and with it its own capture.
class WebSocketConsumerIT : public ::testing::Test {
 protected:
  LogCapture log_;
};

// Four messages go in, and four events come out, though not one for one: Connected comes from the
// handshake, and the Ping yields a text reply instead of an event.
TEST_F(WebSocketConsumerIT, MessagesBecomeEventsAndPingIsAnswered) {
  // Held in an optional so that the directory can be removed in the middle of the test.
  std::optional<TempDir> dir{std::in_place};
  const auto file =
      dir->write("feed.jsonl", std::string(R"({"type":"Alert","data":)") + kRow + "}\n" +
                                         R"({"type":"NewsContext","data":)" + kNews + "}\n" +
                                         R"({"type":"Status","data":{"connected":false}})"
                                         "\n" +
                                         R"({"type":"Ping"})"
                                         "\n");
  Feed feed({"--file", file, "--rate", "50", "--count", "4"});
  dir.reset();  // alert-feed has read the file
  ASSERT_GT(feed.port(), 0);
  RunningConsumer consumer(feed.base() + "/api/ws/alerts");

  ASSERT_TRUE(feed.wait_for("text ", 10s));
  // Counting the bare prefix as well rules out any other text sent by the client.
  EXPECT_EQ(feed.count("text "), 1u);
  EXPECT_EQ(feed.count(R"(text {"type":"Pong"})"), 1u);  // exactly the pong text, once
  // A Status with connected false becomes a Disconnected event while the socket itself stays open.
  // That is why the shutdown further down still goes through a Close frame.
  ASSERT_TRUE(consumer.wait_for<event::Disconnected>(5s));
  const auto events = consumer.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<event::Connected>(events[0]));
  ASSERT_TRUE(std::holds_alternative<event::Row>(events[1]));
  EXPECT_EQ(std::get<event::Row>(events[1]).row.symbol, "KTRA");
  ASSERT_TRUE(std::holds_alternative<event::News>(events[2]));
  EXPECT_EQ(std::get<event::News>(events[2]).context.symbol, "NXGN");
  EXPECT_TRUE(std::holds_alternative<event::Disconnected>(events[3]));  // the server's Status
  EXPECT_TRUE(log_.wait_for("info|Received app-level ping, sending text pong", 2s));
  EXPECT_EQ(
      log_.count(
          "info|WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)"),
      1u);
  EXPECT_EQ(log_.count("debug|Received NewsContext for NXGN"), 1u);

  // Shutdown while connected: a Close frame without a code, no error.
  consumer.shutdown();
  EXPECT_TRUE(consumer.finished(5s));
  EXPECT_TRUE(feed.wait_for("close-received code=0 reason=", 5s));  // no status code
  EXPECT_EQ(log_.count("info|Shutdown signal received, closing WebSocket"), 1u);
  EXPECT_EQ(log_.count("error|"), 0u);
  // That line belongs to a shutdown found at the start of a cycle, as in ShutdownBeforeRun, not to
  // one that arrives while connected.
  EXPECT_EQ(log_.count("Shutdown requested, stopping WebSocket consumer"), 0u);
}

// A ping, a binary message and a text that does not decode are each logged, and none of them ends
// the consumer: it still stops cleanly on request.
TEST_F(WebSocketConsumerIT, ControlFramesBinaryAndGarbage) {
  Feed feed({"--ws-ping", "abc", "--binary", "--garbage", "--count", "0", "--rate", "0.01"});
  RunningConsumer consumer(feed.base() + "/");
  EXPECT_TRUE(feed.wait_for("ws-pong abc", 10s));
  EXPECT_TRUE(log_.wait_for("info|Received WS ping, sending WS pong", 5s));
  EXPECT_TRUE(log_.wait_for("debug|Received binary message (ignored)", 5s));
  EXPECT_TRUE(log_.wait_for("warning|Failed to parse WebSocket message: ", 5s));
  // The warning carries the start of the offending text after " - ", so the garbage can be
  // recognised in the log.
  EXPECT_EQ(log_.count(" - this is not a server message {"), 1u);
  EXPECT_EQ(feed.count("ws-pong "), 1u);  // the library's pong only, no second one
  consumer.shutdown();
  EXPECT_TRUE(consumer.finished(5s));
}

TEST_F(WebSocketConsumerIT, ServerCloseIsAnErrorAndReconnectsAfterPause) {
  Feed feed({"--close-after", "0"});
  RunningConsumer consumer(feed.base() + "/api/ws/alerts");
  ASSERT_TRUE(consumer.wait_for<event::Disconnected>(10s));
  // The clock starts when polling notices the event, a little after the pause began. The bound
  // below is therefore 4 s, although the pause is five.
  const auto disconnected_at = Clock::now();
  EXPECT_TRUE(log_.wait_for(
      "info|Alert WS: received Close frame from server: code 1000, reason \"bye\"", 2s));
  EXPECT_TRUE(log_.wait_for("error|WebSocket error: Connection closed by server", 2s));
  // The total of two includes the first connection, so this waits for the reconnect.
  ASSERT_TRUE(feed.wait_for("accepted", 10s, 2));
  EXPECT_GE(Clock::now() - disconnected_at, 4s);
  // Read soon after the second accept, before another pause can have run out and added a second
  // line.
  EXPECT_EQ(log_.count("info|Reconnecting to WebSocket..."), 1u);
  EXPECT_GE(consumer.count<event::Connected>(), 1u);
  // The second connection is closed by the server too; shutdown then comes during the pause.
  // (A shutdown in the instant the server's Close frame crosses ours can leave the close
  // handshake waiting; that case is not what this test is about.)
  EXPECT_TRUE(consumer.wait_for<event::Disconnected>(10s, 2));
}

TEST_F(WebSocketConsumerIT, DroppedConnectionIsStreamEnded) {
  Feed feed({"--drop-after", "0"});
  RunningConsumer consumer(feed.base() + "/api/ws/alerts");
  ASSERT_TRUE(log_.wait_for("error|WebSocket error: WebSocket stream ended", 10s));
  // The event shows that the attempt is over, so the shutdown below meets the pause and not an
  // open connection.
  EXPECT_TRUE(consumer.wait_for<event::Disconnected>(2s));
  // Shutdown during the pause ends the consumer at once, without the start-of-cycle line.
  consumer.shutdown();
  // Two seconds is less than the five-second pause, so this passes only if the shutdown cuts the
  // pause short.
  EXPECT_TRUE(consumer.finished(2s));
  EXPECT_EQ(log_.count("Shutdown requested, stopping WebSocket consumer"), 0u);
  EXPECT_EQ(log_.count("Reconnecting to WebSocket..."), 0u);
}

TEST_F(WebSocketConsumerIT, ApiKeyTravelsInTargetButNeverInLog) {
  Feed feed({"--api-key", "s3cr3t-key", "--count", "1"});
  RunningConsumer consumer(feed.base() + "/api/ws/alerts?api_key=s3cr3t-key");
  ASSERT_TRUE(feed.wait_for("accepted", 10s));
  // The feed reports the request target as it received it, key included.
  EXPECT_EQ(feed.count("request /api/ws/alerts?api_key=s3cr3t-key"), 1u);
  EXPECT_TRUE(consumer.wait_for<event::Connected>(5s));
  // The key was the only parameter, so the logged URL loses its whole query, question mark
  // included. WrongKeyIsRefused has the case where another parameter remains.
  EXPECT_EQ(log_.count("info|Connecting to WebSocket: " + feed.base() + "/api/ws/alerts"), 1u);
  // Looks for the first part of the key only, so a key that was cut short in a line would be found
  // too.
  for (const auto& line : log_.lines()) EXPECT_FALSE(contains(line, "s3cr3t")) << line;
}

TEST_F(WebSocketConsumerIT, KeysThatWouldSplitTheQueryArriveWhole) {
  // Each key holds something that would change the query if sent raw: "k&api_key=other" would
  // arrive as "k" and a second parameter, and what follows '#' would be taken as a fragment. In
  // the last case the blank forces encoding, and the percent sign must then be encoded as well,
  // giving "k%2541%20z"; otherwise the server would read "%41" as "A".
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"ampersand and equals", "k&api_key=other"},
      {"hash", "k#rest"},
      {"blanks and a plus", "two words+more"},
      {"control byte", "k\x01z"},
      {"non-ASCII", "schlüssel"},
      {"percent", "k%41 z"},
  };
  for (const auto& [name, key] : cases) {
    SCOPED_TRACE(name);
    Feed feed({"--api-key", key, "--count", "1"});
    // The key follows another parameter here, so it is introduced by '&' and not by '?'.
    RunningConsumer consumer(feed.base() + "/api/ws/alerts?x=1&api_key=" +
                             api_key_query_value(key));
    ASSERT_TRUE(consumer.wait_for<event::Connected>(10s));
    EXPECT_TRUE(feed.wait_for("accepted", 5s));
    EXPECT_EQ(feed.count("rejected"), 0u);
  }
}

// A refused handshake gives Disconnected without a Connected before it, and the log names the HTTP
// status but not the key.
TEST_F(WebSocketConsumerIT, WrongKeyIsRefused) {
  Feed feed({"--api-key", "right"});
  RunningConsumer consumer(feed.base() + "/api/ws/alerts?x=1&api_key=wrong");
  ASSERT_TRUE(consumer.wait_for<event::Disconnected>(10s));
  EXPECT_TRUE(feed.wait_for("rejected 401", 2s));
  EXPECT_EQ(consumer.count<event::Connected>(), 0u);
  EXPECT_TRUE(log_.wait_for("error|WebSocket error: The WebSocket handshake was declined", 2s));
  EXPECT_EQ(log_.count("HTTP 401 Unauthorized"), 1u);
  // Only the key and the '&' before it are taken out of the logged URL; "x=1" stays.
  EXPECT_EQ(log_.count("info|Connecting to WebSocket: " + feed.base() + "/api/ws/alerts?x=1"), 1u);
  for (const auto& line : log_.lines()) EXPECT_FALSE(contains(line, "wrong")) << line;
}

TEST_F(WebSocketConsumerIT, RefusedConnectionRetriesEveryFiveSeconds) {
  const int port = am_testing::unused_tcp_port();
  ASSERT_GT(port, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/alerts";

  RunningConsumer consumer(url);
  // The second "Connecting" line appears only after one full pause, which the 10 s limit leaves
  // room for.
  ASSERT_TRUE(log_.wait_for("info|Connecting to WebSocket: " + url, 10s, 2));
  EXPECT_GE(log_.count("error|WebSocket error: Connection refused"), 1u);
  EXPECT_EQ(log_.count("info|Reconnecting to WebSocket..."), 1u);
  // The second attempt has been logged but may not have failed yet, so its event is waited for.
  // The shutdown then falls into the second pause, and finishing within 2 s shows that it was
  // interrupted.
  ASSERT_TRUE(consumer.wait_for<event::Disconnected>(2s, 2));
  EXPECT_EQ(consumer.count<event::Connected>(), 0u);
  consumer.shutdown();
  EXPECT_TRUE(consumer.finished(2s));
}

TEST_F(WebSocketConsumerIT, ShutdownBeforeRun) {
  // The address is never contacted; the last check makes sure that no attempt was even logged.
  RunningConsumer consumer("ws://127.0.0.1:9/", /*shutdown_first=*/true);
  EXPECT_TRUE(consumer.finished(2s));
  EXPECT_EQ(log_.count("info|Shutdown requested, stopping WebSocket consumer"), 1u);
  EXPECT_EQ(log_.count("Connecting to WebSocket"), 0u);
}

// ---- TLS ---------------------------------------------------------------------------------

// A test CA and server certificates made with the openssl command for this run.
using am_testing::RawWsServer;

// An alert message; `padding` characters more in a member the decoder ignores.
std::string alert_with_symbol(const std::string& symbol, std::size_t padding = 0) {
  std::string row = kRow;
  // Both searches must succeed: replace throws std::out_of_range when find returns npos.
  row.replace(row.find("KTRA"), 4, symbol);
  const std::string extra = R"("extra_member":true)";
  // Turns the boolean member into a string of `padding` characters. With 0 it is an empty string,
  // and the row still decodes.
  row.replace(row.find(extra), extra.size(), R"("extra_member":")" + std::string(padding, 'x') + "\"");
  return std::string(R"({"type":"Alert","data":)") + row + "}";
}

// Messages that arrive together are handed to the channel together: none lost, none out of
// order, and none held back for long when what follows them is slow to come.
TEST_F(WebSocketConsumerIT, MessagesArrivingTogetherAreHandedOverInOrderAndPromptly) {
  RawWsServer server;
  RunningConsumer consumer(server.url());
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(consumer.wait_for<event::Connected>(5s));

  // A burst: many frames in one write, far more than the client reads at once, so frames and
  // frame headers are cut at every place; one message in it is itself larger than a read.
  constexpr int kBurst = 200;
  std::string burst;
  for (int i = 0; i < kBurst; ++i) {
    // Message 100 of the 200 carries 60000 characters of padding; the others have none.
    burst += RawWsServer::text_frame(
        alert_with_symbol("B" + std::to_string(i), i == kBurst / 2 ? 60000 : 0));
  }
  ASSERT_TRUE(server.write(burst));
  ASSERT_TRUE(consumer.wait_for<event::Row>(5s, kBurst));

  // A message followed in the same write by the start of the next, whose rest comes late: the
  // first is not kept waiting for it. (The start of the next is already read, or still waiting
  // on the socket, when the first is decoded.)
  const std::string late = RawWsServer::text_frame(alert_with_symbol("LATE", 20000));
  // One whole frame and the first 10000 bytes of a frame of more than 20000, in a single write.
  ASSERT_TRUE(
      server.write(RawWsServer::text_frame(alert_with_symbol("FIRST")) + late.substr(0, 10000)));
  const auto sent = Clock::now();
  // The rest of LATE is sent only after this wait, so FIRST has to arrive on its own. The 5 s
  // limit tells a message that never comes from one that comes late, which the next check catches.
  ASSERT_TRUE(consumer.wait_for<event::Row>(5s, kBurst + 1));
  EXPECT_LT(Clock::now() - sent, 1s) << "held until the next message was complete";
  ASSERT_TRUE(server.write(late.substr(10000)));
  ASSERT_TRUE(consumer.wait_for<event::Row>(5s, kBurst + 2));

  std::vector<std::string> symbols;
  for (const auto& e : consumer.events()) {
    if (const auto* r = std::get_if<event::Row>(&e)) symbols.push_back(r->row.symbol);
  }
  // 200 from the burst, then FIRST at index 200 and LATE at 201. The exact size shows that nothing
  // was lost or delivered twice.
  ASSERT_EQ(symbols.size(), static_cast<std::size_t>(kBurst) + 2);
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(symbols[static_cast<std::size_t>(i)], "B" + std::to_string(i));
  }
  EXPECT_EQ(symbols[kBurst], "FIRST");
  EXPECT_EQ(symbols[kBurst + 1], "LATE");
}

// Guards against a reader that stalls or gives up when one read holds a great many tiny frames.
TEST_F(WebSocketConsumerIT, LongRunOfEmptyFramesIsReadToTheEndAndTheStreamGoesOn) {
  RawWsServer server;
  RunningConsumer consumer(server.url());
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(consumer.wait_for<event::Connected>(5s));

  // Two-byte frames, several reads' worth in one write: each is a message that does not decode.
  constexpr int kFrames = 100000;
  // An empty frame is only its two-byte header, so the run comes to 200000 bytes.
  std::string run;
  for (int i = 0; i < kFrames; ++i) run += RawWsServer::text_frame("");
  ASSERT_TRUE(server.write(run + RawWsServer::text_frame(alert_with_symbol("AFTER"))));
  ASSERT_TRUE(consumer.wait_for<event::Row>(20s)) << "the alert after the run never came";
  // A message that does not decode must not end the connection, however many there are.
  EXPECT_EQ(consumer.count<event::Disconnected>(), 0u);
}

// A text that does not decode is one log line, escaped and cut; a flood of them is a few lines
// a second, and each of them is in a line or in the count of those left out.
TEST_F(WebSocketConsumerIT, UndecodableTextsAreLoggedEscapedCutAndLimited) {
  RawWsServer server;
  RunningConsumer consumer(server.url());
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(consumer.wait_for<event::Connected>(5s));

  // The line break and the escape sequence would let the text pass for a log line of its own, or
  // clear a terminal, if they were written raw.
  const std::string forged =
      "nope\n2027-01-02T10:00:00.000000Z ERROR forged\x1b[2J" + std::string(300, 'z');
  ASSERT_TRUE(server.write(RawWsServer::text_frame(forged)));
  ASSERT_TRUE(log_.wait_for("warning|Failed to parse WebSocket message: ", 5s));
  // A raw string: the backslashes are what the log must show, "\n" as two characters and "\x1b" as
  // four.
  const std::string head = R"( - nope\n2027-01-02T10:00:00.000000Z ERROR forged\x1b[2J)";
  // The text is cut at 256 characters counted after escaping; the 3 is the " - " in front, which
  // is not part of it. Here the escaped head takes 53, so 203 of the 300 'z' remain, and the size
  // given at the end is that of the unescaped text, 349 bytes.
  const std::string tail = head + std::string(256 - (head.size() - 3), 'z') +
                           " ... (" + std::to_string(forged.size()) + " bytes in all)";
  ASSERT_EQ(log_.count("ERROR forged"), 1u);
  for (const auto& line : log_.lines()) {
    if (contains(line, "ERROR forged")) {
      EXPECT_TRUE(line.ends_with(tail)) << line;
    }
  }

  // Twenty texts of almost 1 MiB each, then the connection ends.
  constexpr int kFlood = 20;
  // The part in front is 11 bytes, so each text is 53 bytes below the limit: as large as can be
  // without being refused for its size.
  const std::string flood = "flood\x1b[31m\n" + std::string(kWebSocketMaxMessageBytes - 64, 'x');
  std::string frames;
  for (int i = 0; i < kFlood; ++i) frames += RawWsServer::text_frame(flood);
  ASSERT_TRUE(server.write(frames));
  server.close_peer();
  // By the time the end of the stream is logged, all the texts have been handled and the count of
  // those left out must have been written, or the sum below would fall short.
  ASSERT_TRUE(log_.wait_for("error|WebSocket error: WebSocket stream ended", 10s));

  std::size_t written = 0;
  std::size_t left_out = 0;
  std::size_t bytes = 0;
  const std::string count_prefix = "warning|Suppressed ";
  for (const auto& line : log_.lines()) {
    // Matches the flood only; the forged text above is not counted.
    if (contains(line, R"( - flood\x1b[31m\n)")) {
      ++written;
      bytes += line.size();
      EXPECT_LT(line.size(), 700u);
      EXPECT_TRUE(line.ends_with(" ... (" + std::to_string(flood.size()) + " bytes in all)"));
    } else if (line.starts_with(count_prefix)) {
      EXPECT_TRUE(line.ends_with(" similar log lines: Failed to parse WebSocket message")) << line;
      // stoul reads the digits after the prefix and stops at the blank.
      left_out += std::stoul(line.substr(count_prefix.size()));
      bytes += line.size();
    }
  }
  EXPECT_GE(written, 1u);
  // Two seconds' worth, since reading the flood may run over from one second into the next.
  EXPECT_LE(written, 10u);  // five a second
  EXPECT_EQ(written + left_out, static_cast<std::size_t>(kFlood));
  // Almost 20 MiB of bad input has to stay under 8 KiB of log.
  EXPECT_LT(bytes, 8u * 1024);
}

// Makes two CAs and two server certificates in a temporary directory. Both server certificates are
// signed by "ca"; "other_ca" signs neither, so a client that trusts only that one must refuse
// them.
class TestPki {
 public:
  TestPki() {
    // The order matters, since make_server signs with the files that make_ca wrote. The first
    // failure stops the chain and leaves ok_ false, which makes the TLS tests skip.
    ok_ = make_ca("ca") && make_ca("other_ca") &&
          make_server("server", "ca", "DNS:localhost,IP:127.0.0.1") &&
          make_server("elsewhere", "ca", "DNS:elsewhere.example");
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return dir_.file(name); }

 private:
  bool run(const std::string& command) {
    // A missing openssl also gives a non-zero status, so it counts as a failed step.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  bool make_ca(const std::string& name) {
    // -nodes leaves the key unencrypted, so no command stops to ask for a passphrase.
    return run(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=" +
        name + " -keyout " + path(name + ".key") + " -out " + path(name + ".pem"));
  }
  // Makes a key and a request, then has the CA sign it. The extensions go in through a file at
  // signing; the subjectAltName decides which hosts the certificate is good for.
  bool make_server(const std::string& name, const std::string& ca, const std::string& san) {
    dir_.write(
        name + ".ext",
        "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
               name + " -keyout " + path(name + ".key") + " -out " + path(name + ".csr")) &&
           run("openssl x509 -req -days 2 -in " + path(name + ".csr") + " -CA " +
               path(ca + ".pem") + " -CAkey " + path(ca + ".key") + " -CAcreateserial -out " +
               path(name + ".pem") + " -extfile " + path(name + ".ext"));
  }

  TempDir dir_;
  bool ok_ = false;
};

// The certificates are made once for the whole suite and shared through a static pointer. Each
// test picks the CA to trust through SSL_CERT_FILE before it starts a consumer.
class WebSocketConsumerTlsIT : public WebSocketConsumerIT {
 protected:
  static void SetUpTestSuite() { pki_ = new TestPki(); }
  // The variable names a file in the directory that goes away with the TestPki, so it is cleared
  // along with it.
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    ::unsetenv("SSL_CERT_FILE");
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test starts a feed with certificates
    // that do not exist.
    if (!pki_->ok()) GTEST_SKIP() << "openssl could not make the test certificates";
  }
  static TestPki* pki_;
};
TestPki* WebSocketConsumerTlsIT::pki_ = nullptr;

TEST_F(WebSocketConsumerTlsIT, TrustedByTestCa) {
  ::setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
  // The variable is set above, before any consumer thread of this test exists, because changing
  // the environment while another thread reads it is a data race.
  Feed feed({"--tls-cert", pki_->path("server.pem"), "--tls-key", pki_->path("server.key"),
             "--count", "2"});  // Status, then an Alert
  ASSERT_EQ(feed.base().rfind("wss://", 0), 0u);
  // Both names are in the certificate, one as a DNS entry and one as an IP entry, so each kind of
  // match is tried.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    RunningConsumer consumer("wss://" + host + ":" + std::to_string(feed.port()) +
                             "/api/ws/alerts");
    ASSERT_TRUE(consumer.wait_for<event::Row>(10s)) << "no Row over wss";
    consumer.shutdown();
    EXPECT_TRUE(consumer.finished(5s));
  }
  // One Close frame for each of the two hosts.
  EXPECT_TRUE(feed.wait_for("close-received", 5s, 2));
  EXPECT_EQ(log_.count("error|"), 0u);
}

TEST_F(WebSocketConsumerTlsIT, UntrustedCertificateFailsAndRetries) {
  ::setenv("SSL_CERT_FILE", pki_->path("other_ca.pem").c_str(), 1);
  Feed feed({"--tls-cert", pki_->path("server.pem"), "--tls-key", pki_->path("server.key")});
  RunningConsumer consumer("wss://localhost:" + std::to_string(feed.port()) + "/api/ws/alerts");
  ASSERT_TRUE(log_.wait_for("error|WebSocket error: certificate verify failed", 10s));
  EXPECT_TRUE(consumer.wait_for<event::Disconnected>(2s));
  // 8 s leaves room for the five-second pause; the next wait then needs a second failure, so the
  // certificate is checked again on the retry.
  EXPECT_TRUE(log_.wait_for("info|Reconnecting to WebSocket...", 8s));
  EXPECT_TRUE(log_.wait_for("error|WebSocket error: certificate verify failed", 5s, 2));
  EXPECT_EQ(consumer.count<event::Connected>(), 0u);
}

TEST_F(WebSocketConsumerTlsIT, HostNameIsChecked) {
  ::setenv("SSL_CERT_FILE", pki_->path("ca.pem").c_str(), 1);
  // This certificate is signed by the trusted CA but names only elsewhere.example, so only the
  // host name can make the verification fail.
  Feed feed({"--tls-cert", pki_->path("elsewhere.pem"), "--tls-key", pki_->path("elsewhere.key")});
  RunningConsumer consumer("wss://localhost:" + std::to_string(feed.port()) + "/api/ws/alerts");
  ASSERT_TRUE(log_.wait_for("error|WebSocket error: certificate verify failed", 10s));
  EXPECT_EQ(consumer.count<event::Connected>(), 0u);
}

}  // namespace
}  // namespace alert_monitor
