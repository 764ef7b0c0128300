// Breaking-news context for one symbol, as the alert server sends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "halvenor_types/core.hpp"
#include "halvenor_types/json.hpp"

namespace halvenor {

namespace decode {
struct Shape;
}

struct NewsContextArticle {
  std::string provider;
  std::string article_id;
  std::string headline;
  Instant article_time{};
  std::vector<std::string> matched_keywords;

  friend bool operator==(const NewsContextArticle&, const NewsContextArticle&) = default;
};

struct NewsContext {
  std::string symbol;
  Instant timestamp{};
  bool has_breaking_news{};
  std::vector<NewsContextArticle> articles;
  std::uint32_t lookback_minutes{};
  std::vector<std::string> keywords;
  std::optional<float> news_sentiment;

  friend bool operator==(const NewsContext&, const NewsContext&) = default;

  // Decodes a context from an already parsed JSON value (object or 7-element array form).
  static tl::expected<NewsContext, DecodeError> from_json(const json::Value& value);
  // How a context is read straight from the parser's events (decode_events.hpp).
  static const decode::Shape& json_shape();
};

}  // namespace halvenor
