// Start-up: the command line, settings resolution, transport choice, banner and logging.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "alert_monitor_core/config.hpp"
#include "alert_monitor_core/error.hpp"

namespace alert_monitor {

// Host of the platform's alert server, fixed when the program is built.
#ifndef AM_ALERT_SERVER_HOST
#define AM_ALERT_SERVER_HOST "alerts.halvenor.io"
#endif
inline constexpr const char* kDefaultQuicUrl = "quic://" AM_ALERT_SERVER_HOST ":4433";
inline constexpr const char* kLogFilePath = "/tmp/alert-monitor.log";

struct Args {
  std::string config = "alert-monitor.toml";
  std::optional<std::string> rabbitmq_url;
  std::optional<std::string> websocket_url;
  std::optional<std::string> api_key;
  std::string protocol = "ws";
  std::string quic_url = kDefaultQuicUrl;
  std::optional<std::string> tier;
  std::optional<std::size_t> lines;
  bool standard = false;
  // --interactive: the interactive view (sets [display] interactive).
  bool interactive = false;
  // --record: the recording file (beats [record] path).
  std::optional<std::string> record;
};

// Parses the command line (with the environment-variable fallbacks). On help or version the
// text is printed to `out` and the exit status is 0; on an invalid command line the usage error
// goes to `err` and the status is 2.
std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The replacements made in the loaded configuration before anything else reads it (the four of
// the display and broker, and the recording path).
void apply_overrides(Config& config, const Args& args);

enum class Transport : unsigned char { Quic, WebSocket, Amqp };

struct Settings {
  std::optional<std::string> websocket_url;
  std::optional<std::string> api_key;
  std::string protocol;
  std::string quic_url;
  std::optional<std::string> final_websocket_url;  // the key attached as api_key
  Transport transport = Transport::Amqp;
};

std::optional<std::string> build_final_websocket_url(const std::optional<std::string>& url,
                                                     const std::optional<std::string>& api_key);
Settings resolve_settings(const Args& args, const Config& config);

// "Starting Alert Monitor", "Config: ...", the connection line, an empty line.
std::string banner(const Args& args, const Settings& settings, const Config& config);

// Opens the log file for appending and routes INFO and above from every target into it, one
// line per event (time stamp, level, message; no target), coloured unless `color` is false.
// The file is opened with `open_for_append`. When it cannot be opened or is refused, logging is
// switched off and the error says which file and why.
Result<void> install_logging(const std::filesystem::path& path, bool color);
// Colour codes in log lines unless NO_COLOR is set to a non-empty value.
bool log_color_from_env();
// The log file: kLogFilePath unless ALERT_MONITOR_LOG_FILE is set to a non-empty path (the
// tests give every run a file of its own that way, so that runs at the same time never mix).
std::filesystem::path log_file_from_env();

}  // namespace alert_monitor
