// The configuration file's text, read as the monitor reads it at start-up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "alert_monitor_core/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  auto config = alert_monitor::Config::from_toml(text, "fuzz.toml");
  if (!config) {
    if (config.error().empty()) std::abort();
    return 0;
  }
  (void)config->min_quality_tier();
  (void)alert_monitor::to_string(config->display.display_mode);
  return 0;
}
