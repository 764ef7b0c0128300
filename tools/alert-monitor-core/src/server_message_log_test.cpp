// The lines a server can have written at any rate, through the limits of its connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_core/server_message.hpp"
#include "am_testing/log_capture.hpp"

namespace alert_monitor {
namespace {

using namespace std::chrono_literals;

// Each case sends one text 12 times and expects 5 full lines, then one line that counts the other
// 7. The three cases differ in transport, level and wording, but the numbers stay the same.
TEST(ServerMessageLogLimits, FloodsOfUndecodableTextsAndPingsAreFewLinesAndACount) {
  struct Case {
    const char* name;
    ServerTransport transport;
    std::string text;
    std::string line;   // the start of each line written for the text
    std::string ends;   // and its end
    std::string count;  // the count line at the end
    int pongs;
  };
  const std::vector<Case> cases = {
      {"undecodable over WebSocket", ServerTransport::WebSocket, "nope\n\x1b[2J",
       "warning|alert_monitor_core::ws_consumer|Failed to parse WebSocket message: ",
       R"( - nope\n\x1b[2J)",
       "warning|alert_monitor_core::ws_consumer|Suppressed 7 similar log lines: Failed to parse "
       "WebSocket message",
       0},
      {"undecodable over QUIC", ServerTransport::Quic, "",
       "warning|alert_monitor_core::quic_consumer|QUIC alert: failed to parse message: ", " - ",
       "warning|alert_monitor_core::quic_consumer|Suppressed 7 similar log lines: QUIC alert: "
       "failed to parse message",
       0},
      {"app-level pings over WebSocket", ServerTransport::WebSocket, R"({"type":"Ping"})",
       "info|alert_monitor_core::ws_consumer|Received app-level ping, sending text pong", "pong",
       "info|alert_monitor_core::ws_consumer|Suppressed 7 similar log lines: Received app-level "
       "ping, sending text pong",
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    am_testing::FormattedLines lines(64, "%l|%n|%v", log::add_sink, log::remove_sink);
    log::set_level(spdlog::level::trace);
    auto channel = make_alert_channel();
    int pongs = 0;
    // The clock lambda returns this one instant on every call, so no time passes between the 12
    // texts and the result does not depend on how fast the test runs.
    const auto now = std::chrono::steady_clock::time_point{} + 1h;
    {
      // The limits live only in this block. The count line has to be written by the end of it,
      // while the level still lets info and warnings through, so the level is switched off only
      // afterwards.
      ServerLogLimits limits(c.transport, [now] { return now; });
      EventBatch batch(channel.sender);
      for (int i = 0; i < 12; ++i) {
        handle_server_text(c.text, c.transport, batch, [&pongs] { ++pongs; }, nullptr, &limits);
      }
    }  // the connection ends
    log::set_level(spdlog::level::off);
    EXPECT_EQ(pongs, c.pongs);  // every ping is answered, logged or not
    const auto written = lines.lines();
    ASSERT_EQ(written.size(), 6u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(written[i].rfind(c.line, 0), 0u) << written[i];
      // The expected end is a raw string, so the newline and the escape byte of the first text
      // must appear as visible backslash sequences. The empty QUIC text leaves nothing after the
      // dash.
      EXPECT_TRUE(written[i].ends_with(c.ends)) << written[i];
    }
    EXPECT_EQ(written[5], c.count);
    // The channel counts all 12 undecodable texts, including the 7 that got no line of their own.
    // Pings decode, so they leave the count at 0.
    EXPECT_EQ(channel.receiver.undecodable_count(), c.pongs > 0 ? 0u : 12u);
  }
}

}  // namespace
}  // namespace alert_monitor
