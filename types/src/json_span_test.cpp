/*
 * Checks that the span functions return the exact source text of a value, inner white space and
 * escapes included, and that single_line changes line breaks between tokens only. Cases are tables
 * of text and expected result, where nullopt means nothing was found. The member, element and
 * single-line tests also run the full reader on their inputs, since the scanners rely on valid
 * JSON.
 */
#include "halvenor_types/json_span.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "halvenor_types/json.hpp"

namespace halvenor::json {
namespace {

struct SpanCase {
  const char* name;
  std::string_view text;
  std::optional<std::string_view> expected;
};

TEST(JsonSpan, MemberNamedData) {
  const SpanCase cases[] = {
      {"object value", R"({"type":"Alert","data":{"a":1}})", R"({"a":1})"},
      {"data first", R"({"data":[1,2],"type":"Alert"})", "[1,2]"},
      {"white space and line breaks kept inside", "{ \"type\" : \"X\" ,\r\n \"data\" :\n {\"a\" :\n 1 }\n}",
       "{\"a\" :\n 1 }"},
      {"braces and quotes inside strings",
       R"({"type":"}","data":{"s":"\"{[}]\\","t":"]"},"x":1})", R"({"s":"\"{[}]\\","t":"]"})"},
      {"nested member of the same name is not taken", R"({"x":{"data":1},"data":2})", "2"},
      {"string value", R"({"data":"a\"b"})", R"("a\"b")"},
      {"number value", R"({"data":-1.5e3 ,"b":true})", "-1.5e3"},
      {"literal value last", R"({"a":1,"data":null})", "null"},
      {"escaped name", R"({"d\u0061ta":{"k":[]}})", R"({"k":[]})"},
      {"no such member", R"({"type":"Ping"})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"not an object", R"(["Alert",{"a":1}])", std::nullopt},
      {"first of two", R"({"data":1,"data":2})", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(parse(c.text)) << "the case must be valid JSON";
    EXPECT_EQ(member_span(c.text, "data"), c.expected);
  }
}

// Indexes count from 0, and one equal to the number of elements finds nothing. The "]" inside a
// string must not end the nested array early.
TEST(JsonSpan, ArrayElement) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t index;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {"second of two", R"(["Alert",{"a":[1,{"b":"]"}]}])", 1, R"({"a":[1,{"b":"]"}]})"},
      {"first", R"( [ "NewsContext" , {} ] )", 0, R"("NewsContext")"},
      {"line breaks between", "[\"Alert\",\n\r\n{\"a\":1}\n]", 1, R"({"a":1})"},
      {"number elements", "[1,22,333]", 2, "333"},
      {"past the end", R"(["Ping"])", 1, std::nullopt},
      {"empty array", "[]", 0, std::nullopt},
      {"not an array", R"({"a":1})", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(parse(c.text)) << "the case must be valid JSON";
    EXPECT_EQ(element_span(c.text, c.index), c.expected);
  }
}

TEST(JsonSpan, WholeValue) {
  const SpanCase cases[] = {
      {"object with white space around", " \r\n{\"a\": 1}\n ", R"({"a": 1})"},
      {"bare string", R"("x")", R"("x")"},
      {"number", " 12 ", "12"},
      {"only white space", " \n", std::nullopt},
  };
  // There is no parse check here, because a text of white space alone is no JSON value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_span(c.text), c.expected);
  }
}

// In the raw literals \n is a backslash and a letter, which has to stay; in the ordinary literals
// it is a real line break, which becomes a space.
TEST(JsonSpan, SingleLineReplacesOnlyLineBreaksBetweenTokens) {
  struct Case {
    const char* name;
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"one line already", R"({"a":"b"})", R"({"a":"b"})"},
      {"CR LF between tokens", "{\r\n\"a\":\n1\r}", "{  \"a\": 1 }"},
      {"escaped line breaks in strings stay", R"({"a":"x\ny\r\\"})", R"({"a":"x\ny\r\\"})"},
      {"escaped quote does not end the string", "{\"a\":\"\\\"\",\n\"b\":2}", "{\"a\":\"\\\"\", \"b\":2}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = single_line(c.text);
    EXPECT_EQ(line, c.expected);
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos);
    // Still the same JSON value.
    auto before = parse(c.text);
    auto after = parse(line);
    // Both trees have to exist before their members are read below.
    ASSERT_TRUE(before && after);
    EXPECT_EQ(before->members.size(), after->members.size());
  }
}

}  // namespace
}  // namespace halvenor::json
