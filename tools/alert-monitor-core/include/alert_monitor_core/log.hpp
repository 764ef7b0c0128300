// Loggers by target. Every logger writes to one shared distribution sink, so the sinks can be
// installed (the log file) or added (a test's capture sink) after loggers have been created.
// That sink keeps every message to one line: control characters and invalid UTF-8 in it are
// escaped as halvenor::outside_text escapes them, and a message longer than
// kLogMessageMaxBytes is cut. Outside text still goes into a message through outside_text,
// which cuts it much shorter.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace alert_monitor::log {

// The most bytes of a message, escaped, that a log line holds.
inline constexpr std::size_t kLogMessageMaxBytes = 4096;

// The logger for a target (module path such as "alert_monitor_core::ws_consumer"); created on
// first use, with the current global level. Thread-safe.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Replaces every sink of the shared distribution sink.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);
// Level of every logger, existing and future. Logging is off until a level is set.
void set_level(spdlog::level::level_enum level);

}  // namespace alert_monitor::log
