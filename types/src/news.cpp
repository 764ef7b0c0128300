/*
 * Decodes a news context and its nested articles from JSON, using field tables that tie each JSON
 * name to a struct member and a reader. The tables serve two routes: from_json walks a parsed
 * Value through read_record, while json_shape exposes a constant description built from the same
 * tables for decoding from parser events. On the Value route the first error is passed up in place
 * of the record.
 */
#include "halvenor_types/news.hpp"

#include <array>

#include "halvenor_types/decode.hpp"
#include "halvenor_types/decode_events.hpp"

namespace halvenor {
namespace {

using namespace decode;
using json::Value;

// Entry order matters: the array form is matched by position, so moving an entry changes which
// value reaches which member.
constexpr Fields kArticle{
    required<&NewsContextArticle::provider, read_string>("provider"),
    required<&NewsContextArticle::article_id, read_string>("article_id"),
    required<&NewsContextArticle::headline, read_string>("headline"),
    required<&NewsContextArticle::article_time, read_instant>("article_time"),
    required<&NewsContextArticle::matched_keywords, read_string_list>("matched_keywords"),
};

// A record from its object form (members by name) or its array form (values in declaration
// order).
template <class T, class... F>
Result<T> read_record(const Value& v, const Fields<F...>& fields, std::string_view struct_name) {
  T out{};
  if (v.is_object()) {
    if (auto s = read_members(v, fields, out); !s) return tl::unexpected(std::move(s.error()));
    return out;
  }
  if (v.is_array()) {
    // With the five entries of kArticle this gives "struct NewsContextArticle with 5 elements".
    const std::string expecting =
        std::string(struct_name) + " with " + std::to_string(fields.size) + " elements";
    if (auto s = read_elements(v.items, fields, expecting, "fewer elements in array", out); !s) {
      return tl::unexpected(std::move(s.error()));
    }
    return out;
  }
  // Null, strings, numbers and booleans end here, as neither form fits them.
  return invalid_type(v, struct_name);
}

Result<NewsContextArticle> read_article(const Value& v) {
  return read_record<NewsContextArticle>(v, kArticle, "struct NewsContextArticle");
}

// One bad article fails the whole list, while an empty array gives an empty vector.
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

// Straight from the parser's events, each in its object form or its array form.
constexpr Shape kArticleShape = record_shape(kArticle, /*array_form=*/true);
// The articles entry in kContext pairs this shape with read_articles, so both must accept the same
// JSON.
constexpr Shape kArticlesShape = list_shape<NewsContextArticle>(kArticleShape);

constexpr Fields kContext{
    required<&NewsContext::symbol, read_string>("symbol"),
    required<&NewsContext::timestamp, read_instant>("timestamp"),
    required<&NewsContext::has_breaking_news, read_bool>("has_breaking_news"),
    required<&NewsContext::articles, read_articles>("articles", &kArticlesShape),
    required<&NewsContext::lookback_minutes, read_u32>("lookback_minutes"),
    required<&NewsContext::keywords, read_string_list>("keywords"),
    optional<&NewsContext::news_sentiment, read_f32>("news_sentiment"),
};

constexpr Shape kContextShape = record_shape(kContext, /*array_form=*/true);

}  // namespace

tl::expected<NewsContext, DecodeError> NewsContext::from_json(const json::Value& value) {
  return read_record<NewsContext>(value, kContext, "struct NewsContext");
}

// The reference is to a namespace-scope constant, so it stays valid after the call.
const decode::Shape& NewsContext::json_shape() { return kContextShape; }

}  // namespace halvenor
