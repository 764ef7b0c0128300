// Loggers of the shared library. The application decides where log events go by installing a
// provider that returns the logger for a target; without one, a logger writing to the default
// logger's sinks is used.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <string_view>

namespace halvenor {

using LoggerProvider = std::function<std::shared_ptr<spdlog::logger>(std::string_view target)>;

// Installs the provider used for every logger of this library from now on; an empty function
// restores the default. Thread-safe.
void set_log_sink_provider(LoggerProvider provider);

// The logger for a target such as "halvenor_common::rabbitmq". Never null.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace halvenor
