/*
 * Checks that text from outside reaches the terminal without characters the terminal would act on,
 * and within a fixed size. The first tests drive the text functions directly: a copying form, a
 * yes-or-no check, an in-place form for strings and lists, and one for a single code point. The
 * later tests feed the same kinds of hostile text through the JSON decoders and through the
 * conversion from an evaluated alert, then compare the finished fields. Those tests would catch a
 * road into a row or news item that skipped the text functions.
 */
#include "alert_monitor_core/terminal_text.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "alert_monitor_core/server_message.hpp"
#include "halvenor_types/alerts.hpp"

namespace alert_monitor {
namespace {

using namespace std::string_literals;
// A std::string rather than a view, so the expected values below can be joined with plain + to
// literals and to each other.
const std::string kR = std::string(kPlaceholder);

TEST(TerminalText, EveryCharacterTheTerminalWouldActOnBecomesOnePlaceholder) {
  // Malformed UTF-8 costs one placeholder per byte, not one per broken sequence: the overlong pair
  // gives two and the three-byte surrogate gives three. The NUL case needs the s suffix, or its
  // text would end at the NUL. The "invalid byte" literal is split because a hex escape would
  // otherwise take the following b as another digit. The cases that speak of words place the
  // character by eight-byte groups: in "abcdefghij\x7f..." DEL is at index 10, inside the second
  // group.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain ASCII", "AAPL", "AAPL"},
      {"printable UTF-8 stays", "μSqueeze — “FDA” € ✓ 𝄞", "μSqueeze — “FDA” € ✓ 𝄞"},
      {"Latin-1 letters after the C1 range", "\u00A0\u00E9\u00FF", "\u00A0\u00E9\u00FF"},
      {"window title", "\x1b]2;X\x07T", kR + "]2;X" + kR + "T"},
      {"erase screen and home", "\x1b[2J\x1b[H", kR + "[2J" + kR + "[H"},
      {"NUL", "a\0b"s, "a" + kR + "b"},
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a" + kR + "b" + kR + "c" + kR + "d"},
      {"unit separator U+001F", "\x1f", kR},
      {"DEL", "\x7f", kR},
      {"C1 first and last", "\u0080x\u009F", kR + "x" + kR},
      {"C1 CSI", "\u009B" "31m", kR + "31m"},
      {"line separator", "A\u2028B", "A" + kR + "B"},
      {"paragraph separator", "\u2029", kR},
      {"embedding and override U+202A-U+202E", "\u202A\u202B\u202C\u202D\u202E",
       kR + kR + kR + kR + kR},
      {"isolates U+2066-U+2069", "\u2066\u2067\u2068\u2069", kR + kR + kR + kR},
      {"neighbours of the bidirectional ranges", "\u2027\u202F\u2065\u206A",
       "\u2027\u202F\u2065\u206A"},
      {"invalid byte", "a\xff" "b", "a" + kR + "b"},
      {"truncated sequence at the end", "a\xe2\x80", "a" + kR + kR},
      {"overlong form", "\xc0\xaf", kR + kR},
      {"encoded surrogate", "\xed\xa0\x80", kR + kR + kR},
      {"space and tilde in whole words", "~ ~ ~ ~ ~ ~ ~ ~ ", "~ ~ ~ ~ ~ ~ ~ ~ "},
      {"control after whole words", "abcdefghijklmno\x1f", "abcdefghijklmno" + kR},
      {"DEL inside the second word", "abcdefghij\x7fklmnop", "abcdefghij" + kR + "klmnop"},
      {"escape first in the second word", "abcdefgh\x1b[31mxyz", "abcdefgh" + kR + "[31mxyz"},
      {"printable UTF-8 inside a word", "abcdefgh\u20ACbcdefgh", "abcdefgh\u20ACbcdefgh"},
      {"line separator inside a word", "abcdefghijk\u2028mnop", "abcdefghijk" + kR + "mnop"},
  };
  // Each case goes through all three forms, so they cannot drift apart in what they count as safe.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminal_safe_copy(c.text), c.expected);
    // The check must say yes exactly when the copy would change nothing; a wrong yes would let a
    // control character through, and a wrong no would report harmless text as unsafe.
    EXPECT_EQ(terminal_safe_as_is(c.text), c.text == c.expected);
    std::string in_place = c.text;
    keep_terminal_safe(in_place);
    EXPECT_EQ(in_place, c.expected);
  }
}

// A code point on its own follows the same rule as text, but the replacement is a single char32_t
// instead of the placeholder's bytes. U+0085 stands for the C1 range and U+202E for the
// bidirectional controls.
TEST(TerminalText, TypeCodeCharacter) {
  EXPECT_EQ(terminal_safe(U'H'), U'H');
  EXPECT_EQ(terminal_safe(U'\u03BC'), U'\u03BC');
  EXPECT_EQ(terminal_safe(U'\x1b'), kPlaceholderChar);
  EXPECT_EQ(terminal_safe(U'\u0085'), kPlaceholderChar);
  EXPECT_EQ(terminal_safe(U'\u202E'), kPlaceholderChar);
}

TEST(TerminalText, SafeShortTextIsLeftInPlace) {
  // At 68 bytes this is too long for the buffer common std::string implementations keep inside the
  // object, so data() points at the heap and a swap to new storage would show in the comparison.
  std::string text = "Abcd Therapeutics receives FDA approval for its lead candidate today";
  const char* storage = text.data();
  keep_terminal_safe(text);
  EXPECT_EQ(text.data(), storage);
}

// The bound counts bytes of the result, but the cut never splits a character. With three-byte
// characters, 1365 of them make 4095 bytes and one more would make 4098, so 4095 are kept. The
// 2000 escapes start below the bound but grow to 6000 bytes as placeholders, and are cut at the
// same place.
TEST(TerminalText, LongTextIsCutAtACharacterAndItsStorageGiven) {
  const struct {
    const char* name;
    std::string text;
    std::size_t kept_bytes;
  } cases[] = {
      {"one byte a character", std::string(1 << 20, 'x'), kKeptTextBytes},
      // 4096 is not a multiple of 3: the cut falls before the character that would not fit.
      {"three bytes a character", [] {
         std::string t;
         for (int i = 0; i < 2000; ++i) t += "€";
         return t;
       }(),
       4095},
      {"placeholders count by their own bytes", std::string(2000, '\x1b'), 4095},
      {"exactly the bound", std::string(kKeptTextBytes, 'y'), kKeptTextBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.text;
    keep_terminal_safe(text);
    EXPECT_EQ(text.size(), c.kept_bytes);
    // Shrinking a string normally leaves its capacity alone, so without this check a cut megabyte
    // could still hold all its memory. The 64 bytes allow for some rounding up of the allocation.
    EXPECT_LE(text.capacity(), kKeptTextBytes + 64);
    EXPECT_TRUE(terminal_safe_as_is(text));
    // Thirty bytes are ten whole "€", so taking the sample does not itself break a character. The
    // comparison uses the length of the safe text, since placeholders may make it differ from the
    // 30 source bytes.
    const std::string expected_start = terminal_safe_copy(c.text.substr(0, 30), 30);
    EXPECT_EQ(text.substr(0, expected_start.size()), expected_start);
  }
}

// The byte bound is shared by the whole list, not given to each entry. In the last case 4000 bytes
// of a leave 96 for b, whose 200 are cut to that, and "c" is dropped because nothing is left.
TEST(TerminalText, ListsKeepTheirFirstEntriesWithinOneBound) {
  const struct {
    const char* name;
    std::vector<std::string> list;
    std::vector<std::string> expected;
  } cases[] = {
      {"short list unchanged", {"fda", "approval"}, {"fda", "approval"}},
      {"entries made safe", {"a\x1b", "\u2028"}, {"a" + kR, kR}},
      {"entries past the count dropped", std::vector<std::string>(100000, "k"),
       std::vector<std::string>(kKeptListEntries, "k")},
      {"text past the bound dropped",
       {std::string(4000, 'a'), std::string(200, 'b'), "c"},
       {std::string(4000, 'a'), std::string(kKeptTextBytes - 4000, 'b')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> list = c.list;
    keep_terminal_safe(list);
    EXPECT_EQ(list, c.expected);
    // Dropping entries must also give back the vector's storage, here first sized for 100000
    // strings.
    EXPECT_LE(list.capacity(), kKeptListEntries);
  }
}

// The rows and news that the decoders hand on: every road into a row passes the same rule.
constexpr std::string_view kHostileRow =
    R"({"timestamp":"2024-05-01T13:30:05+00:00","symbol":"\u001b]2;X\u0007T",)"
    R"("alert_type":"hod_break","alert_type_code":"\u001b","alert_type_display":"HOD\u009bBreak",)"
    R"("price":4.12,"move_amount":0.05,"move_percent":1.23,"volume":1500000,)"
    R"("volume_display":"1.5M","volume_ratio":3.4,"tier":"A","tier_display":"A",)"
    R"("details":"Lvl","company_name":"Acme\u2028Corp","sector":"\u202eHealth",)"
    R"("industry":"Bio\ttech","data_source":"ws\r","country":"U\u0000S",)"
    R"("recommendation":"TAKE","confidence_score":0.82,"reasoning":["r\n"],)"
    R"("breaking_news_keywords":["fda\u2066"],"has_breaking_news":true,)"
    R"("news_headline":"\u001b[2J\u001b[H"})";

// Shared by both decoders, so they are held to identical results. The raw literal spells its
// controls as JSON escapes, which become real characters only in parsing; cleaning the undecoded
// message would therefore miss them. The country field also shows that an embedded NUL does not
// end the text.
void expect_hostile_row_made_safe(const AlertRow& row) {
  EXPECT_EQ(row.symbol, kR + "]2;X" + kR + "T");
  EXPECT_EQ(row.alert_type_code, kPlaceholderChar);
  EXPECT_EQ(row.alert_type_display, "HOD" + kR + "Break");
  EXPECT_EQ(row.company_name, "Acme" + kR + "Corp");
  EXPECT_EQ(row.sector, kR + "Health");
  EXPECT_EQ(row.industry, "Bio" + kR + "tech");
  EXPECT_EQ(row.data_source, "ws" + kR);
  EXPECT_EQ(row.country, "U" + kR + "S");
  EXPECT_EQ(row.reasoning, std::vector<std::string>{"r" + kR});
  EXPECT_EQ(row.breaking_news_keywords, std::vector<std::string>{"fda" + kR});
  EXPECT_EQ(row.news_headline, kR + "[2J" + kR + "[H");
}

TEST(TerminalText, ServerRowsAreSafeOnEveryDecodingRoad) {
  const std::string message = R"({"type":"Alert","data":)" + std::string(kHostileRow) + "}";
  {
    SCOPED_TRACE("straight from the parser's events");
    auto alert = decode_server_alert_direct(message);
    ASSERT_TRUE(alert);
    expect_hostile_row_made_safe(alert->data.row);
  }
  {
    SCOPED_TRACE("through the tree");
    // This decoder can return other kinds of message too, hence the std::get, which throws and so
    // fails the test if the result is not an Alert.
    auto decoded = decode_server_message_tree(message);
    ASSERT_TRUE(decoded);
    expect_hostile_row_made_safe(std::get<server_message::Alert>(*decoded).data.row);
  }
}

// The bound must hold on both decoding roads. The headline is filled with one-byte characters, so
// the cut falls exactly at kKeptTextBytes.
TEST(TerminalText, LargeServerRowKeepsOnlyTheBound) {
  const std::string huge(1000000, 'h');
  std::string data(kHostileRow);
  data.replace(data.find("\\u001b[2J\\u001b[H"), 16, huge);
  const std::string message = R"({"type":"Alert","data":)" + data + "}";
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "tree");
    AlertRow row;
    if (direct) {
      row = decode_server_alert_direct(message).value().data.row;
    } else {
      row = std::get<server_message::Alert>(decode_server_message_tree(message).value()).data.row;
    }
    ASSERT_TRUE(row.news_headline);
    EXPECT_EQ(*row.news_headline, huge.substr(0, kKeptTextBytes));
  }
}

// These values never pass through a JSON decoder, so from_evaluated has to apply the rule itself.
// The subscription type, 1 MiB long, shows that it applies the size bound as well as the
// replacement.
TEST(TerminalText, EvaluatedAlertRowsAreSafe) {
  halvenor::EvaluatedAlert v;
  v.enriched.alert.symbol = "\x1b]2;X\x07T";
  v.enriched.alert.data_source = "ws\r";
  v.enriched.company_name = "Acme\u2028Corp";
  v.enriched.sector = "\u202eHealth";
  v.enriched.industry = "Bio\ttech";
  v.enriched.country = "U\0S"s;
  v.enriched.news_headline = "\x1b[2J\x1b[H";
  v.enriched.breaking_news_keywords = std::vector<std::string>{"fda\u2066"};
  v.enriched.subscription_type = std::string(1 << 20, 's');
  v.reasoning = {"r\n"};
  const AlertRow row = AlertRow::from_evaluated(v);
  EXPECT_EQ(row.symbol, kR + "]2;X" + kR + "T");
  EXPECT_EQ(row.company_name, "Acme" + kR + "Corp");
  EXPECT_EQ(row.sector, kR + "Health");
  EXPECT_EQ(row.industry, "Bio" + kR + "tech");
  EXPECT_EQ(row.data_source, "ws" + kR);
  EXPECT_EQ(row.country, "U" + kR + "S");
  EXPECT_EQ(row.reasoning, std::vector<std::string>{"r" + kR});
  EXPECT_EQ(row.breaking_news_keywords, std::vector<std::string>{"fda" + kR});
  EXPECT_EQ(row.news_headline, kR + "[2J" + kR + "[H");
  EXPECT_EQ(row.subscription_type, std::string(kKeptTextBytes, 's'));
}

// News takes its own path through the decoder and nests text more deeply, so the fields of an
// article and the entries of its keyword list are checked as well as the top-level ones.
TEST(TerminalText, NewsContextsAreSafe) {
  const std::string message =
      R"({"type":"NewsContext","data":{"symbol":"A\u001bB","timestamp":"2024-05-01T13:30:05Z",)"
      R"("has_breaking_news":true,"articles":[{"provider":"p\u0007","article_id":"1",)"
      R"("headline":"\u001b]0;owned\u0007Deal","article_time":"2024-05-01T13:29:00Z",)"
      R"("matched_keywords":["m\n"]}],"lookback_minutes":30,"keywords":["deal\u2029"]}})";
  auto decoded = decode_server_message(message);
  ASSERT_TRUE(decoded);
  const auto& news = std::get<server_message::NewsContext>(*decoded).data;
  EXPECT_EQ(news.symbol, "A" + kR + "B");
  EXPECT_EQ(news.keywords, std::vector<std::string>{"deal" + kR});
  // Stops the test here if the count is wrong, because the lines below index the first article.
  ASSERT_EQ(news.articles.size(), 1u);
  EXPECT_EQ(news.articles[0].headline, kR + "]0;owned" + kR + "Deal");
  EXPECT_EQ(news.articles[0].provider, "p" + kR);
  EXPECT_EQ(news.articles[0].matched_keywords, std::vector<std::string>{"m" + kR});
}

}  // namespace
}  // namespace alert_monitor
