// An AMQP message body as the broker delivers it: decoded as an evaluated alert and, when it
// decodes, turned into a display row as the main loop does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "alert_monitor_core/formatter.hpp"
#include "alert_monitor_core/terminal_text.hpp"
#include "halvenor_types/alerts.hpp"
#include "halvenor_types/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> body{reinterpret_cast<const std::byte*>(data), size};
  auto alert = halvenor::EvaluatedAlert::from_json_bytes(body);

  // Both overloads read the same bytes the same way.
  auto again = halvenor::EvaluatedAlert::from_json_bytes(
      std::string_view{reinterpret_cast<const char*>(data), size});
  if (alert.has_value() != again.has_value()) std::abort();

  // The direct reading must never take a text the tree refuses, nor read it differently.
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  if (auto direct = halvenor::evaluated_alert_direct(text)) {
    auto tree = halvenor::evaluated_alert_tree(text);
    if (!tree || !(*tree == *direct)) std::abort();
  }
  if (!alert) {
    if (alert.error().description != again.error().description) std::abort();
    if (alert.error().description.empty()) std::abort();
    return 0;
  }

  auto row = alert_monitor::AlertRow::from_evaluated(*alert);
  // The row holds the symbol as the terminal may show it: control characters replaced, cut.
  if (row.symbol != alert_monitor::terminal_safe_copy(alert->enriched.alert.symbol)) std::abort();
  if (!alert_monitor::terminal_safe_as_is(row.symbol)) std::abort();
  // Every decoded instant has a four-digit UTC year, and its text reads back the same.
  const std::string written = alert_monitor::format_utc_rfc3339(row.timestamp.utc);
  const auto reread = halvenor::decode::parse_rfc3339(written);
  if (!reread || *reread != row.timestamp.utc) std::abort();
  return 0;
}
