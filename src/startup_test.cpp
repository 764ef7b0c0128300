#include "alert_monitor_tui/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "alert_monitor_core/log.hpp"

namespace alert_monitor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the parser on a command line; the environment is whatever the test set.
std::variant<Args, int> parse(std::vector<const char*> argv, std::string* out = nullptr,
                              std::string* err = nullptr) {
  argv.insert(argv.begin(), "alert-monitor");
  std::ostringstream o, e;
  auto r = parse_args(static_cast<int>(argv.size()), argv.data(), o, e);
  if (out) *out = o.str();
  if (err) *err = e.str();
  return r;
}

class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : kNames) unsetenv(name);
  }
  ~EnvGuard() {
    for (const char* name : kNames) unsetenv(name);
  }

 private:
  static constexpr const char* kNames[] = {"HALVENOR_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL",
                                           "API_KEY", "PROTOCOL", "QUIC_URL"};
};

TEST(CommandLine, DefaultsAndOptions) {
  EnvGuard env;
  auto defaults = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(defaults));
  const Args& d = std::get<Args>(defaults);
  EXPECT_EQ(d.config, "alert-monitor.toml");
  EXPECT_EQ(d.protocol, "ws");
  EXPECT_EQ(d.quic_url, std::string{"quic://"} + AM_ALERT_SERVER_HOST + ":4433");
  EXPECT_FALSE(d.rabbitmq_url || d.websocket_url || d.api_key || d.tier || d.lines || d.standard);

  auto all = parse({"-c", "x.toml", "--rabbitmq-url", "amqp://h", "--websocket-url", "ws://h/a",
                    "--api-key", "K", "--protocol", "quic", "--quic-url", "quic://h:1", "-t", "b",
                    "-n", "+0", "--standard"});
  ASSERT_TRUE(std::holds_alternative<Args>(all));
  const Args& a = std::get<Args>(all);
  EXPECT_EQ(a.config, "x.toml");
  EXPECT_EQ(a.rabbitmq_url, "amqp://h");
  EXPECT_EQ(a.websocket_url, "ws://h/a");
  EXPECT_EQ(a.api_key, "K");
  EXPECT_EQ(a.protocol, "quic");
  EXPECT_EQ(a.quic_url, "quic://h:1");
  EXPECT_EQ(a.tier, "b");
  EXPECT_EQ(a.lines, 0u);
  EXPECT_TRUE(a.standard);
}

TEST(CommandLine, EnvironmentFallbacksLoseToOptions) {
  EnvGuard env;
  setenv("HALVENOR_CONFIG", "env.toml", 1);
  setenv("API_KEY", "EK", 1);
  setenv("PROTOCOL", "quic", 1);
  auto from_env = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(from_env));
  EXPECT_EQ(std::get<Args>(from_env).config, "env.toml");
  EXPECT_EQ(std::get<Args>(from_env).api_key, "EK");
  EXPECT_EQ(std::get<Args>(from_env).protocol, "quic");
  auto option_wins = parse({"--config", "opt.toml"});
  EXPECT_EQ(std::get<Args>(option_wins).config, "opt.toml");
}

TEST(CommandLine, InvalidCommandLinesExitTwo) {
  EnvGuard env;
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"}, {"-n", "abc"}, {"-n", "-1"}, {"-n", "18446744073709551616"}, {"-n", "1x"},
      {"--lines"}, {"positional"}};
  for (const auto& argv : cases) {
    SCOPED_TRACE(argv.front());
    std::string err;
    auto r = parse(argv, nullptr, &err);
    ASSERT_TRUE(std::holds_alternative<int>(r));
    EXPECT_EQ(std::get<int>(r), 2);
    EXPECT_FALSE(err.empty());
  }
}

TEST(CommandLine, HelpAndVersionExitZero) {
  EnvGuard env;
  const std::string short_about = "Alert Monitor - Real-time terminal display of trading alerts";
  const std::string long_about =
      short_about +
      "\n\nDisplays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a "
      "scrolling terminal view. Connects to RabbitMQ to consume enriched alerts.";
  const char* const options[] = {
      "Path to configuration file",
      "HALVENOR_CONFIG",
      "RabbitMQ URL (overrides config file)",
      "WebSocket URL (overrides RabbitMQ connection) e.g., wss://",
      "API key for authentication",
      "Transport protocol: ws (default) or quic",
      "QUIC URL (used when --protocol quic)",
      "Minimum quality tier to display (A, B, or C)",
      "Number of alert lines to display",
      "Use standard display mode (2 lines per alert with company info)",
      "QUIC_URL",
      "-h",
      "--help",
      "-V,--version",
  };
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    bool long_help;
  };
  const Case cases[] = {
      {"-h is the short help", {"-h"}, false},
      {"--help is the long help", {"--help"}, true},
      {"-h among other options", {"-c", "x.toml", "-h"}, false},
      {"--help wins over -h", {"-h", "--help"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    auto help = parse(c.argv, &out, &err);
    ASSERT_TRUE(std::holds_alternative<int>(help));
    EXPECT_EQ(std::get<int>(help), 0);
    EXPECT_EQ(err, "");
    if (c.long_help) {
      EXPECT_THAT(out, HasSubstr(long_about + "\n"));
    } else {
      EXPECT_THAT(out, HasSubstr(short_about + "\n"));
      EXPECT_THAT(out, Not(HasSubstr("Displays HOD breaks")));
    }
    for (const char* text : options) EXPECT_THAT(out, HasSubstr(text));
  }
  std::string out;
  auto version = parse({"-V"}, &out);
  EXPECT_EQ(std::get<int>(version), 0);
  EXPECT_THAT(out, HasSubstr("0.5.44 ("));
}

TEST(Settings, OverridesReplaceConfigurationValues) {
  Config config;
  config.display.display_mode = DisplayMode::Compact;
  Args args;
  args.rabbitmq_url = "amqp://o";
  args.tier = "A";
  args.lines = 0;
  args.standard = true;
  apply_overrides(config, args);
  EXPECT_EQ(config.rabbitmq.url, "amqp://o");
  EXPECT_EQ(config.min_quality_tier(), halvenor::QualityTier::A);
  EXPECT_EQ(config.display.display_lines, 0u);
  EXPECT_EQ(config.display.display_mode, DisplayMode::Standard);

  Config untouched;
  untouched.display.display_mode = DisplayMode::Compact;
  apply_overrides(untouched, Args{});
  EXPECT_EQ(untouched.display.display_mode, DisplayMode::Compact);
}

TEST(Settings, InteractiveOptionTurnsTheViewOn) {
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    bool in_file;
    bool interactive;
  };
  const Case cases[] = {
      {"neither", {}, false, false},
      {"short option", {"-i"}, false, true},
      {"long option", {"--interactive"}, false, true},
      {"file only", {}, true, true},
      {"file and option", {"-i"}, true, true},
  };
  EnvGuard env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse(c.argv);
    ASSERT_TRUE(std::holds_alternative<Args>(parsed));
    Config config;
    config.display.interactive = c.in_file;
    apply_overrides(config, std::get<Args>(parsed));
    EXPECT_EQ(config.display.interactive, c.interactive);
  }
}

TEST(Settings, TransportChoiceAndFinalUrl) {
  struct Case {
    const char* name;
    std::optional<std::string> arg_ws, file_ws, arg_key, file_key, file_protocol;
    std::string arg_protocol;
    Transport transport;
    std::optional<std::string> final_url;
  };
  const Case cases[] = {
      {"nothing: broker", {}, {}, {}, {}, {}, "ws", Transport::Amqp, {}},
      {"quic option", {}, {}, {}, {}, {}, "quic", Transport::Quic, {}},
      {"upper-case QUIC is not quic", "ws://h/a", {}, {}, {}, {}, "QUIC", Transport::WebSocket, "ws://h/a"},
      {"file protocol beats option", "ws://h/a", {}, {}, {}, "ws", "quic", Transport::WebSocket, "ws://h/a"},
      {"file ws url", {}, "ws://f/a", {}, {}, {}, "ws", Transport::WebSocket, "ws://f/a"},
      {"option ws url beats file", "ws://o/a", "ws://f/a", {}, {}, {}, "ws", Transport::WebSocket, "ws://o/a"},
      {"key appended", "wss://h/api/ws/alerts", {}, "K", {}, {}, "ws", Transport::WebSocket,
       "wss://h/api/ws/alerts?api_key=K"},
      {"key after a query", "wss://h/api/ws/alerts?x=1", {}, {}, "K", {}, "ws", Transport::WebSocket,
       "wss://h/api/ws/alerts?x=1&api_key=K"},
      {"empty key not appended", "ws://h/a", {}, "", {}, {}, "ws", Transport::WebSocket, "ws://h/a"},
      {"key that would split the query encoded", "ws://h/a", {}, "a b&c", {}, {}, "ws",
       Transport::WebSocket, "ws://h/a?api_key=a%20b%26c"},
      {"other key as given", "ws://h/a", {}, "K+/=%41", {}, {}, "ws", Transport::WebSocket,
       "ws://h/a?api_key=K+/=%41"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.websocket_url = c.arg_ws;
    args.api_key = c.arg_key;
    args.protocol = c.arg_protocol;
    Config config;
    config.connection.websocket_url = c.file_ws;
    config.connection.api_key = c.file_key;
    config.connection.protocol = c.file_protocol;
    const Settings s = resolve_settings(args, config);
    EXPECT_EQ(s.transport, c.transport);
    EXPECT_EQ(s.final_websocket_url, c.final_url);
  }
}

TEST(Settings, FileQuicUrlBeatsOption) {
  Args args;
  args.quic_url = "quic://opt:1";
  Config config;
  EXPECT_EQ(resolve_settings(args, config).quic_url, "quic://opt:1");
  config.connection.quic_url = "quic://file:2";
  EXPECT_EQ(resolve_settings(args, config).quic_url, "quic://file:2");
}

TEST(Banner, ConnectionLines) {
  struct Case {
    const char* name;
    std::optional<std::string> ws, key;
    std::string protocol, broker;
    const char* line;
    const char* quic_url = "quic://q:4433";
  };
  const Case cases[] = {
      {"websocket with key and query", "wss://h/api/ws/alerts?x=1", "K", "ws", "",
       "Connection: WebSocket (wss://h/api/ws/alerts (with auth))\n"},
      {"websocket empty key", "wss://h/a", "", "ws", "", "Connection: WebSocket (wss://h/a (with auth))\n"},
      {"websocket no key, query cut", "ws://h/a?x=1", {}, "ws", "",
       "Connection: WebSocket (ws://h/a)\n"},
      {"websocket key in the url itself", "ws://h/api/ws/alerts?api_key=s3c", {}, "ws", "",
       "Connection: WebSocket (ws://h/api/ws/alerts)\n"},
      {"websocket no query", "wss://h:8443/api/ws/alerts", {}, "ws", "",
       "Connection: WebSocket (wss://h:8443/api/ws/alerts)\n"},
      {"websocket password masked", "wss://u:s3c@h/a?x=1", {}, "ws", "",
       "Connection: WebSocket (wss://u:***@h/a)\n"},
      {"websocket with key and password", "wss://u:s3c@h/a", "K", "ws", "",
       "Connection: WebSocket (wss://u:***@h/a (with auth))\n"},
      {"quic with key", {}, "K", "quic", "", "Connection: QUIC (quic://q:4433) (with auth)\n"},
      {"quic empty key", {}, "", "quic", "", "Connection: QUIC (quic://q:4433) (with auth)\n"},
      {"quic no key", {}, {}, "quic", "", "Connection: QUIC (quic://q:4433)\n"},
      {"quic query cut", {}, {}, "quic", "", "Connection: QUIC (quic://q:4433)\n",
       "quic://q:4433?token=s3c"},
      {"broker password masked", {}, {}, "ws", "amqp://user:s3cret@host:5672/%2f",
       "Connection: RabbitMQ (amqp://user:***@host:5672/%2f)\n"},
      {"broker without password", {}, {}, "ws", "amqp://host:5672", "Connection: RabbitMQ (amqp://host:5672)\n"},
      {"broker password with every delimiter", {}, {}, "ws",
       "amqp://user:s3c/r?t#x@y:z@host:5672/%2f",
       "Connection: RabbitMQ (amqp://user:***@host:5672/%2f)\n"},
      {"broker password percent-encoded", {}, {}, "ws", "amqps://user:s3c%2Fr%40t@host",
       "Connection: RabbitMQ (amqps://user:***@host)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.config = "my.toml";
    args.websocket_url = c.ws;
    args.api_key = c.key;
    args.protocol = c.protocol;
    args.quic_url = c.quic_url;
    Config config;
    config.rabbitmq.url = c.broker;
    const std::string text = banner(args, resolve_settings(args, config), config);
    EXPECT_EQ(text, std::string{"Starting Alert Monitor\nConfig: my.toml\n"} + c.line + "\n");
    if (c.key && !c.key->empty()) {
      EXPECT_THAT(text, Not(HasSubstr("api_key")));
    }
    EXPECT_THAT(text, Not(HasSubstr("s3c")));
  }
}

TEST(Logging, AppendsLinesWithoutTargetAndHonoursColour) {
  const auto dir = std::filesystem::temp_directory_path() / "am_log_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "a.log";
  std::ofstream(path) << "existing line\n";

  ASSERT_TRUE(install_logging(path, /*color=*/false));
  log::get("alert_monitor_tui")->info("hello {}", 1);
  log::get("alert_monitor_core::consumer")->debug("not written");
  log::get("alert_monitor_core::consumer")->warn("careful");
  ASSERT_TRUE(install_logging(path, /*color=*/true));
  log::get("alert_monitor_tui")->error("bad");

  std::ifstream in(path);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  EXPECT_THAT(text, ::testing::StartsWith("existing line\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex(R"(
[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z  INFO hello 1
)"));
  EXPECT_THAT(text, HasSubstr("  WARN careful\n"));
  EXPECT_THAT(text, HasSubstr("\x1b[31mERROR\x1b[0m bad\n"));
  EXPECT_THAT(text, Not(HasSubstr("not written")));
  EXPECT_THAT(text, Not(HasSubstr("alert_monitor_")));

  EXPECT_FALSE(install_logging(dir, /*color=*/false));  // a directory in the file's place
  log::get("alert_monitor_tui")->error("dropped");
  std::filesystem::remove_all(dir);
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST(Logging, NewFileIsPrivateAndAppendedAcrossRuns) {
  const auto dir = std::filesystem::temp_directory_path() / "am_log_private_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "a.log";

  ASSERT_TRUE(install_logging(path, /*color=*/false));
  log::get("alert_monitor_tui")->info("first run");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A later run keeps appending, and a mode the user chose is left as it is.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(install_logging(path, /*color=*/false));
  log::get("alert_monitor_tui")->info("second run");
  const std::string text = file_text(path);
  EXPECT_THAT(text, HasSubstr("INFO first run\n"));
  EXPECT_THAT(text, HasSubstr("INFO second run\n"));
  EXPECT_LT(text.find("first run"), text.find("second run"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  log::set_level(spdlog::level::off);
  std::filesystem::remove_all(dir);
}

// Something planted in the log file's place is never written through: logging goes off.
TEST(Logging, RefusesWhatIsNotOurOwnPlainFile) {
  const auto dir = std::filesystem::temp_directory_path() / "am_log_planted_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto victim = dir / "victim";
  const std::string victim_text = "export PATH=/usr/bin\n";
  const auto reset_victim = [&] { std::ofstream(victim, std::ios::binary) << victim_text; };

  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path&)> plant;  // false: cannot be set up here
  };
  const std::vector<Case> cases = {
      {"symbolic link to a file of the user's",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_symlink(victim, p);
         return true;
       }},
      {"dangling symbolic link",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_symlink(dir / "nowhere", p);
         return true;
       }},
      {"second name of a file of the user's",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_hard_link(victim, p);
         return true;
       }},
      {"directory",
       [&](const std::filesystem::path& p) { return std::filesystem::create_directory(p); }},
      {"FIFO without a reader",  // never waited on
       [&](const std::filesystem::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"file owned by another user",
       [&](const std::filesystem::path& p) {
         if (::geteuid() != 0) return false;  // only root can give a file away
         std::ofstream(p) << "someone else's\n";
         return ::chown(p.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_victim();
    const auto path = dir / "alert-monitor.log";
    std::filesystem::remove_all(path);
    if (!c.plant(path)) continue;
    const auto installed = install_logging(path, /*color=*/false);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(), "cannot open " + path.string());
    log::get("alert_monitor_tui")->error("must not be written");
    EXPECT_EQ(file_text(victim), victim_text);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_THAT(file_text(path), Not(HasSubstr("must not be written")));
    }
    std::filesystem::remove_all(path);
  }
  std::filesystem::remove_all(dir);
}

// The log's place is fixed unless ALERT_MONITOR_LOG_FILE names another file.
TEST(Logging, TheLogFileIsTheFixedPathUnlessTheEnvironmentNamesAnother) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: not set
    std::filesystem::path expected;
  };
  const Case cases[] = {
      {"not set", nullptr, "/tmp/alert-monitor.log"},
      {"empty", "", "/tmp/alert-monitor.log"},
      {"a path", "/run/user/1000/monitor.log", "/run/user/1000/monitor.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.value == nullptr) {
      unsetenv("ALERT_MONITOR_LOG_FILE");
    } else {
      setenv("ALERT_MONITOR_LOG_FILE", c.value, 1);
    }
    EXPECT_EQ(log_file_from_env(), c.expected);
  }
  unsetenv("ALERT_MONITOR_LOG_FILE");
}

}  // namespace
}  // namespace alert_monitor
