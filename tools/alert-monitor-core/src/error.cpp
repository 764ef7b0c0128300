/*
 * Renders an error's chain as text: the first entry is the headline, a single cause is printed
 * bare, and two or more are numbered from 0.
 */
#include "alert_monitor_core/error.hpp"

#include <fmt/format.h>

namespace alert_monitor {

std::string format_fatal(const Error& error) {
  const auto& chain = error.chain();
  std::string out = fmt::format("Error: {}\n", chain.front());
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
      out += fmt::format("    {}\n", chain[1]);
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i) out += fmt::format("    {}: {}\n", i - 1, chain[i]);
    }
  }
  return out;
}

}  // namespace alert_monitor
