/*
 * Pins the exact texts, numeric order and causes of the error values. A table takes each factory
 * through display() and source(); further tests cover kind names, the quoted debug form, the
 * stored system error and the way an error travels in a Result.
 */
#include "halvenor_common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace halvenor {
namespace {

// One table row: `name` labels a failure through SCOPED_TRACE, and `has_source` tells whether
// source() must return a value.
struct DisplayCase {
  const char* name;
  HalvenorError error;
  std::string display;
  bool has_source;
};

TEST(HalvenorErrorTest, DisplayTextsAndCauses) {
  // The expected I/O text is built from this code's own message(), so that row does not depend on
  // the platform's wording.
  const std::error_code missing{ENOENT, std::generic_category()};
  const std::vector<DisplayCase> cases = {
      {"config", HalvenorError::config("bad key"), "Configuration error: bad key", false},
      {"rabbitmq", HalvenorError::rabbitmq("Failed to connect: x"),
       "RabbitMQ error: Failed to connect: x", false},
      {"websocket", HalvenorError::websocket("closed"), "WebSocket error: closed", false},
      {"serialization", HalvenorError::serialization("syntax error"),
       "Serialization error: syntax error", true},
      {"toml", HalvenorError::toml("bad value"), "TOML parse error: bad value", true},
      {"io", HalvenorError::io(missing), "IO error: " + missing.message(), true},
      {"async", HalvenorError::async("join failed"), "Async error: join failed", false},
      {"health check", HalvenorError::health_check("stale"), "Health check failed: stale", false},
      {"processing", HalvenorError::processing("bad body"), "Message processing error: bad body",
       false},
      {"channel", HalvenorError::channel("closed"), "Channel error: closed", false},
      {"other", HalvenorError::other("?"), "Unknown error: ?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.source().has_value(), c.has_source);
    // A cause must be the payload alone: "syntax error", not "Serialization error: syntax error".
    if (c.has_source) {
      EXPECT_EQ(*c.error.source(), c.error.payload());
    }
  }
}

TEST(HalvenorErrorTest, KindsFollowDeclarationOrder) {
  using K = HalvenorError::Kind;
  const std::vector<std::pair<K, const char*>> kinds = {
      {K::ConfigError, "ConfigError"},
      {K::RabbitMQError, "RabbitMQError"},
      {K::WebSocketError, "WebSocketError"},
      {K::SerializationError, "SerializationError"},
      {K::TomlError, "TomlError"},
      {K::IoError, "IoError"},
      {K::AsyncError, "AsyncError"},
      {K::HealthCheckError, "HealthCheckError"},
      {K::ProcessingError, "ProcessingError"},
      {K::ChannelError, "ChannelError"},
      {K::Other, "Other"},
  };
  // The position in the list must equal the enumerator's value, from ConfigError at 0 to Other at
  // 10. Reordering the enumeration or inserting a kind fails here until the list has a row in the
  // same place.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(kinds[i].second);
    EXPECT_EQ(static_cast<std::size_t>(kinds[i].first), i);
    // Compares characters; EXPECT_EQ on two const char* would compare addresses.
    EXPECT_STREQ(HalvenorError::kind_name(kinds[i].first), kinds[i].second);
  }
}

TEST(HalvenorErrorTest, EmptyRabbitMQTextEndsAfterTheColonAndBlank) {
  // An empty payload gets no special treatment, so the prefix keeps its trailing blank.
  EXPECT_EQ(HalvenorError::rabbitmq("").display(), "RabbitMQ error: ");
}

TEST(HalvenorErrorTest, DebugFormNamesTheVariantAndQuotesThePayload) {
  // The raw string shows the output literally: the inner quotes are escaped with backslashes and
  // the whole payload is quoted.
  EXPECT_EQ(HalvenorError::rabbitmq("no \"queue\"").debug(), R"(RabbitMQError("no \"queue\""))");
  EXPECT_EQ(HalvenorError::other("x").debug(), R"(Other("x"))");
  const auto io = HalvenorError::io(std::error_code{ENOENT, std::generic_category()});
  // Only the kind and the number are looked for, which leaves the system's message text open.
  EXPECT_NE(io.debug().find("IoError("), std::string::npos);
  EXPECT_NE(io.debug().find(std::to_string(ENOENT)), std::string::npos);
}

TEST(HalvenorErrorTest, IoErrorFromMissingFileKeepsTheSystemError) {
  // The stream only shows that opening fails. It reports no error code, so the matching one is
  // built by hand below.
  std::ifstream in{"/nonexistent/halvenor/file"};
  ASSERT_FALSE(in.is_open());
  const std::error_code ec{ENOENT, std::system_category()};
  const auto e = HalvenorError::io(ec);
  EXPECT_EQ(e.kind(), HalvenorError::Kind::IoError);
  EXPECT_EQ(e.display(), "IO error: No such file or directory");
  ASSERT_TRUE(e.io_code().has_value());
  // Two error codes are equal only if value and category both match, so this also shows that
  // system_category was kept.
  EXPECT_EQ(*e.io_code(), ec);
  EXPECT_EQ(e.source(), std::optional<std::string>{"No such file or directory"});
}

TEST(HalvenorErrorTest, ResultCarriesTheError) {
  // make_unexpected selects the error side of the Result; r.error() may be read only after the
  // assertion has confirmed that side.
  Result<int> r = tl::make_unexpected(HalvenorError::channel("gone"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Channel error: gone");
}

}  // namespace
}  // namespace halvenor
