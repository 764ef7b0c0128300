/*
 * Exercises the JSON reader on its tree output, its error text and its reuse of a target, then
 * runs it over a corpus of files on disk. Hand-written documents come first, with the expected
 * members, numbers and error positions spelled out. The corpus tests then feed each chosen file
 * both to the plain parser and to the alert decoder, and tell malformed text from well-formed text
 * of the wrong shape by whether the error names a line. A file's prefix, n_, y_ or i_, decides
 * which test picks it up.
 */
#include "halvenor_types/json.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "halvenor_types/alerts.hpp"
#include "halvenor_types/news.hpp"

namespace halvenor::json {
namespace {

// Numbers are compared as text because the reader keeps their spelling: -12.50e3 must not come
// back as -12500. Both members called b survive, at indexes 0 and 2, which leaves it to later code
// to notice a duplicate.
TEST(JsonReader, KeepsMemberOrderDuplicatesAndRawNumbers) {
  auto v = parse(R"( {"b": 1, "a": -12.50e3, "b": [true, null, "x"], "c": {}} )");
  ASSERT_TRUE(v) << v.error().description;
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->members.size(), 4u);
  EXPECT_EQ(v->members[0].name, "b");
  EXPECT_EQ(v->members[0].value.text, "1");
  EXPECT_EQ(v->members[1].name, "a");
  EXPECT_EQ(v->members[1].value.kind, Kind::Number);
  EXPECT_EQ(v->members[1].value.text, "-12.50e3");
  EXPECT_EQ(v->members[2].name, "b");
  ASSERT_EQ(v->members[2].value.items.size(), 3u);
  EXPECT_TRUE(v->members[2].value.items[0].is_bool());
  EXPECT_TRUE(v->members[2].value.items[0].boolean);
  EXPECT_TRUE(v->members[2].value.items[1].is_null());
  EXPECT_EQ(v->members[2].value.items[2].text, "x");
  EXPECT_TRUE(v->members[3].value.is_object());
  EXPECT_TRUE(v->members[3].value.members.empty());
}

TEST(JsonReader, UnescapesStringsAndNames) {
  auto v = parse(R"({"n\u00e9\"x": "a\\b\n\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(v) << v.error().description;
  EXPECT_EQ(v->members[0].name, "n\xC3\xA9\"x");
  EXPECT_EQ(v->members[0].value.text, "a\\b\n\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReader, LongStringsAndManyMembersSurviveIntact) {
  std::string big(100000, 'q');
  std::string doc = "[\"" + big + "\"";
  for (int i = 0; i < 1000; ++i) doc += ",{\"k" + std::to_string(i) + "\":" + std::to_string(i) + "}";
  doc += "]";
  auto v = parse(doc);
  ASSERT_TRUE(v) << v.error().description;
  // One long string plus 1000 objects; object k999 therefore sits at index 1000.
  ASSERT_EQ(v->items.size(), 1001u);
  EXPECT_EQ(v->items[0].text, big);
  EXPECT_EQ(v->items[1000].members[0].name, "k999");
  EXPECT_EQ(v->items[1000].members[0].value.text, "999");
}

// A reused target must end up exactly like a fresh parse, whatever it held before.
bool same_tree(const Value& a, const Value& b) {
  // All the fields are compared whatever the kind, so text or items left behind by an earlier
  // parse count as a difference even where the current kind has no use for them. The size checks
  // also keep the indexed loops below within both vectors.
  if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text ||
      a.items.size() != b.items.size() || a.members.size() != b.members.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!same_tree(a.items[i], b.items[i])) return false;
  }
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].name != b.members[i].name) return false;
    if (!same_tree(a.members[i].value, b.members[i].value)) return false;
  }
  return true;
}

TEST(JsonReader, ReusedTargetMatchesAFreshParse) {
  const char* documents[] = {
      R"({"a":[1,2,{"x":"long string value beyond the small buffer"}],"b":{"c":true,"d":null}})",
      R"({"a":"now a string","b":[{"c":1},{"c":2},{"c":3}],"e":false})",
      R"([{"a":[[],{}]},"x",3.5e2,{"k":{"k":{"k":[]}}}])",
      R"({"a":[1,2,{"x":"y"}]})",
      R"("text")",
      "[]",
      R"({"a":{"b":{"c":{"d":[1,[2,[3]]]}}},"a":0})",
      "{}",
  };
  Value reused;
  // Runs all 64 ordered pairs, a document after itself included, so the target passes between
  // objects, arrays and strings of differing depth.
  for (const char* first : documents) {
    for (const char* second : documents) {
      SCOPED_TRACE(std::string(first) + " then " + second);
      ASSERT_TRUE(parse_into(first, reused));
      // The failed parse stops inside a nested object and may leave the target half filled; the
      // next parse has to succeed from that state too.
      ASSERT_FALSE(parse_into("[1,{\"broken\":", reused));
      ASSERT_TRUE(parse_into(second, reused));
      auto fresh = parse(second);
      ASSERT_TRUE(fresh);
      EXPECT_TRUE(same_tree(reused, *fresh));
    }
  }
}

struct ErrorCase {
  const char* name;
  std::string text;
  const char* expected;  // the whole description
};

TEST(JsonReader, ReportsFaultsWithLineAndColumn) {
  // Lines and columns count from 1. At end of input the column is one past the last character: the
  // six characters of the unterminated object give column 7, and empty text gives column 1. For
  // 1e400, too large for a double, the column is the one just after the number.
  const ErrorCase cases[] = {
      {"trailing word", "{} x", "trailing characters at line 1 column 4"},
      {"trailing value after newline", "{\"a\":1}\n  [", "trailing characters at line 2 column 3"},
      {"missing value", "{\"a\":\n  }", "syntax error at line 2 column 3"},
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"unterminated object", "{\"a\":1", "EOF while parsing a value at line 1 column 7"},
      {"number too large", "[1e400]", "number out of range at line 1 column 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().description, c.expected);
  }
}

TEST(JsonReader, RejectsInvalidUtf8AndDeepNesting) {
  // C0 AF is a two-byte spelling of a slash, ED A0 80 encodes the surrogate U+D800, and E2 82
  // lacks the third byte its lead byte announces.
  const std::pair<const char*, std::string> cases[] = {
      {"lone continuation byte", "\"\x80\""},
      {"overlong encoding", "\"\xC0\xAF\""},
      {"encoded surrogate", "\"\xED\xA0\x80\""},
      {"truncated sequence", "\"\xE2\x82\""},
      {"escaped lone surrogate", R"("\ud800")"},
      {"nesting of 200", std::string(200, '[') + std::string(200, ']')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto v = parse(text);
    ASSERT_FALSE(v);
    // Only the presence of a position is required here, so the wording and exact column may change
    // freely.
    EXPECT_NE(v.error().description.find(" at line 1 column "), std::string::npos)
        << v.error().description;
  }
  // Together with the case of 200 this places the nesting limit somewhere from 100 to 199 levels.
  EXPECT_TRUE(parse(std::string(100, '[') + std::string(100, ']')));
}

// The JSONTestSuite parsing corpus: n_ documents must be refused as malformed by both decoders,
// and no y_ document may be called malformed.
std::string read_file(const std::filesystem::path& path) {
  // Binary mode hands over the bytes unchanged, which matters for corpus files with odd line ends
  // or invalid UTF-8. A file that can't be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_syntax_fault(const std::string& description) {
  // Relies on parse errors ending in a position, while shape errors such as a missing field carry
  // none.
  return description.find(" at line ") != std::string::npos;
}

TEST(JsonTestSuite, MalformedDocumentsAreRefused) {
  const std::filesystem::path dir = AM_TESTDATA_DIR "/jsontestsuite/test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("n_")) continue;
    SCOPED_TRACE(name);
    ++count;
    const std::string text = read_file(entry.path());
    auto alert = EvaluatedAlert::from_json_bytes(text);
    ASSERT_FALSE(alert);
    EXPECT_TRUE(is_syntax_fault(alert.error().description)) << alert.error().description;
    auto value = parse(text);
    // Records the failure and moves on, so one run can list several wrongly accepted files.
    if (value) {
      ADD_FAILURE() << "parsed a malformed document";
      continue;
    }
    EXPECT_TRUE(is_syntax_fault(value.error().description)) << value.error().description;
  }
  // The floor keeps the test from passing on an empty or partly copied corpus.
  EXPECT_GT(count, 150);
}

TEST(JsonTestSuite, WellFormedDocumentsAreNeverSyntaxFaults) {
  const std::filesystem::path dir = AM_TESTDATA_DIR "/jsontestsuite/test_parsing";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("y_")) continue;
    SCOPED_TRACE(name);
    ++count;
    const std::string text = read_file(entry.path());
    auto value = parse(text);
    ASSERT_TRUE(value) << value.error().description;
    auto news = NewsContext::from_json(*value);
    // Either outcome is fine for the news decoder, provided a refusal is about shape and not about
    // syntax.
    if (!news) {
      EXPECT_FALSE(is_syntax_fault(news.error().description));
    }
    auto alert = EvaluatedAlert::from_json_bytes(text);
    ASSERT_FALSE(alert);  // none of them is an evaluated alert
    EXPECT_FALSE(is_syntax_fault(alert.error().description)) << alert.error().description;
  }
  EXPECT_GT(count, 90);
}

// Documents whose treatment the standard leaves open must not crash either.
TEST(JsonTestSuite, ImplementationDefinedDocumentsAreHandled) {
  const std::filesystem::path dir = AM_TESTDATA_DIR "/jsontestsuite/test_parsing";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("i_")) continue;
    SCOPED_TRACE(name);
    const std::string text = read_file(entry.path());
    auto alert = EvaluatedAlert::from_json_bytes(text);
    EXPECT_FALSE(alert);
    // The parser may accept or refuse these, and the decoded result is dropped; it's enough that
    // both calls return.
    if (auto value = parse(text)) (void)NewsContext::from_json(*value);
  }
}

}  // namespace
}  // namespace halvenor::json
