// Recording and replaying end to end: the real monitor in a pseudo-terminal records what it
// receives over each transport from alert-feed (or the test broker), a failing recording file
// costs one warning and nothing else, and a recording replayed by alert-feed draws the same rows
// in a second monitor.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "am_testing/broker.hpp"
#include "am_testing/process_harness.hpp"
#include "am_testing/shell.hpp"
#include "halvenor_types/json.hpp"
#include "halvenor_types/json_span.hpp"

namespace alert_monitor {
namespace {

using namespace process_testing;
using namespace std::chrono_literals;

constexpr auto kStart = 20s;
constexpr auto kExit = 10s;

const std::filesystem::path kQuicCerts =
    std::filesystem::path{AM_SOURCE_DIR} / "tools" / "alert-monitor-core" / "testdata" / "quic";

std::string write_config(const TempDir& dir, std::string_view extra = {}) {
  std::string text = "[agent]\n";
  text += extra;
  text += "\n[display]\naudio_alerts = false\nupdate_interval_ms = 100\n"
          "display_mode = \"compact\"\nmax_alerts = 30\ndisplay_lines = 12\n";
  return dir.write("monitor.toml", text);
}

std::string status_count(std::size_t n) { return " " + std::to_string(n) + " alerts (compact)"; }

// The data of an alert row of `symbol`, written with line breaks and spaces between tokens as a
// server may send it.
std::string alert_data(std::string_view symbol, std::string_view tier) {
  return std::string(R"({"timestamp":"2024-05-01T13:30:05+00:00", "symbol":")") +
         std::string(symbol) +
         R"(","alert_type":"hod_break","alert_type_code":"H","alert_type_display":"HOD Break",)"
         R"("price":4.12,"move_amount":0.05,"move_percent":1.23,"volume":1500000,)"
         R"("volume_display":"1.5M","volume_ratio":3.4,"tier":")" +
         std::string(tier) + R"(","tier_display":")" + std::string(tier) +
         R"(","details":"Lvl: $4.07","recommendation":"TAKE","confidence_score":0.82,)"
         R"("reasoning":["a \"quoted\" reason"]})";
}

std::string news_data(std::string_view symbol) {
  return std::string(R"({"symbol":")") + std::string(symbol) +
         R"(","timestamp":"2024-05-01T13:30:05+00:00","has_breaking_news":true,)"
         R"("articles":[],"lookback_minutes":30,"keywords":["agreement"],"news_sentiment":0.5})";
}

struct Sent {
  std::string type;
  std::string data;
};

// The session a feed serves: alerts in both message forms, a news context, and a Ping and a
// Status that are not recorded.
std::vector<Sent> session() {
  return {{"Alert", alert_data("RECA", "A")},
          {"Alert", alert_data("RECB", "B")},
          {"NewsContext", news_data("RECB")},
          {"Alert", alert_data("RECC", "C")}};
}
constexpr std::size_t kSessionAlerts = 3;

std::string session_file(const TempDir& dir) {
  std::string text = R"({"type":"Status","data":{"connected":true}})" "\n";
  bool array_form = false;
  for (const auto& m : session()) {
    if (array_form) {
      text += "[\"" + m.type + "\", " + m.data + "]\n";
    } else {
      text += R"({"type":")" + m.type + R"(","data":)" + m.data + "}\n";
    }
    array_form = !array_form;
    text += R"({"type":"Ping"})" "\n";
  }
  return dir.write("session.jsonl", text);
}

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct RecordedLine {
  std::string received, transport, type, data;
};

std::optional<RecordedLine> read_line(const std::string& line) {
  auto v = halvenor::json::parse(line);
  if (!v || !v->is_object() || v->members.size() != 4) return std::nullopt;
  RecordedLine r;
  const char* names[] = {"received", "transport", "type"};
  std::string* fields[] = {&r.received, &r.transport, &r.type};
  for (int i = 0; i < 3; ++i) {
    if (v->members[i].name != names[i] || !v->members[i].value.is_string()) return std::nullopt;
    *fields[i] = v->members[i].value.text;
  }
  if (v->members[3].name != "data") return std::nullopt;
  auto data = halvenor::json::member_span(line, "data");
  if (!data) return std::nullopt;
  r.data = std::string(*data);
  return r;
}

// 2026-12-16T19:40:01.123456Z
bool looks_like_utc_micros(const std::string& t) {
  return t.size() == 27 && t[4] == '-' && t[10] == 'T' && t[19] == '.' && t.back() == 'Z';
}

void quit(MonitorProcess& monitor) {
  monitor.type("q");
  const auto status = monitor.wait_exit(kExit);
  ASSERT_TRUE(status.has_value()) << "still running after q";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

MonitorOptions monitor_for(bool quic, const std::string& config, const FeedProcess& feed,
                           std::vector<std::string> extra) {
  std::vector<std::string> args{"-c", config};
  if (quic) {
    args.insert(args.end(), {"--protocol", "quic", "--quic-url", feed.base()});
  } else {
    args.insert(args.end(), {"--websocket-url", feed.base() + "/api/ws/alerts"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return MonitorOptions(args).with_env("SSL_CERT_FILE=" + (kQuicCerts / "ca.pem").string());
}

std::vector<std::string> feed_args(bool quic, std::vector<std::string> args) {
  if (quic) {
    args.insert(args.end(), {"--quic", "--tls-cert", (kQuicCerts / "server.pem").string(),
                             "--tls-key", (kQuicCerts / "server.key").string()});
  }
  return args;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(RecordEndToEnd, ServerTransportsRecordEveryDecodedMessageAsReceived) {
  struct Case {
    const char* name;
    bool quic;
    const char* transport;
  };
  for (const Case c : {Case{"websocket", false, "websocket"}, Case{"quic", true, "quic"}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto config = write_config(dir);
    const std::string recording = dir.file("rec.jsonl");
    FeedProcess feed(feed_args(c.quic, {"--file", session_file(dir), "--rate", "50"}));
    ASSERT_GT(feed.port(), 0);
    MonitorProcess monitor(monitor_for(c.quic, config, feed, {"--record", recording}));
    ASSERT_TRUE(monitor.wait_for_screen(status_count(kSessionAlerts), kStart));
    ASSERT_TRUE(feed.wait_for("sent 9 Ping", kStart));
    quit(monitor);

    const auto lines = file_lines(recording);
    const auto sent = session();
    ASSERT_EQ(lines.size(), sent.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto r = read_line(lines[i]);
      ASSERT_TRUE(r) << lines[i];
      EXPECT_TRUE(looks_like_utc_micros(r->received)) << r->received;
      EXPECT_EQ(r->transport, c.transport);
      EXPECT_EQ(r->type, sent[i].type);
      EXPECT_EQ(r->data, sent[i].data);
    }
    EXPECT_EQ(mode_of(recording), 0600u);
  }
}

TEST(RecordEndToEnd, AmqpRecordsEveryEvaluatedBody) {
  const std::string base_url = am_testing::env("AM_TEST_AMQP_URL");
  if (base_url.empty()) GTEST_SKIP() << "AM_TEST_AMQP_URL not set (scripts/test-broker.sh)";
  am_testing::BrokerVhost vhost;
  std::string url = base_url;
  if (const std::string ctl = am_testing::env("AM_TEST_RABBITMQCTL"); !ctl.empty()) {
    ASSERT_TRUE(vhost.create(ctl, am_testing::unique_name("amtest-record")));
    url = vhost.url_of(base_url);
  }
  TempDir dir;
  std::ifstream minimal(std::filesystem::path{AM_SOURCE_DIR} / "fuzz" / "corpus" /
                        "evaluated_alert" / "minimal.json");
  const std::string body = halvenor::json::single_line(std::string(
      (std::istreambuf_iterator<char>(minimal)), std::istreambuf_iterator<char>()));
  ASSERT_FALSE(body.empty());
  const std::string bodies = dir.write("bodies.jsonl", body + "\n" + body + "\n" + body + "\n");
  const auto config = write_config(dir, "[rabbitmq]\nurl = \"" + url + "\"\n");
  const std::string recording = dir.file("amqp.jsonl");
  LogTail log;
  MonitorProcess monitor(MonitorOptions({"-c", config, "--record", recording}));
  ASSERT_TRUE(log.wait_for("Connected to RabbitMQ, consuming from", kStart));
  const auto published = am_testing::shell(fmt::format(
      "timeout 60 {} --amqp-url '{}' --file '{}' --rate 50", feed_binary(), url, bodies));
  ASSERT_EQ(published.status, 0) << published.out;
  ASSERT_TRUE(monitor.wait_for_screen(status_count(3), kStart));
  quit(monitor);

  const auto lines = file_lines(recording);
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    auto r = read_line(line);
    ASSERT_TRUE(r) << line;
    EXPECT_TRUE(looks_like_utc_micros(r->received));
    EXPECT_EQ(r->transport, "amqp");
    EXPECT_EQ(r->type, "Evaluated");
    EXPECT_EQ(r->data, body);
  }
  EXPECT_EQ(mode_of(recording), 0600u);
  // Only data is recorded: never the broker's credentials.
  std::ifstream in(recording);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(contains(all, "guest"));
}

// A recording file that cannot be used, or that something else was planted in the place of in a
// shared directory, costs one warning and, at exit, a count of what was not written; the monitor
// goes on, and nothing is written through what was planted.
TEST(RecordEndToEnd, AFailingRecordingIsOneWarningAndTheMonitorCarriesOn) {
  struct Case {
    const char* name;
    std::string path;
    std::string warning;
    std::function<bool()> plant;  // false: cannot be set up here
  };
  TempDir dir;
  const std::string missing = dir.file("no-such-dir") + "/rec.jsonl";
  const std::string victim = dir.file("victim");
  const std::string planted = dir.file("planted.jsonl");
  const auto refused = [&](const std::string& reason) {
    return "Recording stopped: cannot open " + planted + ": " + reason;
  };
  const Case cases[] = {
      {"directory that does not exist", missing,
       "Recording stopped: cannot open " + missing + ": No such file or directory",
       [] { return true; }},
      {"device", "/dev/full", "Recording stopped: cannot open /dev/full: is not a regular file",
       [] { return true; }},
      {"symbolic link to a file of the user's", planted, refused("is a symbolic link"),
       [&] { return ::symlink(victim.c_str(), planted.c_str()) == 0; }},
      {"FIFO nobody reads", planted, refused("is not a regular file"),
       [&] { return ::mkfifo(planted.c_str(), 0600) == 0; }},
      {"file another user created for everyone to write", planted, refused("is not owned by you"),
       [&] {
         if (::geteuid() != 0) return false;  // only root can give a file away
         dir.write("planted.jsonl", "");
         return ::chmod(planted.c_str(), 0666) == 0 && ::chown(planted.c_str(), 64999, 0) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir.write("victim", "export PATH=/usr/bin\n");
    std::filesystem::remove(planted);
    if (!c.plant()) continue;
    const auto config = write_config(dir, "[record]\npath = \"" + c.path + "\"\n");
    FeedProcess feed({"--file", session_file(dir), "--rate", "50"});
    ASSERT_GT(feed.port(), 0);
    LogTail log;
    MonitorProcess monitor(monitor_for(false, config, feed, {}));
    ASSERT_TRUE(monitor.wait_for_screen(status_count(kSessionAlerts), kStart));
    ASSERT_TRUE(log.wait_for(c.warning, 5s));
    EXPECT_TRUE(monitor.running());
    quit(monitor);
    EXPECT_EQ(log.count("Recording stopped"), 1u);
    EXPECT_EQ(log.count("Recording ended: 4 of 4 records not written"), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("no-such-dir")));
    EXPECT_EQ(file_lines(victim), std::vector<std::string>{"export PATH=/usr/bin"});
  }
}

// The drawn line of each row symbol, as the screen last showed it.
std::map<std::string, std::string> drawn_rows(const std::string& screen,
                                              const std::vector<std::string>& symbols) {
  std::string plain;
  for (std::size_t i = 0; i < screen.size(); ++i) {
    if (screen[i] == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
      i += 2;
      while (i < screen.size() && !(screen[i] >= '@' && screen[i] <= '~')) ++i;
      continue;
    }
    plain += screen[i] == '\r' ? '\n' : screen[i];
  }
  std::map<std::string, std::string> rows;
  std::istringstream in(plain);
  for (std::string line; std::getline(in, line);) {
    for (const auto& s : symbols) {
      if (contains(line, " " + s + " ")) rows[s] = line;
    }
  }
  return rows;
}

TEST(RecordEndToEnd, AReplayedRecordingDrawsTheSameRows) {
  TempDir dir;
  const auto config = write_config(dir);
  const std::string recording = dir.file("session-%Y-%m-%d.jsonl");
  const std::vector<std::string> symbols{"RECA", "RECB", "RECC"};

  std::map<std::string, std::string> live;
  {
    FeedProcess feed({"--file", session_file(dir), "--rate", "50"});
    ASSERT_GT(feed.port(), 0);
    MonitorProcess monitor(monitor_for(false, config, feed, {"--record", recording}));
    ASSERT_TRUE(monitor.wait_for_screen(status_count(kSessionAlerts), kStart));
    ASSERT_TRUE(feed.wait_for("sent 9 Ping", kStart));
    std::this_thread::sleep_for(300ms);  // a redraw after the news context
    live = drawn_rows(monitor.screen(), symbols);
    quit(monitor);
  }
  // One file, named for today's local date.
  std::vector<std::string> written;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("session-", 0) == 0 &&
        e.path().filename() != "session.jsonl") {
      written.push_back(e.path().string());
    }
  }
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(contains(written[0], "%"));
  // A torn last line, as a crash while writing would leave.
  { std::ofstream(written[0], std::ios::app) << R"({"received":"2026-12-16T19:40:01.1)"; }

  FeedProcess replay(feed_args(true, {"--replay", written[0], "--speed", "0"}));
  ASSERT_GT(replay.port(), 0);
  MonitorProcess monitor(monitor_for(true, config, replay, {}));
  ASSERT_TRUE(monitor.wait_for_screen(status_count(kSessionAlerts), kStart));
  ASSERT_TRUE(replay.wait_for("sent 4 Alert", kStart));
  std::this_thread::sleep_for(300ms);
  const auto replayed = drawn_rows(monitor.screen(), symbols);
  quit(monitor);

  ASSERT_EQ(live.size(), symbols.size());
  for (const auto& [symbol, row] : live) EXPECT_TRUE(contains(row, "4.12")) << row;
  EXPECT_EQ(replayed, live);
}

// alert-feed run to its end (or cut off after `seconds`): its exit status and what it printed.
am_testing::Shell run_feed(const std::string& args, int seconds = 20) {
  return am_testing::shell("timeout " + std::to_string(seconds) + " '" + feed_binary() +
                           "' --port 0 " + args + " </dev/null");
}

std::string recording_line(std::string_view received, std::string_view symbol) {
  return std::string(R"({"received":")") + std::string(received) +
         R"(","transport":"websocket","type":"Alert","data":)" + alert_data(symbol, "A") + "}\n";
}

TEST(ReplayEndToEnd, RefusesWhatItCannotReplay) {
  TempDir dir;
  const auto good = dir.write("good.jsonl", recording_line("2026-12-16T19:40:00.000000Z", "KTRA"));
  const auto bad_time =
      dir.write("bad-time.jsonl", recording_line("2026-13-45T99:99:99Z", "KTRA"));
  const std::string broker = " --amqp-url amqp://guest:guest@127.0.0.1:1/";
  const std::string speed_range =
      ": must be 0 (as fast as possible) or a number from 0.001 to 1000000";
  struct Case {
    const char* name;
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {"an empty path", "--replay ''", "alert-feed: --replay needs the path of a recording"},
      {"an empty path, to a broker", "--replay ''" + broker,
       "alert-feed: --replay needs the path of a recording"},
      {"a directory", "--replay '" + dir.path().string() + "'",
       "alert-feed: cannot replay " + dir.path().string() + ": it is a directory"},
      {"a directory, to a broker", "--replay '" + dir.path().string() + "'" + broker,
       "alert-feed: cannot replay " + dir.path().string() + ": it is a directory"},
      {"nothing but a bad time", "--replay '" + bad_time + "'",
       "alert-feed: nothing to replay: replay " + bad_time + ": 0 messages; skipped: 1 not a "
       "recording, 0 longer than 1048832 bytes, 0 Evaluated (not served by an alert server)"},
      {"no speed", "--replay '" + good + "' --speed nan", "alert-feed: --speed nan" + speed_range},
      {"a pace beyond any", "--replay '" + good + "' --speed 1e-300",
       "alert-feed: --speed 1e-300" + speed_range},
      {"an endless speed", "--replay '" + good + "' --speed inf",
       "alert-feed: --speed inf" + speed_range},
      {"backwards", "--replay '" + good + "' --speed -1", "alert-feed: --speed -1" + speed_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run_feed(c.args);
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.out;
    EXPECT_TRUE(contains(r.out, c.error + "\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "listening")) << r.out;
  }
}

TEST(ReplayEndToEnd, AnOverlongLineIsSkippedWithoutBeingHeld) {
  TempDir dir;
  const std::string first = recording_line("2026-12-16T19:40:00.000000Z", "KTRA");
  const std::string last = recording_line("2026-12-16T19:40:00.100000Z", "VOLT");
  const auto small = dir.write("small.jsonl", first + last);
  const auto large = dir.file("large.jsonl");
  {
    // 200 MB of one line between the two, and a line with an impossible time.
    std::ofstream out(large, std::ios::binary);
    out << first << R"({"received":"2026-12-16T19:40:00.050000Z","transport":"websocket",)"
        << R"("type":"Alert","data":{"s":")";
    const std::string chunk(1 << 20, 'a');
    for (int i = 0; i < 200; ++i) out << chunk;
    out << "\"}}\n" << recording_line("2026-13-45T99:99:99Z", "NXGN") << last;
    ASSERT_TRUE(out.good());
  }
  // What the replay says of the file, on its standard error before it serves.
  const auto summary = run_feed("--replay '" + large + "'", 3);
  EXPECT_TRUE(contains(summary.out, "alert-feed: replay " + large +
                                        ": 2 messages; skipped: 1 not a recording, 1 longer "
                                        "than 1048832 bytes, 0 Evaluated"))
      << summary.out;

  // Its memory at its peak, beside that of the same replay without the long line.
  long peak[2] = {0, 0};
  const std::string* files[2] = {&small, &large};
  for (int i = 0; i < 2; ++i) {
    FeedProcess feed({"--replay", *files[i], "--speed", "0"});
    ASSERT_GT(feed.port(), 0);
    peak[i] = peak_rss_kib(feed.pid()).value_or(-1);
  }
  ASSERT_GT(peak[0], 0);
  EXPECT_LE(peak[1], peak[0] + 16 * 1024) << "KiB at the peak: " << peak[1] << " against "
                                          << peak[0] << " without the long line";
}

}  // namespace
}  // namespace alert_monitor
