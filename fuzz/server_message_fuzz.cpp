// One text as the alert server sends it over WebSocket or QUIC: the tagged message and, inside
// it, an alert row or a news context.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "alert_monitor_core/quic_framing.hpp"
#include "alert_monitor_core/server_message.hpp"
#include "alert_monitor_core/terminal_text.hpp"

namespace {

// Every decoded text reaches the terminal, which counts characters and must only be shown
// text: valid UTF-8 without a character the terminal would act on.
void require_utf8(std::string_view text) {
  if (alert_monitor::quic::utf8_error(text)) std::abort();
  if (!alert_monitor::terminal_safe_as_is(text)) std::abort();
}
void require_utf8_if_any(const std::optional<std::string>& text) {
  if (text) require_utf8(*text);
}

struct Check {
  void operator()(const alert_monitor::server_message::Alert& m) const {
    const auto& row = m.data.row;
    require_utf8(row.symbol);
    require_utf8(row.details);
    require_utf8_if_any(row.company_name);
    require_utf8_if_any(row.news_headline);
    for (const auto& r : row.reasoning) require_utf8(r);
  }
  void operator()(const alert_monitor::server_message::NewsContext& m) const {
    require_utf8(m.data.symbol);
    for (const auto& a : m.data.articles) require_utf8(a.headline);
    for (const auto& k : m.data.keywords) require_utf8(k);
  }
  void operator()(const alert_monitor::server_message::Status&) const {}
  void operator()(const alert_monitor::server_message::Ping&) const {}
};

bool same_message(const alert_monitor::ServerMessage& a, const alert_monitor::ServerMessage& b) {
  namespace m = alert_monitor::server_message;
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<m::Alert>(&a)) return x->data.row == std::get<m::Alert>(b).data.row;
  if (const auto* x = std::get_if<m::NewsContext>(&a)) {
    return x->data == std::get<m::NewsContext>(b).data;
  }
  if (const auto* x = std::get_if<m::Status>(&a)) {
    return x->connected == std::get<m::Status>(b).connected;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text{reinterpret_cast<const char*>(data), size};
  // The direct readings (of Alert messages, and of every message) must never take a text the
  // tree refuses, nor read it differently.
  const auto tree = alert_monitor::decode_server_message_tree(text);
  if (auto direct = alert_monitor::decode_server_alert_direct(text)) {
    if (!tree) std::abort();
    const auto* alert = std::get_if<alert_monitor::server_message::Alert>(&*tree);
    if (alert == nullptr || !(alert->data.row == direct->data.row)) std::abort();
  }
  if (auto direct = alert_monitor::decode_server_message_direct(text)) {
    if (!tree || !same_message(*direct, *tree)) std::abort();
  }
  auto message = alert_monitor::decode_server_message(text);
  if (!message) {
    if (message.error().description.empty()) std::abort();
    return 0;
  }
  std::visit(Check{}, *message);
  return 0;
}
