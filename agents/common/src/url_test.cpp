#include "halvenor_common/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenor {
namespace {

TEST(MaskUrlPasswordTest, ShowsThePasswordAsThreeAsterisks) {
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"user and password", "amqp://guest:secret@127.0.0.1:5672/%2f",
       "amqp://guest:***@127.0.0.1:5672/%2f"},
      {"no credentials", "amqp://localhost:5672", "amqp://localhost:5672"},
      {"user only", "amqp://guest@localhost/", "amqp://guest@localhost/"},
      {"empty password", "amqp://guest:@localhost/", "amqp://guest:@localhost/"},
      {"at-sign in the password", "amqp://u:p@ss@host/vh", "amqp://u:***@host/vh"},
      {"colon in the password", "amqps://u:a:b@host:5671", "amqps://u:***@host:5671"},
      {"slash in the password", "amqp://u:pa/ss@host:5672/vh", "amqp://u:***@host:5672/vh"},
      {"question mark in the password", "amqp://u:pa?ss@host/vh", "amqp://u:***@host/vh"},
      {"hash in the password", "amqps://u:pa#ss@host", "amqps://u:***@host"},
      {"every delimiter in the password", "amqp://u:a/b?c#d@e:f@host:5672/%2f",
       "amqp://u:***@host:5672/%2f"},
      {"only delimiters", "amqp://u:/?#@:@h", "amqp://u:***@h"},
      {"at-sign last in the password", "amqp://u:pw@@host", "amqp://u:***@host"},
      {"scheme text in the password", "amqp://u:a://b@host", "amqp://u:***@host"},
      {"percent-encoded password", "amqp://u:p%40s%2Fs%3F%23%3A@host/%2f", "amqp://u:***@host/%2f"},
      {"percent-encoded user", "amqp://us%40er:pw@host", "amqp://us%40er:***@host"},
      {"white space in the password", "amqp://u:p w\n@host", "amqp://u:***@host"},
      {"upper-case scheme", "AMQPS://u:pw@h", "AMQPS://u:***@h"},
      {"at-sign only in the path", "amqp://host/v@h", "amqp://host/v@h"},
      // The port's colon cannot be told from a password's: more is hidden, never less.
      {"at-sign in the path of a URL with a port", "amqp://host:5672/v@h", "amqp://host:***@h"},
      {"no scheme", "u:pw@host", "u:***@host"},
      {"no scheme, scheme text in the password", "u:a://b@host", "u:***@host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_url_password(c.url), c.expected);
  }
}

// Whatever the password holds, no piece of it survives, in any shape of URL the broker
// library is given.
TEST(MaskUrlPasswordTest, NoPieceOfThePasswordSurvives) {
  // Each piece is told apart by its letters; the delimiters between them are what used to end
  // the masking too early.
  const std::vector<std::string> passwords = {
      "pwAA/pwBB",
      "pwAA?pwBB",
      "pwAA#pwBB",
      "pwAA@pwBB",
      "pwAA:pwBB",
      "pwAA/pwBB?pwCC#pwDD@pwEE:pwFF",
      "pwAA%2FpwBB%40pwCC%3ApwDD",
      "@pwAA",
      "pwAA@",
      "/pwAA",
      ":pwAA",
      "pwAA//pwBB@@pwCC",
  };
  const std::vector<std::string> pieces = {"pwAA", "pwBB", "pwCC", "pwDD", "pwEE", "pwFF"};
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"amqp://user:", "@127.0.0.1:5699/%2f"},    {"amqps://user:", "@broker.example"},
      {"amqp://user:", "@host/vh?heartbeat=5#x"}, {"user:", "@host"},
      {"amqp://us%3Aer:", "@[::1]:5672/"},
  };
  for (const auto& password : passwords) {
    for (const auto& [before, after] : shapes) {
      const std::string url = before + password + after;
      SCOPED_TRACE(url);
      const std::string masked = mask_url_password(url);
      for (const auto& piece : pieces) EXPECT_EQ(masked.find(piece), std::string::npos) << masked;
      EXPECT_EQ(masked, before + "***" + after);
    }
  }
}

}  // namespace
}  // namespace halvenor
