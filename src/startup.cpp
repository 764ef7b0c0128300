#include "alert_monitor_tui/startup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <cstdlib>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_core/safe_open.hpp"
#include "alert_monitor_core/ws_consumer.hpp"
#include "alert_monitor_tui/version.hpp"
#include "halvenor_common/url.hpp"

namespace alert_monitor {

namespace {

constexpr const char* kAbout = "Alert Monitor - Real-time terminal display of trading alerts";
constexpr const char* kLongAbout =
    "Alert Monitor - Real-time terminal display of trading alerts\n\n"
    "Displays HOD breaks, LOD breaks, volume acceleration, and reversal alerts in a scrolling "
    "terminal view. Connects to RabbitMQ to consume enriched alerts.";

// A non-negative decimal integer that fits a machine word ("+3" allowed, "-1" and "1x" not).
std::optional<std::size_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  Args args;
  CLI::App app{kLongAbout, "alert-monitor"};
  // -h shows the short description and --help the long one; both list every option.
  app.set_help_flag("-h", "Print a short help message and exit");
  app.set_help_all_flag("--help", "Print the full help message and exit");
  app.set_version_flag("-V,--version", std::string{"alert-monitor "} + kVersionText);

  std::optional<std::string> lines_text;
  app.add_option("-c,--config", args.config, "Path to configuration file")
      ->type_name("CONFIG")->envname("HALVENOR_CONFIG")->capture_default_str();
  app.add_option("--rabbitmq-url", args.rabbitmq_url, "RabbitMQ URL (overrides config file)")
      ->type_name("RABBITMQ_URL")->envname("RABBITMQ_URL");
  app.add_option("--websocket-url", args.websocket_url,
                 "WebSocket URL (overrides RabbitMQ connection) e.g., wss://" AM_ALERT_SERVER_HOST
                 "/api/ws/alerts")
      ->type_name("WEBSOCKET_URL")->envname("WEBSOCKET_URL");
  app.add_option("--api-key", args.api_key, "API key for authentication")
      ->type_name("API_KEY")->envname("API_KEY");
  app.add_option("--protocol", args.protocol, "Transport protocol: ws (default) or quic")
      ->type_name("PROTOCOL")->envname("PROTOCOL")->capture_default_str();
  app.add_option("--quic-url", args.quic_url, "QUIC URL (used when --protocol quic)")
      ->type_name("QUIC_URL")->envname("QUIC_URL")->capture_default_str();
  app.add_option("-t,--tier", args.tier, "Minimum quality tier to display (A, B, or C)")
      ->type_name("TIER");
  app.add_option("-n,--lines", lines_text, "Number of alert lines to display")
      ->type_name("LINES")
      ->check(CLI::Validator(
          [](std::string& v) -> std::string {
            return parse_count(v) ? std::string{} : "invalid digit found in string: " + v;
          },
          "", "count"));
  app.add_flag("--standard", args.standard,
               "Use standard display mode (2 lines per alert with company info)");
  app.add_flag("-i,--interactive", args.interactive,
               "Interactive view: keys pause, scroll, filter and reorder the table (? lists them)");
  app.add_option("--record", args.record,
                 "Append every received message to this file as JSON lines (overrides config "
                 "file; strftime patterns such as %Y-%m-%d give one file per day)")
      ->type_name("PATH");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    app.description(kAbout);
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    app.exit(e, out, err);
    return 2;
  }
  if (lines_text) args.lines = parse_count(*lines_text);
  return args;
}

void apply_overrides(Config& config, const Args& args) {
  if (args.rabbitmq_url) config.rabbitmq.url = *args.rabbitmq_url;
  if (args.tier) config.display.min_tier = *args.tier;
  if (args.lines) config.display.display_lines = *args.lines;
  if (args.standard) config.display.display_mode = DisplayMode::Standard;
  if (args.interactive) config.display.interactive = true;
  if (args.record) config.record.path = *args.record;
}

std::optional<std::string> build_final_websocket_url(const std::optional<std::string>& url,
                                                     const std::optional<std::string>& api_key) {
  if (!url) return std::nullopt;
  if (api_key && !api_key->empty()) {
    const char* sep = url->find('?') != std::string::npos ? "&api_key=" : "?api_key=";
    return *url + sep + api_key_query_value(*api_key);
  }
  return *url;
}

Settings resolve_settings(const Args& args, const Config& config) {
  Settings s;
  s.websocket_url = args.websocket_url ? args.websocket_url : config.connection.websocket_url;
  s.api_key = args.api_key ? args.api_key : config.connection.api_key;
  s.protocol = config.connection.protocol.value_or(args.protocol);
  s.quic_url = config.connection.quic_url.value_or(args.quic_url);
  s.final_websocket_url = build_final_websocket_url(s.websocket_url, s.api_key);
  if (s.protocol == "quic") {
    s.transport = Transport::Quic;
  } else if (s.final_websocket_url) {
    s.transport = Transport::WebSocket;
  } else {
    s.transport = Transport::Amqp;
  }
  return s;
}

namespace {

// A URL as the banner shows it: without its query, which may carry a key, and with a password
// in it hidden.
std::string shown_url(std::string_view url) {
  return halvenor::mask_url_password(url.substr(0, url.find('?')));
}

}  // namespace

std::string banner(const Args& args, const Settings& s, const Config& config) {
  std::string out = "Starting Alert Monitor\n";
  out += fmt::format("Config: {}\n", args.config);
  switch (s.transport) {
    case Transport::Quic:
      out += fmt::format("Connection: QUIC ({}){}\n", shown_url(s.quic_url),
                         s.api_key ? " (with auth)" : "");
      break;
    case Transport::WebSocket: {
      const std::string& url = *s.final_websocket_url;
      if (s.api_key) {
        out += fmt::format("Connection: WebSocket ({} (with auth))\n", shown_url(url));
      } else {
        out += fmt::format("Connection: WebSocket ({})\n", shown_url(url));
      }
      break;
    }
    case Transport::Amqp:
      out += fmt::format("Connection: RabbitMQ ({})\n", halvenor::mask_url_password(config.rabbitmq.url));
      break;
  }
  out += "\n";
  return out;
}

namespace {

// Upper-case level names, coloured as a terminal would show them.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  explicit LevelFlag(bool color) : color_(color) {}
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    std::string_view colour;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; colour = "\x1b[35m"; break;
      case spdlog::level::debug: name = "DEBUG"; colour = "\x1b[34m"; break;
      case spdlog::level::info: name = " INFO"; colour = "\x1b[32m"; break;
      case spdlog::level::warn: name = " WARN"; colour = "\x1b[33m"; break;
      case spdlog::level::err: name = "ERROR"; colour = "\x1b[31m"; break;
      default: name = "ERROR"; colour = "\x1b[31m"; break;
    }
    if (color_) dest.append(colour.data(), colour.data() + colour.size());
    dest.append(name.data(), name.data() + name.size());
    if (color_) {
      constexpr std::string_view reset = "\x1b[0m";
      dest.append(reset.data(), reset.data() + reset.size());
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>(color_);
  }

 private:
  bool color_;
};

}  // namespace

namespace {

// Writes each formatted line with one write(2) on a descriptor opened for appending.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(int fd) : fd_(fd) {}
  ~AppendFileSink() override { ::close(fd_); }
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses the line, never the program
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

}  // namespace

Result<void> install_logging(const std::filesystem::path& path, bool color) {
  // The log lives in a directory every user can write to: opened like every file the monitor
  // writes, and refused the same way.
  auto fd = open_for_append(path);
  if (!fd) {
    log::set_level(spdlog::level::off);
    return tl::unexpected(std::move(fd.error()));
  }
  auto sink = std::make_shared<AppendFileSink>(*fd);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<LevelFlag>('*', color).set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %v");
  sink->set_formatter(std::move(formatter));
  sink->set_level(spdlog::level::info);
  log::set_sinks({sink});
  log::set_level(spdlog::level::info);
  return {};
}

bool log_color_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

std::filesystem::path log_file_from_env() {
  const char* path = std::getenv("ALERT_MONITOR_LOG_FILE");
  return path == nullptr || *path == '\0' ? std::filesystem::path(kLogFilePath) : path;
}

}  // namespace alert_monitor
