#include "halvenor_types/news.hpp"

#include <array>

#include "halvenor_types/decode.hpp"

namespace halvenor {
namespace {

using namespace decode;
using json::Value;

constexpr std::array<std::string_view, 5> kArticleNames = {
    "provider", "article_id", "headline", "article_time", "matched_keywords"};
constexpr SeenSet kArticleRequired = 0b11111;

Status set_article(NewsContextArticle& a, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(a.provider, v, read_string);
    case 1: return set(a.article_id, v, read_string);
    case 2: return set(a.headline, v, read_string);
    case 3: return set(a.article_time, v, read_instant);
    default: return set(a.matched_keywords, v, read_string_list);
  }
}

constexpr std::array<std::string_view, 7> kContextNames = {
    "symbol",           "timestamp", "has_breaking_news", "articles",
    "lookback_minutes", "keywords",  "news_sentiment"};
constexpr SeenSet kContextRequired = 0b0111111;

// A record from its object form (members by name) or its array form (values in declaration
// order).
constexpr FieldNames kArticleFields{kArticleNames};
constexpr FieldNames kContextFields{kContextNames};

template <class T, std::size_t N>
Result<T> read_record(const Value& v, const std::array<std::string_view, N>& /*names*/,
                      const FieldNames& names, SeenSet required, std::string_view struct_name,
                      Status (*setter)(T&, std::size_t, const Value&)) {
  T out{};
  auto on_field = [&](std::size_t i, const Value& field) { return setter(out, i, field); };
  if (v.is_object()) {
    auto seen = visit_members(v.members, names, on_field);
    if (!seen) return tl::unexpected(std::move(seen.error()));
    if (auto s = check_required(*seen, required, names); !s) {
      return tl::unexpected(std::move(s.error()));
    }
    return out;
  }
  if (v.is_array()) {
    const std::string expecting = std::string(struct_name) + " with " + std::to_string(N) + " elements";
    if (auto s = visit_elements(v.items, N, expecting, "fewer elements in array", on_field); !s) {
      return tl::unexpected(std::move(s.error()));
    }
    return out;
  }
  return invalid_type(v, struct_name);
}

Result<NewsContextArticle> read_article(const Value& v) {
  return read_record(v, kArticleNames, kArticleFields, kArticleRequired, "struct NewsContextArticle",
                     set_article);
}

Result<std::vector<NewsContextArticle>> read_articles(const Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<NewsContextArticle> out;
  out.reserve(v.items.size());
  for (const Value& item : v.items) {
    auto article = read_article(item);
    if (!article) return tl::unexpected(std::move(article.error()));
    out.push_back(std::move(*article));
  }
  return out;
}

Status set_context(NewsContext& c, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(c.symbol, v, read_string);
    case 1: return set(c.timestamp, v, read_instant);
    case 2: return set(c.has_breaking_news, v, read_bool);
    case 3: return set(c.articles, v, read_articles);
    case 4: return set(c.lookback_minutes, v, read_u32);
    case 5: return set(c.keywords, v, read_string_list);
    default: return set_optional(c.news_sentiment, v, read_f32);
  }
}

}  // namespace

tl::expected<NewsContext, DecodeError> NewsContext::from_json(const json::Value& value) {
  return read_record(value, kContextNames, kContextFields, kContextRequired, "struct NewsContext", set_context);
}

}  // namespace halvenor
