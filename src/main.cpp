// alert-monitor: real-time terminal display of trading alerts.
#include <cstdio>
#include <iostream>
#include <variant>

#include <fmt/format.h>

#include "alert_monitor_core/config.hpp"
#include "alert_monitor_core/error.hpp"
#include "alert_monitor_core/log.hpp"
#include "alert_monitor_tui/startup.hpp"

namespace am = alert_monitor;

namespace {

int fatal(const am::Error& error) {
  std::fputs(am::format_fatal(error).c_str(), stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = am::parse_args(argc, argv, std::cout, std::cerr);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const am::Args args = std::get<am::Args>(std::move(parsed));

  auto loaded = am::Config::from_file(args.config);
  if (!loaded) {
    return fatal(std::move(loaded.error()).context(fmt::format("Failed to load config from {}", args.config)));
  }
  am::Config config = std::move(*loaded);
  am::apply_overrides(config, args);

  am::install_logging(am::kLogFilePath, am::log_color_from_env());
  const am::Settings settings = am::resolve_settings(args, config);
  std::fputs(am::banner(args, settings, config).c_str(), stderr);
  return 0;
}
