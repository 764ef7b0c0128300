#include "alert_monitor_core/config.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace alert_monitor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Config, SmallestFileTakesEveryDefault) {
  auto c = Config::from_toml("[agent]\n[display]\n", "t.toml");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->agent.id, "alert-monitor-1");
  EXPECT_EQ(c->agent.log_level, "info");
  EXPECT_FALSE(c->connection.websocket_url || c->connection.quic_url || c->connection.protocol ||
               c->connection.api_key);
  EXPECT_EQ(c->rabbitmq.url, "");
  EXPECT_EQ(c->rabbitmq.alerts_exchange, "halvenor.alerts.evaluated");
  EXPECT_EQ(c->rabbitmq.prefetch_count, 10);
  EXPECT_EQ(c->display.max_alerts, 1000u);
  EXPECT_EQ(c->display.min_tier, "C");
  EXPECT_TRUE(c->display.audio_alerts);
  EXPECT_EQ(c->display.update_interval_ms, 500u);
  EXPECT_EQ(c->display.display_lines, 3u);
  EXPECT_EQ(c->display.display_mode, DisplayMode::Standard);
  EXPECT_FALSE(c->display.always_on_top);

  auto with_empty_rabbitmq = Config::from_toml("[agent]\n[rabbitmq]\n[display]\n", "t.toml");
  ASSERT_TRUE(with_empty_rabbitmq);
  EXPECT_EQ(with_empty_rabbitmq->rabbitmq.alerts_exchange, c->rabbitmq.alerts_exchange);
  EXPECT_EQ(with_empty_rabbitmq->rabbitmq.prefetch_count, c->rabbitmq.prefetch_count);
}

TEST(Config, EveryKeyIsRead) {
  auto c = Config::from_toml(R"(
[agent]
id = "m2"
log_level = "debug"
unknown_key = 1
[connection]
websocket_url = "wss://h/api/ws/alerts"
quic_url = "quic://h:4433"
protocol = "quic"
api_key = "K"
[rabbitmq]
url = "amqp://u:p@h:5672/%2f"
alerts_exchange = "halvenor.alerts"
prefetch_count = 65535
[display]
max_alerts = 5
min_tier = "b"
audio_alerts = false
update_interval_ms = 0
display_lines = 7
display_mode = "compact"
always_on_top = true
extra = "ignored"
[unknown_table]
x = [1, 2]
)", "t.toml");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->agent.id, "m2");
  EXPECT_EQ(c->connection.websocket_url, "wss://h/api/ws/alerts");
  EXPECT_EQ(c->connection.quic_url, "quic://h:4433");
  EXPECT_EQ(c->connection.protocol, "quic");
  EXPECT_EQ(c->connection.api_key, "K");
  EXPECT_EQ(c->rabbitmq.url, "amqp://u:p@h:5672/%2f");
  EXPECT_EQ(c->rabbitmq.prefetch_count, 65535);
  EXPECT_EQ(c->display.max_alerts, 5u);
  EXPECT_FALSE(c->display.audio_alerts);
  EXPECT_EQ(c->display.update_interval_ms, 0u);
  EXPECT_EQ(c->display.display_lines, 7u);
  EXPECT_EQ(c->display.display_mode, DisplayMode::Compact);
  EXPECT_TRUE(c->display.always_on_top);
  EXPECT_EQ(c->min_quality_tier(), halvenor::QualityTier::B);
}

TEST(Config, RejectedFiles) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"no display table", "[agent]\n", "missing field `display`"},
      {"no agent table", "[display]\n", "missing field `agent`"},
      {"capitalised mode", "[agent]\n[display]\ndisplay_mode = \"Standard\"\n",
       "unknown variant `Standard`, expected `compact` or `standard` at line 3"},
      {"prefetch too large", "[agent]\n[display]\n[rabbitmq]\nprefetch_count = 70000\n",
       "invalid value: integer `70000`, expected u16 at line 4"},
      {"negative prefetch", "[agent]\n[display]\n[rabbitmq]\nprefetch_count = -1\n",
       "invalid value: integer `-1`, expected u16"},
      {"negative lines", "[agent]\n[display]\ndisplay_lines = -3\n", "expected usize"},
      {"string for bool", "[agent]\n[display]\naudio_alerts = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean at line 3"},
      {"integer for text", "[agent]\nid = 5\n[display]\n", "invalid type: integer `5`, expected a string"},
      {"table of wrong type", "agent = 5\n[display]\n", "expected struct AgentConfig"},
      {"duplicate key", "[agent]\nid = \"a\"\nid = \"b\"\n[display]\n", "cannot redefine existing"},
      {"syntax error", "[agent]\n= = 5\n[display]\n", "at line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Config::from_toml(c.text, "t.toml");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.message));
  }
}

TEST(Config, ErrorsNameASecretKeyButNeverShowItsValue) {
  struct Case {
    const char* name;
    const char* text;     // "1234" and "s3cr" stand for the secret
    const char* message;  // the whole message
  };
  const Case cases[] = {
      {"integer api key", "[agent]\n[display]\n[connection]\napi_key = 12345678\n",
       "invalid type: integer, expected a string for `connection.api_key` (the value is not "
       "shown) at line 4, column 11"},
      {"float websocket url", "[agent]\n[display]\n[connection]\nwebsocket_url = 1234.5\n",
       "invalid type: floating point, expected a string for `connection.websocket_url` (the value "
       "is not shown) at line 4, column 17"},
      {"array quic url", "[agent]\n[display]\n[connection]\nquic_url = [\"s3cr\"]\n",
       "invalid type: sequence, expected a string for `connection.quic_url` (the value is not "
       "shown) at line 4, column 12"},
      {"integer broker url", "[agent]\n[display]\n[rabbitmq]\nurl = 12345678\n",
       "invalid type: integer, expected a string for `rabbitmq.url` (the value is not shown) at "
       "line 4, column 7"},
      {"broker table as a text", "rabbitmq = \"amqp://u:1234@h\"\n[agent]\n[display]\n",
       "invalid type: string, expected struct RabbitMQConfig for `rabbitmq` (the value is not "
       "shown) at line 1, column 12"},
      {"bad digit", "[agent]\n[display]\n[connection]\napi_key = 1234s3cr\n",
       "Error while parsing decimal integer: expected digit (the value of `api_key` is not "
       "shown) at line 4, column 15"},
      {"number too large", "[agent]\n[display]\n[connection]\napi_key = 123499999999999999999\n",
       "Error while parsing decimal integer (the value of `api_key` is not shown) at line 4, "
       "column 32"},
      {"unknown escape", "[agent]\n[display]\n[connection]\napi_key = \"1234\\s3cr\"\n",
       "Error while parsing string (the value of `api_key` is not shown) at line 4, column 17"},
      {"text after the string", "[agent]\n[display]\n[rabbitmq]\nurl = \"amqp://u:1234@h\" s3cr\n",
       "Error while parsing key-value pair: expected a comment or whitespace (the value of `url` "
       "is not shown) at line 4, column 25"},
      {"later line of an array",
       "[agent]\n[display]\n[connection]\napi_key = [\n  \"1234\" \"s3cr\"]\n",
       "Error while parsing array (the value of `api_key` is not shown) at line 5, column 10"},
      {"dotted key before the tables", "connection.api_key = 1234s3cr\n[agent]\n[display]\n",
       "Error while parsing decimal integer: expected digit (the value of `api_key` is not "
       "shown) at line 1, column 26"},
      {"quoted key", "[agent]\n[display]\n[connection]\n\"websocket_url\" = 1234s3cr\n",
       "Error while parsing decimal integer: expected digit (the value of `websocket_url` is not "
       "shown) at line 4, column 23"},
      {"key given twice",
       "[agent]\n[display]\n[connection]\napi_key = \"1234\"\napi_key = \"s3cr\"\n",
       "Error while parsing key-value pair: cannot redefine existing string 'api_key' (the value "
       "of `api_key` is not shown) at line 5, column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Config::from_toml(c.text, "t.toml");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_THAT(r.error(), Not(HasSubstr("1234")));
    EXPECT_THAT(r.error(), Not(HasSubstr("s3cr")));
  }

  // Other keys' values are quoted as before.
  auto other = Config::from_toml("[agent]\n[display]\ndisplay_lines = 12x\n", "t.toml");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "Error while parsing decimal integer: expected digit, saw 'x' at line 3, column 19");
  auto after_table = Config::from_toml(
      "[connection]\napi_key = \"k\"\n[agent]\nid = 12x\n[display]\n", "t.toml");
  ASSERT_FALSE(after_table);
  EXPECT_THAT(after_table.error(), HasSubstr("saw 'x'"));
}

TEST(Config, InteractiveView) {
  struct Case {
    const char* name;
    const char* display;  // the [display] table's lines
    bool interactive;
  };
  const Case cases[] = {
      {"absent", "", false},
      {"on", "interactive = true\n", true},
      {"off", "interactive = false\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Config::from_toml(std::string("[agent]\n[display]\n") + c.display, "t.toml");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->display.interactive, c.interactive);
  }
  auto wrong = Config::from_toml("[agent]\n[display]\ninteractive = \"yes\"\n", "t.toml");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error(),
              HasSubstr("invalid type: string \"yes\", expected a boolean at line 3"));
}

TEST(Config, StaleAfterSecs) {
  auto off = Config::from_toml("[agent]\n[display]\n", "t.toml");
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->display.stale_after_secs, 0u);
  auto on = Config::from_toml("[agent]\n[display]\nstale_after_secs = 30\n", "t.toml");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->display.stale_after_secs, 30u);

  struct Case {
    const char* name;
    const char* value;
    const char* message;
  };
  const Case rejected[] = {
      {"negative", "-1", "invalid value: integer `-1`, expected u64 at line 3"},
      {"string", "\"30\"", "invalid type: string \"30\", expected u64 at line 3"},
      {"float", "1.5", "invalid type: floating point `1.5`, expected u64 at line 3"},
      {"boolean", "true", "invalid type: boolean `true`, expected u64 at line 3"},
  };
  for (const auto& c : rejected) {
    SCOPED_TRACE(c.name);
    auto r = Config::from_toml(std::string("[agent]\n[display]\nstale_after_secs = ") + c.value +
                                   "\n",
                               "t.toml");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.message));
  }
}

TEST(Config, MinimumTier) {
  struct Case {
    const char* text;
    halvenor::QualityTier tier;
  };
  const Case cases[] = {{"A", halvenor::QualityTier::A}, {"a", halvenor::QualityTier::A},
                        {"b", halvenor::QualityTier::B}, {"B", halvenor::QualityTier::B},
                        {"C", halvenor::QualityTier::C}, {"D", halvenor::QualityTier::C},
                        {"", halvenor::QualityTier::C},  {"AA", halvenor::QualityTier::C},
                        {" A", halvenor::QualityTier::C}, {"A ", halvenor::QualityTier::C},
                        {"\xC3\xA1", halvenor::QualityTier::C}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    config.display.min_tier = c.text;
    EXPECT_EQ(config.min_quality_tier(), c.tier);
  }
}

TEST(Config, FromFileErrorsCarryThePathAndCause) {
  const auto dir = std::filesystem::temp_directory_path() / "am_config_test";
  std::filesystem::create_directories(dir);

  auto missing = Config::from_file(dir / "missing.toml");
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().chain().size(), 2u);
  EXPECT_EQ(missing.error().message(), "Failed to read config: " + (dir / "missing.toml").string());
  EXPECT_EQ(missing.error().chain()[1], "No such file or directory (os error 2)");

  const auto bad = dir / "bad.toml";
  std::ofstream(bad) << "[agent]\n";
  auto parsed = Config::from_file(bad);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "Failed to parse config: " + bad.string());
  EXPECT_EQ(parsed.error().chain()[1], "missing field `display`");

  const auto latin1 = dir / "latin1.toml";
  std::ofstream(latin1) << "[agent]\nid = \"\xE9\"\n[display]\n";
  auto not_utf8 = Config::from_file(latin1);
  ASSERT_FALSE(not_utf8);
  EXPECT_THAT(not_utf8.error().message(), HasSubstr("Failed to read config"));

  const auto good = dir / "good.toml";
  std::ofstream(good) << "[agent]\n[display]\ndisplay_lines = 4\n";
  auto ok = Config::from_file(good);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->display.display_lines, 4u);
  std::filesystem::remove_all(dir);
}

TEST(Config, NotifyTable) {
  auto off = Config::from_toml("[agent]\n[display]\n", "t.toml");
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(off->notify.enabled());
  EXPECT_EQ(off->notify.min_quality_tier(), halvenor::QualityTier::A);
  EXPECT_EQ(off->notify.max_per_minute, 12u);

  auto without_command = Config::from_toml("[agent]\n[display]\n[notify]\nmin_tier = \"c\"\n", "t.toml");
  ASSERT_TRUE(without_command) << without_command.error();
  EXPECT_FALSE(without_command->notify.enabled());

  auto on = Config::from_toml(R"(
[agent]
[display]
min_tier = "C"
[notify]
command = ["notify-send", "{tier} {symbol}", "", "{alert_type} {price} {move}"]
min_tier = "b"
max_per_minute = 3
unknown = true
)", "t.toml");
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->notify.enabled());
  EXPECT_EQ(on->notify.command, (std::vector<std::string>{"notify-send", "{tier} {symbol}", "",
                                                           "{alert_type} {price} {move}"}));
  EXPECT_EQ(on->notify.min_quality_tier(), halvenor::QualityTier::B);
  EXPECT_EQ(on->min_quality_tier(), halvenor::QualityTier::C);
  EXPECT_EQ(on->notify.max_per_minute, 3u);
}

TEST(Config, RejectedNotifyTables) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"empty command", "command = []\n",
       "invalid length 0, expected a sequence of strings (the program and its arguments) at "
       "line 4"},
      {"command as one string", "command = \"notify-send hi\"\n",
       "invalid type: string \"notify-send hi\", expected a sequence of strings"},
      {"number in the command", "command = [\"notify-send\", 5]\n",
       "invalid type: integer `5`, expected a string at line 4"},
      {"empty program name", "command = [\"\", \"x\"]\n",
       "invalid value: string \"\", expected a program name at line 4"},
      {"placeholder as the program", "command = [\"{symbol}\", \"x\"]\n",
       "invalid value: string \"{symbol}\", expected a program name without placeholders (they "
       "belong in the arguments) at line 4, column 12"},
      {"placeholder inside the program name",
       "command = [\"/usr/local/bin/{alert_type}-notify\"]\n",
       "invalid value: string \"/usr/local/bin/{alert_type}-notify\", expected a program name "
       "without placeholders"},
      {"placeholder of every kind", "command = [\"n{time}\"]\n", "without placeholders"},
      {"zero a minute", "command = [\"true\"]\nmax_per_minute = 0\n",
       "invalid value: integer `0`, expected at least 1 a minute at line 5"},
      {"negative a minute", "max_per_minute = -2\n", "invalid value: integer `-2`, expected u32"},
      {"tier as a number", "min_tier = 1\n", "invalid type: integer `1`, expected a string"},
      {"not a table", nullptr, "expected struct NotifyConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text != nullptr
                                 ? std::string("[agent]\n[display]\n[notify]\n") + c.text
                                 : std::string("notify = 1\n[agent]\n[display]\n");
    auto r = Config::from_toml(text, "t.toml");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace alert_monitor

namespace alert_monitor {
namespace {

TEST(Config, RecordPath) {
  auto none = Config::from_toml("[agent]\n[display]\n", "t.toml");
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->record.path);
  auto set = Config::from_toml("[agent]\n[display]\n[record]\npath = \"/tmp/r-%Y-%m-%d.jsonl\"\n",
                               "t.toml");
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->record.path, "/tmp/r-%Y-%m-%d.jsonl");
  auto wrong = Config::from_toml("[agent]\n[display]\n[record]\npath = 3\n", "t.toml");
  EXPECT_FALSE(wrong);
}

}  // namespace
}  // namespace alert_monitor
