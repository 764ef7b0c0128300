/*
 * Checks that news contexts decode alike from objects and arrays, and that bad input yields exact
 * error texts. Each test builds JSON text, sends it through a helper that parses and then decodes,
 * and looks at either the resulting struct or the error description. The shared sample supplies a
 * valid object that tests use as it is or extend with further members.
 */
#include "halvenor_types/news.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace halvenor {
namespace {

using namespace std::chrono;

// The time is written with a -04:00 offset on purpose: 09:25 there is 13:25 UTC, the instant the
// tests expect.
constexpr const char* kArticle =
    R"({"provider":"benzinga","article_id":"a-1","headline":"FDA approves lead candidate",)"
    R"("article_time":"2024-05-01T09:25:00-04:00","matched_keywords":["fda"]})";

// The argument lands just before the closing brace, so it must begin with a comma. Nothing is
// replaced: passing a name the sample already has produces a duplicate member.
std::string context_json(const std::string& extra_or_replacement = {}) {
  return std::string(R"({"symbol":"ABCD","timestamp":"2024-05-01T13:30:00Z","has_breaking_news":true,)") +
         R"("articles":[)" + kArticle + R"(],"lookback_minutes":60,"keywords":["fda","approval"])" +
         extra_or_replacement + "}";
}

// Parse errors and decode errors come back through the same result, so a test sees one description
// whichever step failed.
tl::expected<NewsContext, DecodeError> decode(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return tl::unexpected(v.error());
  return NewsContext::from_json(*v);
}

TEST(NewsContextDecode, ObjectForm) {
  // The member source has no counterpart in the struct and must be ignored, not refused.
  auto r = decode(context_json(R"(,"news_sentiment":0.4,"source":"x")"));
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->symbol, "ABCD");
  EXPECT_EQ(r->timestamp, sys_days{2024y / May / 1} + 13h + 30min);
  EXPECT_TRUE(r->has_breaking_news);
  ASSERT_EQ(r->articles.size(), 1u);
  EXPECT_EQ(r->articles[0].provider, "benzinga");
  EXPECT_EQ(r->articles[0].article_id, "a-1");
  EXPECT_EQ(r->articles[0].headline, "FDA approves lead candidate");
  EXPECT_EQ(r->articles[0].article_time, sys_days{2024y / May / 1} + 13h + 25min);
  EXPECT_EQ(r->articles[0].matched_keywords, std::vector<std::string>{"fda"});
  EXPECT_EQ(r->lookback_minutes, 60u);
  EXPECT_EQ(r->keywords, (std::vector<std::string>{"fda", "approval"}));
  // Exact comparison works because both sides are the float nearest to 0.4; comparing with the
  // double 0.4 would fail.
  EXPECT_EQ(r->news_sentiment, 0.4f);
}

TEST(NewsContextDecode, ArrayFormMatchesObjectForm) {
  // The article time is given here in UTC and in the object form with an offset, so their equality
  // below shows that instants are compared, not spellings. The final null stands for the absent
  // sentiment.
  const std::string array =
      R"(["ABCD","2024-05-01T13:30:00Z",true,[["benzinga","a-1","FDA approves lead candidate",)"
      R"("2024-05-01T13:25:00Z",["fda"]]],60,["fda","approval"],null])";
  auto from_array = decode(array);
  ASSERT_TRUE(from_array) << from_array.error().description;
  auto from_object = decode(context_json());
  ASSERT_TRUE(from_object);
  EXPECT_EQ(from_array->symbol, from_object->symbol);
  EXPECT_EQ(from_array->timestamp, from_object->timestamp);
  EXPECT_EQ(from_array->articles[0].headline, from_object->articles[0].headline);
  EXPECT_EQ(from_array->articles[0].article_time, from_object->articles[0].article_time);
  EXPECT_EQ(from_array->lookback_minutes, from_object->lookback_minutes);
  EXPECT_EQ(from_array->keywords, from_object->keywords);
  EXPECT_FALSE(from_array->news_sentiment);
}

TEST(NewsContextDecode, FarDatesAreInstants) {
  // Both dates fall outside roughly 1677 to 2262, the span a signed 64-bit count of nanoseconds
  // around 1970 can cover, so storing times as such a count would break this test.
  auto r = decode(
      R"(["ABCD","9999-12-31T23:59:59.999999999Z",true,[["p","i","h","1600-01-01T00:00:00Z",[]]],)"
      R"(60,[],null])");
  ASSERT_TRUE(r) << r.error().description;
  EXPECT_EQ(r->timestamp,
            Instant(sys_days{9999y / December / 31} + 23h + 59min + 59s, 999'999'999ns));
  EXPECT_EQ(r->articles[0].article_time, sys_days{1600y / January / 1});
}

struct Case {
  const char* name;
  std::string text;
  const char* expected;
};

TEST(NewsContextDecode, Rejections) {
  // The repeated lookback is -1, itself invalid for the field, so the expected text also fixes
  // that the duplicate is noticed before the value is judged. Six elements fail although only the
  // optional one is missing, and eight fail with a different text. The early article time, 00:30
  // on the first day of year 1 at +01:00, is 23:30 UTC on the day before and so leaves the
  // supported range.
  const Case cases[] = {
      {"repeated lookback", context_json(R"(,"lookback_minutes":-1)"), "duplicate field `lookback_minutes`"},
      {"missing keywords",
       R"({"symbol":"A","timestamp":"2024-05-01T13:30:00Z","has_breaking_news":false,"articles":[],"lookback_minutes":5})",
       "missing field `keywords`"},
      {"six elements", R"(["A","2024-05-01T13:30:00Z",false,[],5,[]])",
       "invalid length 6, expected struct NewsContext with 7 elements"},
      {"eight elements", R"(["A","2024-05-01T13:30:00Z",false,[],5,[],null,1])",
       "invalid length 8, expected fewer elements in array"},
      {"short article",
       R"(["A","2024-05-01T13:30:00Z",false,[["p","i","h","2024-05-01T13:30:00Z"]],5,[],null])",
       "invalid length 4, expected struct NewsContextArticle with 5 elements"},
      {"article missing time",
       R"({"symbol":"A","timestamp":"2024-05-01T13:30:00Z","has_breaking_news":false,"articles":[{"provider":"p","article_id":"i","headline":"h","matched_keywords":[]}],"lookback_minutes":5,"keywords":[]})",
       "missing field `article_time`"},
      {"articles null",
       R"({"symbol":"A","timestamp":"2024-05-01T13:30:00Z","has_breaking_news":false,"articles":null,"lookback_minutes":5,"keywords":[]})",
       "invalid type: null, expected a sequence"},
      {"article as text",
       R"(["A","2024-05-01T13:30:00Z",false,["p"],5,[],null])",
       "invalid type: string \"p\", expected struct NewsContextArticle"},
      {"article time before year 1 in UTC",
       R"(["A","2024-05-01T13:30:00Z",false,[["p","i","h","0001-01-01T00:30:00+01:00",[]]],5,[],null])",
       "input is out of range"},
      {"text", R"("ABCD")", "invalid type: string \"ABCD\", expected struct NewsContext"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, c.expected);
  }
}

TEST(NewsContextDecode, LookbackMustFitU32) {
  // A whole number outside the range is called an invalid value, whereas a fraction is called an
  // invalid type.
  const Case cases[] = {
      {"negative", "-1", "invalid value: integer `-1`, expected u32"},
      {"too large", "5000000000", "invalid value: integer `5000000000`, expected u32"},
      {"fraction", "1.5", "invalid type: floating point `1.5`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // lookback_minutes is placed last so that the case's raw text can be appended and the object
    // closed after it.
    auto r = decode(std::string(R"({"symbol":"A","timestamp":"2024-05-01T13:30:00Z",)") +
                    R"("has_breaking_news":false,"articles":[],"keywords":[],"lookback_minutes":)" +
                    c.text + "}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description, c.expected);
  }
  // 4294967295 is 2^32 - 1, the largest value that must still be accepted.
  auto top = decode(std::string(R"({"symbol":"A","timestamp":"2024-05-01T13:30:00Z",)") +
                    R"("has_breaking_news":false,"articles":[],"keywords":[],"lookback_minutes":4294967295})");
  ASSERT_TRUE(top) << top.error().description;
  EXPECT_EQ(top->lookback_minutes, 4294967295u);
}

}  // namespace
}  // namespace halvenor
