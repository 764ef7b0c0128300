// The QUIC server URL from the configuration or the command line.
//
// Host names go to the system resolver; a fuzzer must not send DNS queries, so this binary puts
// its own getaddrinfo in front of the C library's: every lookup is made numeric-only
// (AI_NUMERICHOST), which still runs the resolver path for texts such as "127.1" or "::1"
// and fails every other name at once, without touching the network.
#include <dlfcn.h>
#include <netdb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "alert_monitor_core/quic_framing.hpp"

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (real == nullptr) std::abort();
  addrinfo numeric{};
  if (hints != nullptr) numeric = *hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  return real(node, service, &numeric, res);
}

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
  require(url_port.has_value() && *url_port == address->address.port());
  return 0;
}
