// The direct reading of Alert messages against the tree reading: for every text, the same row or
// the same error text, and the direct reading taken where it should be.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alert_monitor_core/server_message.hpp"
#include "server_test_data.hpp"

namespace alert_monitor {
namespace {

using test_data::kNewsData;
using test_data::kRowData;

// A row with every field present.
constexpr std::string_view kFullRow =
    R"({"timestamp":"2024-05-01T09:30:05.250-04:00",)"
    R"("bar_timestamp":"2024-05-01T09:29:00-04:00","symbol":"ABCD","alert_type":"hod_break",)"
    R"("alert_type_code":"H","alert_type_display":"HOD Break","price":12.5,"move_amount":0.15,)"
    R"("move_percent":1.25,"volume":1523400,"volume_display":"1.5M","volume_ratio":3.2,)"
    R"("tier":"A","tier_display":"A","details":"Lvl: $12.35","country":"US",)"
    R"x("float_display":"12.5M(14%)","float_shares":12500000,"short_percent":14.5,)x"
    R"("reverse_split_date":"2023-11-15T00:00:00Z","market_cap_display":"$245M",)"
    R"("company_name":"Abcd Therapeutics Holdings Inc.","sector":"Healthcare",)"
    R"("industry":"Biotechnology","data_source":"polygon-ws","recommendation":"TAKE",)"
    R"("confidence_score":0.82,"historical_win_rate":0.61,"sample_size":214,)"
    R"("reasoning":["Tier A setup","Fresh catalyst"],"reversal_signals":[],)"
    R"("breaking_news_keywords":["fda","approval"],"has_breaking_news":true,)"
    R"("news_sentiment":0.65,"latest_news_ts":"2024-05-01T13:25:00.250+00:00",)"
    R"("news_headline":"Abcd receives approval","subscription_type":"premium","break_count":4,)"
    R"("acceleration_ratio":2.5,"break_velocity":2.0,"move_from_close":25.0})";

// Wraps `data` in the object form with "type" ahead of "data", the order in which the direct
// reading can take the payload as it arrives. The argument is pasted in unchecked, so a broken row
// gives a broken message, as some rows of the tables need.
std::string message(std::string_view data) {
  return R"({"type":"Alert","data":)" + std::string(data) + "}";
}

// `text` with its first `from` replaced by `to`.
std::string with(std::string_view text, std::string_view from, std::string_view to) {
  // Works on a copy, so one base text can serve many rows, each differing from it by a single
  // edit.
  std::string out(text);
  // Only the first match counts, so `from` has to be long enough to hit the intended place.
  // Passing `"symbol"` with its quotes finds the member name, and a replacement such as
  // `"x":1,"symbol"` puts a new member in front of it.
  const auto at = out.find(from);
  // Without this check, a pattern that no longer occurs would leave the text unedited and the row
  // would quietly test the base message. EXPECT is used since ASSERT needs a function returning
  // void; the test goes on, but is marked as failed.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// Builds a headline in its JSON spelling, without the surrounding quotes, which the caller adds.
// It is long and dense with escapes, so a string that has to be unescaped piece by piece over a
// great length is compared too.
std::string long_escaped_headline() {
  std::string s;
  for (int i = 0; i < 3000; ++i) s += R"(ab\"\u00e9\n)";
  return s;
}

// One row of a table: a whole message text and whether the direct reading under test is expected
// to accept it. False does not mean that the text is invalid, as the tree reading may still decode
// it. What the tree makes of a text is not stored here; the tests ask it at run time.
struct Case {
  const char* name;
  std::string text;
  bool direct;  // the direct reading takes it
};

// Rows for the alert-only direct reading. A false row is either a text that the tree refuses as
// well or one left to the tree: "data before type" is decoded there, since read_object holds the
// data until the type is known, and valid news, status and ping messages are false just because
// they are not alerts.
std::vector<Case> cases() {
  // Base for most rows. Edits that remove a member take its comma along, so the text stays valid
  // JSON and the row tests the absent field, not a syntax error.
  const std::string full = message(kFullRow);
  // Numeric rows sit at or past a limit: 2147483648 is one more than a signed 32-bit integer
  // holds, and 1e400 is beyond the largest double, about 1.8e308. "duplicate data" cuts the final
  // brace off the base text to append a second member before closing it again.
  return {
      {"row with an unknown member", message(kRowData), true},
      {"full row", full, true},
      {"array form", R"(["Alert",)" + std::string(kFullRow) + "]", true},
      {"white space", " \n{ \"type\" : \"Alert\" ,\t\"data\" :\r\n" + std::string(kFullRow) + " } \n",
       true},
      {"escaped key", with(full, R"("type")", R"("typ\u0065")"), true},
      {"top-level unknown members",
       R"({"id":{"a":[1,{"b":null}]},"type":"Alert","seq":7,"data":)" + std::string(kFullRow) +
           R"(,"extra":[{},[],"x"]})",
       true},
      {"unknown row members nested",
       with(full, R"("symbol")", R"("x":{"a":[1,{"b":[null,true]}],"c":"d"},"y":[[],{}],"symbol")"),
       true},
      {"escaped strings", with(full, R"("ABCD")", R"("\u00e9\"\\\/\b")"), true},
      {"long escaped string", with(full, R"("Abcd receives approval")",
                                   "\"" + long_escaped_headline() + "\""),
       true},
      {"exponent", with(full, R"("price":12.5)", R"("price":1.25E+1)"), true},
      {"minus zero", with(full, R"("move_amount":0.15)", R"("move_amount":-0)"), true},
      {"minus zero integer", with(full, R"("volume":1523400)", R"("volume":-0)"), true},
      {"huge integer as f64", with(full, R"("price":12.5)", R"("price":123456789012345678901234)"),
       true},
      {"huge integer as i64", with(full, R"("volume":1523400)", R"("volume":99999999999999999999)"),
       false},
      {"out of range double", with(full, R"("price":12.5)", R"("price":1e400)"), false},
      {"out of range double skipped", with(full, R"("symbol")", R"("x":[1e400],"symbol")"), false},
      {"i32 overflow", with(full, R"("sample_size":214)", R"("sample_size":2147483648)"), false},
      {"u32 negative", with(full, R"("break_count":4)", R"("break_count":-1)"), false},
      {"fraction for integer", with(full, R"("volume":1523400)", R"("volume":1.5)"), false},
      {"null optional string", with(full, R"("country":"US")", R"("country":null)"), true},
      {"null optional number", with(full, R"("float_shares":12500000)", R"("float_shares":null)"),
       true},
      {"null optional time",
       with(full, R"("bar_timestamp":"2024-05-01T09:29:00-04:00")", R"("bar_timestamp":null)"),
       true},
      {"null required string", with(full, R"("symbol":"ABCD")", R"("symbol":null)"), false},
      {"null required number", with(full, R"("price":12.5)", R"("price":null)"), false},
      {"null defaulted list",
       with(full, R"("reversal_signals":[])", R"("reversal_signals":null)"), false},
      {"null defaulted bool",
       with(full, R"("has_breaking_news":true)", R"("has_breaking_news":null)"), false},
      {"missing required", with(full, R"("symbol":"ABCD",)", ""), false},
      {"missing defaulted", with(full, R"("reversal_signals":[],)", ""), true},
      {"duplicate row field", with(full, R"("symbol":"ABCD")", R"("symbol":"ABCD","symbol":"X")"),
       false},
      {"duplicate type", with(full, R"("type":"Alert")", R"("type":"Alert","type":"Alert")"),
       false},
      {"duplicate data", full.substr(0, full.size() - 1) + R"(,"data":{}})", false},
      {"data before type", R"({"data":)" + std::string(kFullRow) + R"(,"type":"Alert"})", false},
      {"string for number", with(full, R"("price":12.5)", R"("price":"12.5")"), false},
      {"number for string", with(full, R"("symbol":"ABCD")", R"("symbol":5)"), false},
      {"list element not a string",
       with(full, R"("reasoning":["Tier A setup")", R"("reasoning":[1,"Tier A setup")"), false},
      {"list nested", with(full, R"("reasoning":[)", R"("reasoning":[[],)"), false},
      {"string for list", with(full, R"("reasoning":[)", R"("reasoning":"x","y":[)"), false},
      {"enum as map", with(full, R"("alert_type":"hod_break")", R"("alert_type":{"hod_break":null})"),
       false},
      {"unknown enum", with(full, R"("tier":"A")", R"("tier":"Z")"), false},
      {"two characters", with(full, R"("alert_type_code":"H")", R"("alert_type_code":"HH")"),
       false},
      {"bad time", with(full, R"("2023-11-15T00:00:00Z")", R"("2023-11-15")"), false},
      {"invalid UTF-8", with(full, "ABCD", "AB\xC3\x28"), false},
      {"truncated", full.substr(0, full.size() / 2), false},
      {"trailing characters", full + "x", false},
      {"too deep", with(full, R"("symbol")", "\"x\":" + std::string(200, '[') +
                                                 std::string(200, ']') + ",\"symbol\""),
       false},
      {"data not an object", R"({"type":"Alert","data":[1]})", false},
      {"data null", R"({"type":"Alert","data":null})", false},
      {"alert without data", R"({"type":"Alert"})", false},
      {"array form too long", R"(["Alert",)" + std::string(kFullRow) + ",1]", false},
      {"array form type second", R"([)" + std::string(kFullRow) + R"(,"Alert"])", false},
      {"news", R"({"type":"NewsContext","data":)" + std::string(kNewsData) + "}", false},
      {"status", R"({"type":"Status","data":{"connected":true}})", false},
      {"ping", R"({"type":"Ping"})", false},
      {"lower-case type", R"({"type":"alert","data":{}})", false},
      {"scalar document", R"("Alert")", false},
  };
}

// Reads each text three ways and takes the tree reading as the reference for both the values and
// the error texts. A new row needs only its text and flag, because the expected result comes from
// the tree.
TEST(ServerMessageDirect, AgreesWithTheTreeReading) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Called on its own since decode_server_message does not tell which way it went.
    const auto direct = decode_server_alert_direct(c.text);
    const auto tree = decode_server_message_tree(c.text);
    // May run the tree reading a second time on this thread and so overwrite the parse tree that
    // produced `tree`. The earlier result stays usable because decoded messages do not refer to
    // that parse tree.
    const auto used = decode_server_message(c.text);
    // Pins the route, not the result. If the direct reading began to give up on ordinary alerts,
    // the fallback would still yield equal rows and the comparisons below would pass.
    EXPECT_EQ(direct.has_value(), c.direct);
    // Has to stop the test on a mismatch: the code below reads error() or the value of both
    // results on the strength of this one comparison.
    ASSERT_EQ(used.has_value(), tree.has_value());
    if (!tree) {
      // Giving up on a valid text only costs a second reading, but accepting a text that the tree
      // refuses would let a bad message through, so this must hold for each refused row.
      EXPECT_FALSE(direct.has_value());
      EXPECT_EQ(used.error().description, tree.error().description);
      continue;
    }
    // Also fatal, as std::get further down would throw if `used` held another alternative than the
    // tree's.
    ASSERT_EQ(used->index(), tree->index());
    const auto* tree_alert = std::get_if<server_message::Alert>(&*tree);
    // A valid message of another kind, such as the "ping" row. The alert-only reading must have
    // turned it down, and there is no row to compare.
    if (tree_alert == nullptr) {
      EXPECT_FALSE(direct.has_value());
      continue;
    }
    EXPECT_TRUE(std::get<server_message::Alert>(*used).data.row == tree_alert->data.row);
    // Empty for alerts that only the tree takes, such as "data before type"; the flag check above
    // has already judged whether that was expected.
    if (direct) {
      EXPECT_TRUE(direct->data.row == tree_alert->data.row);
    }
  }
}

// The comparison above would miss a field the equality does not look at; spot-check the values.
TEST(ServerMessageDirect, ReadsEveryKindOfField) {
  auto text = with(message(kFullRow), R"("ABCD")", R"("\u00e9\"")");
  text = with(text, R"("country":"US")", R"("country":null)");
  const auto direct = decode_server_alert_direct(text);
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(direct.has_value());
  const AlertRow& row = direct->data.row;
  EXPECT_EQ(row.symbol, "\xC3\xA9\"");
  // A null for an optional field must leave it empty, not set to an empty string.
  EXPECT_FALSE(row.country.has_value());
  EXPECT_EQ(row.price, 12.5);
  EXPECT_EQ(row.volume, 1523400);
  EXPECT_EQ(row.alert_type, halvenor::AlertType::HodBreak);
  EXPECT_EQ(row.alert_type_code, U'H');
  EXPECT_EQ(row.reasoning, (std::vector<std::string>{"Tier A setup", "Fresh catalyst"}));
  EXPECT_EQ(row.breaking_news_keywords, (std::vector<std::string>{"fda", "approval"}));
  EXPECT_EQ(row.sample_size, 214);
  EXPECT_EQ(row.break_count, 4U);
  EXPECT_EQ(row.news_headline, "Abcd receives approval");
  EXPECT_TRUE(row.has_breaking_news);
}

// Every kind of message is read straight from the parser's events too: the direct reading of the
// whole protocol takes what it should, and nothing the tree refuses, and reads it as the tree does.
TEST(ServerMessageDirect, EveryKindAgreesWithTheTreeReading) {
  // Base text for the news rows, built like the alert's, with the shared news data pasted in as it
  // stands.
  const std::string news = R"({"type":"NewsContext","data":)" + std::string(kNewsData) + "}";
  // One article as an object with named members; the array spelling below carries the same five
  // values in the same order without names. Rows use both in a single list to show that the forms
  // can be mixed.
  const std::string article =
      R"({"provider":"p","article_id":"a-1","headline":"Deal signed",)"
      R"("article_time":"2024-05-01T09:25:00-04:00","matched_keywords":["deal"]})";
  const std::string article_array =
      R"(["p","a-1","Deal signed","2024-05-01T09:25:00-04:00",["deal"]])";
  // Shortens the single-edit rows. The patterns must occur in the shared news data, or the check
  // in `with` fails the test.
  const auto news_with = [&](std::string_view from, std::string_view to) {
    return with(news, from, to);
  };
  // Here the flag speaks for the direct reading of the whole protocol, so news, status and ping
  // rows that are false in cases() are true. The order rule remains: "status data before type" is
  // false, though the tree reads it. Ping accepts absent or null data in the object form, but its
  // array form needs both elements, so `["Ping"]` is refused while `["Ping",null]` is taken.
  const std::vector<Case> table = {
      {"news", news, true},
      {"news with articles in both forms",
       news_with(R"("articles":[])", R"("articles":[)" + article + "," + article_array + "]"),
       true},
      {"news as an array of seven",
       R"({"type":"NewsContext","data":["NXGN","2024-05-01T13:30:05Z",true,[],30,["a"],null]})",
       true},
      {"news as an array of six",
       R"({"type":"NewsContext","data":["NXGN","2024-05-01T13:30:05Z",true,[],30,["a"]]})", false},
      {"news as an array of eight",
       R"({"type":"NewsContext","data":["NXGN","2024-05-01T13:30:05Z",true,[],30,["a"],null,1]})",
       false},
      {"news message as an array", R"(["NewsContext",)" + std::string(kNewsData) + "]", true},
      {"news with an unknown member", news_with(R"("symbol")", R"("source":{"a":[1]},"symbol")"),
       true},
      {"news sentiment null", news_with(R"("news_sentiment":0.5)", R"("news_sentiment":null)"),
       true},
      {"news without keywords", news_with(R"(,"keywords":["agreement"])", ""), false},
      {"news keywords twice", news_with(R"("keywords")", R"("keywords":[],"keywords")"), false},
      {"news lookback -1", news_with(R"("lookback_minutes":30)", R"("lookback_minutes":-1)"),
       false},
      {"news lookback too large",
       news_with(R"("lookback_minutes":30)", R"("lookback_minutes":5000000000)"), false},
      {"article without headline",
       news_with(R"("articles":[])", R"("articles":[)" + with(article, R"("headline":"Deal signed",)", "") + "]"),
       false},
      {"article array form too short",
       news_with(R"("articles":[])", R"("articles":[["p","a-1"]])"), false},
      {"article a string", news_with(R"("articles":[])", R"("articles":["p"])"), false},
      {"articles an object", news_with(R"("articles":[])", R"("articles":{})"), false},
      {"news data null", R"({"type":"NewsContext","data":null})", false},
      {"news data a string", R"({"type":"NewsContext","data":"x"})", false},
      {"status", R"({"type":"Status","data":{"connected":true}})", true},
      {"status false with an extra member",
       R"({"type":"Status","data":{"connected":false,"reason":"x"}})", true},
      {"status as an array", R"(["Status",{"connected":true}])", true},
      {"status data before type", R"({"data":{"connected":true},"type":"Status"})", false},
      {"status empty", R"({"type":"Status","data":{}})", false},
      {"status data an array", R"({"type":"Status","data":[true]})", false},
      {"status connected a string", R"({"type":"Status","data":{"connected":"yes"}})", false},
      {"status connected twice",
       R"({"type":"Status","data":{"connected":true,"connected":false}})", false},
      {"status without data", R"({"type":"Status"})", false},
      {"ping", R"({"type":"Ping"})", true},
      {"ping null", R"({"type":"Ping","data":null})", true},
      {"ping with an unknown member", R"({"id":7,"type":"Ping"})", true},
      {"ping as an array", R"(["Ping",null])", true},
      {"ping as a short array", R"(["Ping"])", false},
      {"ping data an object", R"({"type":"Ping","data":{}})", false},
      {"ping data zero", R"({"type":"Ping","data":0})", false},
      {"ping twice typed", R"({"type":"Ping","type":"Ping"})", false},
      {"ping then text", R"({"type":"Ping"}x)", false},
      {"ping then white space", "{\"type\":\"Ping\"} \n", true},
      {"empty text", "", false},
      {"type a number", R"({"type":1})", false},
      {"unknown variant", R"({"type":"alert","data":{}})", false},
      {"no type", R"({"data":{}})", false},
      {"alert", message(kRowData), true},
      {"alert data an array", R"({"type":"Alert","data":[1]})", false},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const auto direct = decode_server_message_direct(c.text);
    const auto tree = decode_server_message_tree(c.text);
    // Starts from a result already holding an Alert, so news, status and ping rows also check that
    // this prepared alternative is replaced by the right one.
    const auto used = decode_server_message(c.text);
    EXPECT_EQ(direct.has_value(), c.direct);
    ASSERT_EQ(used.has_value(), tree.has_value());
    if (!tree) {
      EXPECT_FALSE(direct.has_value());
      // Error texts come from the tree alone, so a refused message must read the same to callers
      // whichever reading saw it first.
      EXPECT_EQ(used.error().description, tree.error().description);
      continue;
    }
    // Puts both results through the same checks against the tree. `direct` is empty for rows that
    // only the tree takes, and then gives a null pointer that the loop skips.
    for (const ServerMessage* m : {&*used, direct ? &*direct : nullptr}) {
      if (m == nullptr) continue;
      // Settles the kind before std::get is used on the tree's message. For a Ping this is the
      // whole comparison, since it has no branch below.
      ASSERT_EQ(m->index(), tree->index());
      if (const auto* a = std::get_if<server_message::Alert>(m)) {
        EXPECT_TRUE(a->data.row == std::get<server_message::Alert>(*tree).data.row);
      } else if (const auto* n = std::get_if<server_message::NewsContext>(m)) {
        // Both readings pass news through keep_terminal_safe before returning it, so the values
        // compared here are the treated ones.
        EXPECT_TRUE(n->data == std::get<server_message::NewsContext>(*tree).data);
      } else if (const auto* s = std::get_if<server_message::Status>(m)) {
        EXPECT_EQ(s->connected, std::get<server_message::Status>(*tree).connected);
      }
    }
  }
}

}  // namespace
}  // namespace alert_monitor
