#include "alert_monitor_core/terminal_text.hpp"

#include <algorithm>
#include <cstdint>

namespace alert_monitor {

namespace {

struct Decoded {
  char32_t c = kPlaceholderChar;
  std::size_t length = 1;  // bytes taken
  bool valid = false;
};

bool continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// The character at the start of `text` (not empty); an invalid sequence takes one byte.
Decoded decode_at(std::string_view text) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b = byte(0);
  if (b < 0x80) return {b, 1, true};
  std::size_t length = 0;
  char32_t c = 0;
  unsigned char low = 0x80;  // the range of the second byte, which rules out overlong forms,
  unsigned char high = 0xBF;  // surrogates and values beyond U+10FFFF
  if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    c = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    c = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (!continuation(byte(i))) return {};
    c = (c << 6) | (byte(i) & 0x3F);
  }
  return {c, length, true};
}

}  // namespace

bool terminal_safe_as_is(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Printable ASCII is shown; everything else is looked at as the character it starts.
    if (p[i] >= 0x20 && p[i] < 0x7F) continue;
    if (p[i] < 0x80) return false;  // a C0 control or DEL
    const Decoded d = decode_at(text.substr(i));
    if (!d.valid || !terminal_shows(d.c)) return false;
    i += d.length - 1;
  }
  return true;
}

std::string terminal_safe_copy(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text.substr(i));
    const std::string_view piece =
        d.valid && terminal_shows(d.c) ? text.substr(i, d.length) : kPlaceholder;
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    i += d.length;
  }
  // Placeholders may have grown it past what was reserved.
  if (out.capacity() > out.size() + 64) out.shrink_to_fit();
  return out;
}

void keep_terminal_safe(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes && text.capacity() <= 2 * kKeptTextBytes &&
      terminal_safe_as_is(text)) {
    return;
  }
  text = terminal_safe_copy(text, max_bytes);
}

void keep_terminal_safe(std::optional<std::string>& text) {
  if (text) keep_terminal_safe(*text);
}

void keep_terminal_safe(std::vector<std::string>& list) {
  std::size_t budget = kKeptTextBytes;
  std::size_t kept = 0;
  while (kept < list.size() && kept < kKeptListEntries && budget > 0) {
    std::string& entry = list[kept++];
    keep_terminal_safe(entry, budget);
    budget -= entry.size();
  }
  if (kept < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  if (list.capacity() > kKeptListEntries) list.shrink_to_fit();
}

void keep_terminal_safe(AlertRow& row) {
  keep_terminal_safe(row.symbol);
  row.alert_type_code = terminal_safe(row.alert_type_code);
  keep_terminal_safe(row.alert_type_display);
  keep_terminal_safe(row.volume_display);
  keep_terminal_safe(row.tier_display);
  keep_terminal_safe(row.details);
  keep_terminal_safe(row.country);
  keep_terminal_safe(row.float_display);
  keep_terminal_safe(row.market_cap_display);
  keep_terminal_safe(row.company_name);
  keep_terminal_safe(row.sector);
  keep_terminal_safe(row.industry);
  keep_terminal_safe(row.data_source);
  keep_terminal_safe(row.reasoning);
  keep_terminal_safe(row.reversal_signals);
  keep_terminal_safe(row.breaking_news_keywords);
  keep_terminal_safe(row.latest_news_ts);
  keep_terminal_safe(row.news_headline);
  keep_terminal_safe(row.subscription_type);
}

void keep_terminal_safe(halvenor::NewsContext& context) {
  keep_terminal_safe(context.symbol);
  keep_terminal_safe(context.keywords);
  for (auto& article : context.articles) {
    keep_terminal_safe(article.provider);
    keep_terminal_safe(article.article_id);
    keep_terminal_safe(article.headline);
    keep_terminal_safe(article.matched_keywords);
  }
}

}  // namespace alert_monitor
