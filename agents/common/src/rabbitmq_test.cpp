#include "halvenor_common/rabbitmq.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvenor {
namespace {

TEST(KnownExchangesTest, ComparisonIsExactAndCaseSensitive) {
  EXPECT_TRUE(is_known_exchange("halvenor.alerts.evaluated"));
  EXPECT_TRUE(is_known_exchange("halvenor.scanner"));
  EXPECT_FALSE(is_known_exchange("Halvenor.Alerts.Evaluated"));
  EXPECT_FALSE(is_known_exchange("halvenor.alerts.evaluated "));
  EXPECT_FALSE(is_known_exchange(""));
}

TEST(KnownExchangesTest, RefusalListsAllSeventeenInOrder) {
  EXPECT_EQ(
      unknown_exchange_message("halvenor.Alerts"),
      "Unknown exchange 'halvenor.Alerts'. Exchange must be declared in KNOWN_EXCHANGES whitelist "
      "(common/src/rabbitmq). Known exchanges: halvenor.api.commands, halvenor.alerts, "
      "halvenor.alerts.enriched, halvenor.alerts.evaluated, halvenor.bars, halvenor.candles, "
      "halvenor.config.updates, halvenor.market-data, halvenor.news, halvenor.news.context, "
      "halvenor.pattern-alerts, halvenor.universe.updates, halvenor.volume-acceleration, "
      "halvenor.watchlist.commands, halvenor.luld, halvenor.l2, halvenor.scanner");
}

TEST(BrokerErrorDecisionsTest, MigrationOnlyForInequivalentArguments) {
  struct Case {
    const char* name;
    std::string error;
    bool migrate;
  };
  const std::vector<Case> cases = {
      {"other ttl",
       "PRECONDITION_FAILED - inequivalent arg 'x-message-ttl' for queue 'q' in vhost '/': "
       "received '7000' but current is '5000'",
       true},
      {"durable mismatch",
       "PRECONDITION_FAILED - inequivalent arg 'durable' for queue 'q' in vhost '/': received "
       "'true' but current is 'false'",
       true},
      {"precondition without arguments", "PRECONDITION_FAILED - unknown delivery tag 7", false},
      {"locked queue",
       "RESOURCE_LOCKED - cannot obtain exclusive access to locked queue 'q' in vhost '/'", false},
      {"lower case", "precondition_failed - inequivalent arg 'x'", false},
      {"socket", "a socket error occurred", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needs_migration(c.error), c.migrate);
  }
}

TEST(BrokerErrorDecisionsTest, MissingQueueAndMissingExchange) {
  EXPECT_TRUE(is_not_found("NOT_FOUND - no queue 'q' in vhost '/'"));
  EXPECT_FALSE(is_not_found("RESOURCE_LOCKED - cannot obtain exclusive access"));
  EXPECT_TRUE(binding_needs_exchange("NOT_FOUND - no exchange 'x' in vhost '/'"));
  EXPECT_TRUE(binding_needs_exchange("NOT_FOUND - no queue 'q' in vhost '/'"));
  EXPECT_TRUE(binding_needs_exchange("no exchange here"));
  EXPECT_FALSE(binding_needs_exchange("ACCESS_REFUSED - access to exchange 'x' refused"));
}

TEST(CandidateNamesTest, BaseThenNumberedSuffixes) {
  const std::string exchange = "halvenor.alerts.evaluated";
  const std::string base = "alert-monitor-terminal";
  EXPECT_EQ(candidate_name_part(base, 0), "alert-monitor-terminal");
  EXPECT_EQ(candidate_name_part(base, 1), "alert-monitor-terminal-1");
  EXPECT_EQ(candidate_queue_name(exchange, base, 0),
            "halvenor.alerts.evaluated.alert-monitor-terminal");
  EXPECT_EQ(candidate_queue_name(exchange, base, 9),
            "halvenor.alerts.evaluated.alert-monitor-terminal-9");
  EXPECT_EQ(dead_letter_queue_name(candidate_queue_name(exchange, base, 0)),
            "halvenor.alerts.evaluated.alert-monitor-terminal.dlq");
}

TEST(QueueArgumentsTest, ConsumerQueueAndDeadLetterQueue) {
  const auto args = consumer_queue_arguments("q.dlq", 5000);
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0].first, "x-dead-letter-exchange");
  EXPECT_EQ(std::get<std::string>(args[0].second.value), "");
  EXPECT_EQ(args[1].first, "x-dead-letter-routing-key");
  EXPECT_EQ(std::get<std::string>(args[1].second.value), "q.dlq");
  EXPECT_EQ(args[2].first, "x-message-ttl");
  EXPECT_EQ(std::get<std::int64_t>(args[2].second.value), 5000);

  const auto dlq = dead_letter_queue_arguments(60000);
  ASSERT_EQ(dlq.size(), 1u);
  EXPECT_EQ(dlq[0].first, "x-message-ttl");
  EXPECT_EQ(std::get<std::int64_t>(dlq[0].second.value), 60000);
}

TEST(BrokerReplyTest, CarriesTheReplyCodeNameAndText) {
  struct Case {
    const char* name;
    std::uint16_t code;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"rabbitmq already names the code", 404, "NOT_FOUND - no queue 'q' in vhost '/'",
       "NOT_FOUND - no queue 'q' in vhost '/'"},
      {"bare text", 406, "inequivalent arg 'durable'",
       "PRECONDITION_FAILED - inequivalent arg 'durable'"},
      {"empty text", 320, "", "CONNECTION_FORCED"},
      {"unknown code", 999, "odd", "REPLY_CODE_999 - odd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(amqp::format_broker_reply(c.code, c.text), c.expected);
  }
}

}  // namespace
}  // namespace halvenor
