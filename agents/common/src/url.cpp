#include "halvenor_common/url.hpp"

namespace halvenor {

namespace {

bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "amqp", "amqps", ...: a letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view text) noexcept {
  if (text.empty() || !is_alpha(text.front())) return false;
  for (const char c : text) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string mask_url_password(std::string_view url) {
  const std::size_t at = url.rfind('@');
  if (at == std::string_view::npos) return std::string{url};
  // The user name starts after "scheme://"; a "://" inside the password is no scheme.
  std::size_t user_begin = 0;
  if (const auto scheme_end = url.find("://");
      scheme_end != std::string_view::npos && is_scheme(url.substr(0, scheme_end))) {
    user_begin = scheme_end + 3;
  }
  const std::size_t colon = url.find(':', user_begin);
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string{url};
  std::string masked{url.substr(0, colon + 1)};
  masked += "***";
  masked += url.substr(at);
  return masked;
}

}  // namespace halvenor
