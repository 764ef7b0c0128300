#include "alert_monitor_core/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace alert_monitor {

std::string_view to_string(DisplayMode mode) noexcept {
  return mode == DisplayMode::Compact ? "compact" : "standard";
}

std::string default_agent_id() { return "alert-monitor-1"; }
std::string default_log_level() { return "info"; }
std::string default_alerts_exchange() { return "halvenor.alerts.evaluated"; }
std::string default_min_tier() { return "C"; }
std::string default_notify_min_tier() { return "A"; }

namespace {

// Decoding failures carry their own message; the first one ends decoding.
struct DecodeFailure {
  std::string message;
};

std::string position(const toml::node& node) {
  const auto& src = node.source();
  if (src.begin.line == 0) return {};
  return fmt::format(" at line {}, column {}", src.begin.line, src.begin.column);
}

// Keys whose value may be a secret or carry one (a key, a password or a key in a URL): their
// errors never quote the value.
bool holds_secret(std::string_view key) {
  return key == "api_key" || key == "websocket_url" || key == "quic_url" || key == "url" ||
         key == "connection" || key == "rabbitmq";  // their tables, when given as a value
}

std::string kind_of(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "floating point";
    case toml::node_type::boolean: return "boolean";
    default: return {};
  }
}

std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
    case toml::node_type::floating_point: return fmt::format("floating point `{}`", node.as_floating_point()->get());
    case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get());
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "value";
  }
}

[[noreturn]] void fail_type(const toml::node& node, std::string_view expected) {
  throw DecodeFailure{fmt::format("invalid type: {}, expected {}{}", describe(node), expected, position(node))};
}

// `name` is the key as the error names it, with its table.
[[noreturn]] void fail_secret_type(const toml::node& node, std::string_view expected,
                                   std::string_view name) {
  std::string kind = kind_of(node);
  if (kind.empty()) kind = describe(node);  // a date, a sequence, a map: nothing of the value
  throw DecodeFailure{fmt::format(
      "invalid type: {}, expected {} for `{}` (the value is not shown){}", kind, expected, name,
      position(node))};
}

void read_string(const toml::table& t, std::string_view key, std::string& out,
                 std::string_view secret_name = {}) {
  const toml::node* n = t.get(key);
  if (!n) return;
  if (!n->is_string()) {
    if (!secret_name.empty()) fail_secret_type(*n, "a string", secret_name);
    fail_type(*n, "a string");
  }
  out = n->as_string()->get();
}

void read_opt_string(const toml::table& t, std::string_view key, std::optional<std::string>& out,
                     std::string_view secret_name = {}) {
  const toml::node* n = t.get(key);
  if (!n) return;
  if (!n->is_string()) {
    if (!secret_name.empty()) fail_secret_type(*n, "a string", secret_name);
    fail_type(*n, "a string");
  }
  out = n->as_string()->get();
}

void read_bool(const toml::table& t, std::string_view key, bool& out) {
  const toml::node* n = t.get(key);
  if (!n) return;
  if (!n->is_boolean()) fail_type(*n, "a boolean");
  out = n->as_boolean()->get();
}

template <class U>
void read_unsigned(const toml::table& t, std::string_view key, U& out, std::string_view kind) {
  const toml::node* n = t.get(key);
  if (!n) return;
  if (!n->is_integer()) fail_type(*n, kind);
  const std::int64_t v = n->as_integer()->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
    throw DecodeFailure{fmt::format("invalid value: integer `{}`, expected {}{}", v, kind, position(*n))};
  }
  out = static_cast<U>(v);
}

const toml::table* table_of(const toml::table& root, std::string_view key, std::string_view record,
                            bool required) {
  const toml::node* n = root.get(key);
  if (!n) {
    if (required) throw DecodeFailure{fmt::format("missing field `{}`", key)};
    return nullptr;
  }
  if (!n->is_table()) {
    if (holds_secret(key)) fail_secret_type(*n, fmt::format("struct {}", record), key);
    fail_type(*n, fmt::format("struct {}", record));
  }
  return n->as_table();
}

// [notify]: a command given must name a program; its arguments may be any texts.
void read_notify(const toml::table& t, NotifyConfig& out) {
  if (const toml::node* n = t.get("command")) {
    constexpr std::string_view kCommand = "a sequence of strings (the program and its arguments)";
    if (!n->is_array()) fail_type(*n, kCommand);
    const toml::array& items = *n->as_array();
    if (items.empty()) {
      throw DecodeFailure{fmt::format("invalid length 0, expected {}{}", kCommand, position(*n))};
    }
    std::vector<std::string> command;
    for (const toml::node& item : items) {
      if (!item.is_string()) fail_type(item, "a string");
      command.push_back(item.as_string()->get());
    }
    if (command.front().empty()) {
      throw DecodeFailure{fmt::format("invalid value: string \"\", expected a program name{}",
                                      position(items.front()))};
    }
    // Placeholders are filled from alerts, which must never choose the program.
    const auto in_name = [&](std::string_view p) {
      return command.front().find(p) != std::string::npos;
    };
    if (std::any_of(kNotifyPlaceholders.begin(), kNotifyPlaceholders.end(), in_name)) {
      throw DecodeFailure{fmt::format(
          "invalid value: string \"{}\", expected a program name without placeholders (they "
          "belong in the arguments){}",
          command.front(), position(items.front()))};
    }
    out.command = std::move(command);
  }
  read_string(t, "min_tier", out.min_tier);
  read_unsigned(t, "max_per_minute", out.max_per_minute, "u32");
  if (out.max_per_minute == 0) {
    throw DecodeFailure{fmt::format("invalid value: integer `0`, expected at least 1 a minute{}",
                                    position(*t.get("max_per_minute")))};
  }
}

Config decode(const toml::table& root) {
  Config c;
  const toml::table* agent = table_of(root, "agent", "AgentConfig", true);
  read_string(*agent, "id", c.agent.id);
  read_string(*agent, "log_level", c.agent.log_level);

  if (const toml::table* conn = table_of(root, "connection", "ConnectionConfig", false)) {
    read_opt_string(*conn, "websocket_url", c.connection.websocket_url, "connection.websocket_url");
    read_opt_string(*conn, "quic_url", c.connection.quic_url, "connection.quic_url");
    read_opt_string(*conn, "protocol", c.connection.protocol);
    read_opt_string(*conn, "api_key", c.connection.api_key, "connection.api_key");
  }
  if (const toml::table* mq = table_of(root, "rabbitmq", "RabbitMQConfig", false)) {
    read_string(*mq, "url", c.rabbitmq.url, "rabbitmq.url");
    read_string(*mq, "alerts_exchange", c.rabbitmq.alerts_exchange);
    read_unsigned(*mq, "prefetch_count", c.rabbitmq.prefetch_count, "u16");
  }
  const toml::table* display = table_of(root, "display", "DisplayConfig", true);
  read_unsigned(*display, "max_alerts", c.display.max_alerts, "usize");
  read_string(*display, "min_tier", c.display.min_tier);
  read_bool(*display, "audio_alerts", c.display.audio_alerts);
  read_unsigned(*display, "update_interval_ms", c.display.update_interval_ms, "u64");
  read_unsigned(*display, "display_lines", c.display.display_lines, "usize");
  if (const toml::node* n = display->get("display_mode")) {
    if (!n->is_string()) fail_type(*n, "enum DisplayMode");
    const std::string& s = n->as_string()->get();
    if (s == "compact") {
      c.display.display_mode = DisplayMode::Compact;
    } else if (s == "standard") {
      c.display.display_mode = DisplayMode::Standard;
    } else {
      throw DecodeFailure{fmt::format("unknown variant `{}`, expected `compact` or `standard`{}", s, position(*n))};
    }
  }
  read_bool(*display, "always_on_top", c.display.always_on_top);
  read_unsigned(*display, "stale_after_secs", c.display.stale_after_secs, "u64");
  read_bool(*display, "interactive", c.display.interactive);
  if (const toml::table* notify = table_of(root, "notify", "NotifyConfig", false)) {
    read_notify(*notify, c.notify);
  }
  if (const toml::table* record = table_of(root, "record", "RecordConfig", false)) {
    read_opt_string(*record, "path", c.record.path);
  }
  return c;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r") - begin + 1);
}

bool key_text(std::string_view s) {
  return !s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                           "0123456789_-.\"' \t") == std::string_view::npos;
}

// The key (its last dotted part, unquoted) whose value a syntax error on `line` is in: that of
// the last line shaped like `key = ...` at or before it, unless a table header comes between.
// (A line inside a multi-line value that happens to be shaped like that is taken for one.)
std::string key_at_line(std::string_view text, std::size_t line) {
  std::string key;
  for (std::size_t n = 1; n <= line && !text.empty(); ++n) {
    const auto end = text.find('\n');
    const std::string_view l = trimmed(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::string_view header =
        l.substr(l.starts_with("[[") ? 2 : std::min<std::size_t>(1, l.size()));
    header = header.substr(0, header.find(']'));
    if (l.starts_with('[') && key_text(trimmed(header))) {
      key.clear();
    } else if (const auto eq = l.find('=');
               eq != std::string_view::npos && key_text(trimmed(l.substr(0, eq)))) {
      std::string_view k = trimmed(l.substr(0, eq));
      if (const auto dot = k.rfind('.'); dot != std::string_view::npos) {
        k = trimmed(k.substr(dot + 1));
      }
      if (k.size() >= 2 && (k.front() == '"' || k.front() == '\'') && k.back() == k.front()) {
        k = k.substr(1, k.size() - 2);
      }
      key = std::string(k);
    }
  }
  return key;
}

// The reader's message about a secret value, without anything it quotes of the value ("saw
// 'x'", "'123' is not representable"): its wording only, and the key's own name.
std::string without_value(std::string description, std::string_view key) {
  if (const auto saw = description.find(", saw "); saw != std::string::npos) {
    description.resize(saw);
  }
  std::string rest = description;
  const std::string quoted_key = fmt::format("'{}'", key);
  for (auto at = rest.find(quoted_key); at != std::string::npos; at = rest.find(quoted_key)) {
    rest.erase(at, quoted_key.size());
  }
  if (rest.find_first_of("'\"0123456789") != std::string::npos) {
    const auto colon = description.find(": ");
    description = colon != std::string::npos ? description.substr(0, colon)
                                             : std::string{"Error while parsing a value"};
  }
  return description;
}

std::string parse_error_text(const toml::parse_error& err, std::string_view text) {
  const auto& where = err.source().begin;
  std::string description{err.description()};
  if (const std::string key = key_at_line(text, where.line); holds_secret(key)) {
    description =
        fmt::format("{} (the value of `{}` is not shown)", without_value(description, key), key);
  }
  return fmt::format("{} at line {}, column {}", description, where.line, where.column);
}

tl::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    return tl::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    return tl::unexpected(fmt::format("{} (os error {})", std::strerror(EISDIR), EISDIR));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) {
    const int err = errno;
    return tl::unexpected(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  std::string text = std::move(buf).str();
  if (!valid_utf8(text)) return tl::unexpected(std::string{"stream did not contain valid UTF-8"});
  return text;
}

}  // namespace

tl::expected<Config, std::string> Config::from_toml(std::string_view text, std::string_view source_name) {
  toml::table root;
  try {
    root = toml::parse(text, source_name);
  } catch (const toml::parse_error& err) {
    return tl::unexpected(parse_error_text(err, text));
  }
  try {
    return decode(root);
  } catch (const DecodeFailure& f) {
    return tl::unexpected(f.message);
  }
}

Result<Config> Config::from_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) {
    return tl::unexpected(Error{text.error()}.context(fmt::format("Failed to read config: {}", path.string())));
  }
  auto config = from_toml(*text, std::string_view{path.string()});
  if (!config) {
    return tl::unexpected(Error{config.error()}.context(fmt::format("Failed to parse config: {}", path.string())));
  }
  return std::move(*config);
}

halvenor::QualityTier quality_tier_from_text(std::string_view t) noexcept {
  // Upper-casing never turns a longer text into one character and only a and A map to A (b and
  // B to B), so comparing the single character covers the full Unicode case mapping.
  if (t.size() == 1) {
    if (t[0] == 'a' || t[0] == 'A') return halvenor::QualityTier::A;
    if (t[0] == 'b' || t[0] == 'B') return halvenor::QualityTier::B;
  }
  return halvenor::QualityTier::C;
}

halvenor::QualityTier Config::min_quality_tier() const {
  return quality_tier_from_text(display.min_tier);
}

halvenor::QualityTier NotifyConfig::min_quality_tier() const noexcept {
  return quality_tier_from_text(min_tier);
}

}  // namespace alert_monitor
