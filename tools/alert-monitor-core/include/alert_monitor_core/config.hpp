// The monitor's settings: one TOML file read once at start-up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_core/error.hpp"
#include "halvenor_types/core.hpp"

namespace alert_monitor {

enum class DisplayMode : unsigned char { Compact, Standard };
std::string_view to_string(DisplayMode mode) noexcept;

std::string default_agent_id();
std::string default_log_level();
std::string default_alerts_exchange();
std::string default_min_tier();
std::string default_notify_min_tier();

// A, B or C from a minimum tier text: upper-cased, exactly "A" or "B", anything else C.
halvenor::QualityTier quality_tier_from_text(std::string_view text) noexcept;

struct AgentConfig {
  std::string id = default_agent_id();
  std::string log_level = default_log_level();
};

struct ConnectionConfig {
  std::optional<std::string> websocket_url;
  std::optional<std::string> quic_url;
  std::optional<std::string> protocol;
  std::optional<std::string> api_key;
};

struct RabbitMQConfig {
  std::string url;
  std::string alerts_exchange = default_alerts_exchange();
  std::uint16_t prefetch_count = 10;
};

struct DisplayConfig {
  std::size_t max_alerts = 1000;
  std::string min_tier = default_min_tier();
  bool audio_alerts = true;
  // Redraw period. 0 is accepted here; the redraw timer never runs faster than every 1 ms.
  std::uint64_t update_interval_ms = 500;
  std::size_t display_lines = 3;
  DisplayMode display_mode = DisplayMode::Standard;
  bool always_on_top = false;
  // Stale-feed indicator on the status line: NO DATA after this many seconds without a message
  // while connected, DISCONNECTED while not connected. 0: off.
  std::uint64_t stale_after_secs = 0;
  // The interactive view: keys that pause, scroll, filter and reorder the table. Off: every key
  // but the quit keys is ignored.
  bool interactive = false;
};

// The placeholders of a notification command, each replaced by a text of the alert.
inline constexpr std::array<std::string_view, 7> kNotifyPlaceholders = {
    "{symbol}", "{tier}", "{alert_type}", "{price}", "{move}", "{headline}", "{time}"};

// Desktop notifications: a program started for each alert the display keeps whose tier is at
// least `min_tier`. Off unless `command` is given.
struct NotifyConfig {
  // The program (looked up on PATH) and its arguments, with placeholders such as {symbol}
  // replaced inside each argument. The program name holds none: an alert never chooses the
  // program (loading refuses one). Empty: notifications are off.
  std::vector<std::string> command;
  std::string min_tier = default_notify_min_tier();
  std::uint32_t max_per_minute = 12;

  bool enabled() const noexcept { return !command.empty(); }
  // The display's rule applied to `min_tier`.
  halvenor::QualityTier min_quality_tier() const noexcept;
};

// [record]: optional; without a path nothing is recorded.
struct RecordConfig {
  // The recording file; strftime conversions (%Y-%m-%d) are expanded in local time, per line.
  std::optional<std::string> path;
};

struct Config {
  AgentConfig agent;
  ConnectionConfig connection;
  RabbitMQConfig rabbitmq;
  DisplayConfig display;
  NotifyConfig notify;
  RecordConfig record;

  // Reads and decodes the file. Errors: "Failed to read config: {path}" caused by the system's
  // error, or "Failed to parse config: {path}" caused by the TOML reader's error.
  static Result<Config> from_file(const std::filesystem::path& path);
  // Decodes TOML text; the error is the TOML reader's message (with line and column). An error
  // in the value of a key that may hold a secret (the API key and the URLs) names the key and
  // never quotes the value.
  static tl::expected<Config, std::string> from_toml(std::string_view text, std::string_view source_name);

  // A, B or C from display.min_tier: upper-cased, exactly "A" or "B", anything else C.
  halvenor::QualityTier min_quality_tier() const;
};

}  // namespace alert_monitor
