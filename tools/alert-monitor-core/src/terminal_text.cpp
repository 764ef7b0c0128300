#include "alert_monitor_core/terminal_text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace alert_monitor {

namespace {

using halvenor::decode_utf8;
using halvenor::Utf8Char;

// Whether any byte of `w` is below 0x20 or at least 0x7F: anything but printable ASCII.
template <class Word>
[[gnu::always_inline]] constexpr bool any_not_printable_ascii(Word w) noexcept {
  constexpr Word kOnes = static_cast<Word>(0x0101010101010101);
  constexpr Word kHigh = static_cast<Word>(0x8080808080808080);
  const Word below_space = (w - 0x20 * kOnes) & ~w;
  const Word del = w ^ (0x7F * kOnes);
  const Word is_del = (del - kOnes) & ~del;
  return ((w | below_space | is_del) & kHigh) != 0;
}

template <class Word>
[[gnu::always_inline]] inline Word load(const unsigned char* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether `text` is printable ASCII only, looked at a word at a time (the end of the text in
// a last word that overlaps the one before).
[[gnu::always_inline]] inline bool printable_ascii(const unsigned char* p,
                                                   std::size_t n) noexcept {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (any_not_printable_ascii(load<std::uint64_t>(p + i))) return false;
    }
    return !any_not_printable_ascii(load<std::uint64_t>(p + n - 8));
  }
  if (n >= 4) {
    return !any_not_printable_ascii(load<std::uint32_t>(p)) &&
           !any_not_printable_ascii(load<std::uint32_t>(p + n - 4));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(p[i] - 0x20) >= 0x5F) return false;
  }
  return true;
}

}  // namespace

bool terminal_safe_as_is(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Printable ASCII, the bulk of every text, needs no closer look.
  if (printable_ascii(p, n)) return true;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F) continue;
    if (p[i] < 0x80) return false;  // a C0 control or DEL
    // Anything else as the character it starts.
    const Utf8Char d = decode_utf8(text.substr(i));
    if (!d.valid || !terminal_shows(d.value)) return false;
    i += d.size - 1;
  }
  return true;
}

std::string terminal_safe_copy(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  std::size_t i = 0;
  while (i < text.size()) {
    const Utf8Char d = decode_utf8(text.substr(i));
    const std::string_view piece =
        d.valid && terminal_shows(d.value) ? text.substr(i, d.size) : kPlaceholder;
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    i += d.size;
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

namespace {

// Every text and list of a row, in `f`.
template <class F>
void for_each_text(AlertRow& row, F&& f) {
  f(row.symbol);
  f(row.alert_type_display);
  f(row.volume_display);
  f(row.tier_display);
  f(row.details);
  f(row.country);
  f(row.float_display);
  f(row.market_cap_display);
  f(row.company_name);
  f(row.sector);
  f(row.industry);
  f(row.data_source);
  f(row.reasoning);
  f(row.reversal_signals);
  f(row.breaking_news_keywords);
  f(row.latest_news_ts);
  f(row.news_headline);
  f(row.subscription_type);
}

// What keep_terminal_safe leaves alone at a glance: short printable ASCII in storage of its
// size. Anything else gets a closer look there.
[[gnu::always_inline]] inline bool plainly_kept(const std::string& text,
                                                std::size_t max_bytes = kKeptTextBytes) {
  return text.size() <= max_bytes && text.capacity() <= 2 * kKeptTextBytes &&
         printable_ascii(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
[[gnu::always_inline]] inline bool plainly_kept(const std::optional<std::string>& text) {
  return !text || plainly_kept(*text);
}
[[gnu::always_inline]] inline bool plainly_kept(const std::vector<std::string>& list) {
  if (list.size() > kKeptListEntries || list.capacity() > kKeptListEntries) return false;
  std::size_t budget = kKeptTextBytes;
  for (const auto& entry : list) {
    if (!plainly_kept(entry, budget)) return false;
    budget -= entry.size();
  }
  return true;
}

}  // namespace

void keep_terminal_safe(AlertRow& row) {
  row.alert_type_code = terminal_safe(row.alert_type_code);
  // A row of short ASCII texts, nearly every row, in one pass without a call.
  bool plain = true;
  for_each_text(row, [&plain](const auto& text) { plain = plain && plainly_kept(text); });
  if (plain) return;
  for_each_text(row, [](auto& text) { keep_terminal_safe(text); });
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
