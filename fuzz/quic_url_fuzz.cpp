// The QUIC server URL from the configuration or the command line. Reading it looks nothing up:
// host names are kept for the consumer to resolve.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "alert_monitor_core/quic_framing.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// The port rule written out plainly: one optional '+', then decimal digits worth 0..65535.
bool plain_port(std::string_view text, std::uint32_t& value) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};

  auto port = alert_monitor::quic::parse_port(text);
  std::uint32_t expected = 0;
  require(port.has_value() == plain_port(text, expected));
  if (port) require(*port == expected);
  else require(!port.error().empty());

  auto address = alert_monitor::parse_quic_url(text);
  if (!address) {
    require(!address.error().message().empty());
    return 0;
  }
  require(text.starts_with("quic://"));
  const auto colon = text.rfind(':');
  require(colon != std::string_view::npos);
  auto url_port = alert_monitor::quic::parse_port(text.substr(colon + 1));
  require(url_port.has_value() && *url_port == address->port);
  if (address->address) {
    require(address->address->port() == address->port);
    require(address->server_name == address->address->address().to_string());
  } else {
    // A name is the whole host as written, up to the port's colon.
    require(address->server_name == text.substr(7, colon - 7));
  }
  return 0;
}
