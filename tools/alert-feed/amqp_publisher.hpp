// The AMQP front end of alert-feed: instead of serving alerts, it publishes evaluated alerts to a
// fanout exchange of a RabbitMQ broker, as the platform does, so that a monitor reading the
// broker directly has something to show.
//
// Messages are JSON bodies of evaluated alerts: the lines of --file, or synthetic ones. The
// exchange is declared first (fanout, durable), exactly as the monitor declares it, so either
// side may come first. --rate and --count pace the messages; --garbage publishes one body that
// is not JSON before them, --binary one body of three bytes that are not text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "feed.hpp"

namespace CLI {
class App;
}

namespace alert_feed {

inline constexpr std::string_view kDefaultEvaluatedExchange = "halvenor.alerts.evaluated";

struct AmqpOptions {
  std::string url;  // --amqp-url: publish to this broker instead of serving
  std::string exchange{kDefaultEvaluatedExchange};
  // --pad-to: every alert body padded with spaces inside its JSON object to this many bytes
  // (still the same JSON value); 0 or a smaller size leaves the bodies as they are.
  std::size_t pad_to = 0;
};

// The JSON text with spaces before its last closing brace (at its end when it has none), so
// that it is `size` bytes long; unchanged when it is that long already.
std::string padded_json(std::string text, std::size_t size);

// Adds --amqp-url, --exchange and --pad-to to the command line.
void add_amqp_options(CLI::App& app, AmqpOptions& options);

// Synthetic evaluated alerts in the platform's JSON form (one flat object; `details` tagged by
// its "type" member). Message n (from 0) has the alert kind n mod 7 in the platform's order and
// the quality tier A, B, C for n mod 3, so any 21 consecutive messages hold every kind with every
// tier; the figures are random but plausible for the kind.
SourceFactory synthetic_evaluated_source_factory(std::uint64_t seed);

// Connects, declares the exchange, publishes the plan of `config` (rate, count, --garbage,
// --binary; messages from --file or synthetic evaluated alerts), closes the connection and
// returns the exit status: 0 when everything was published, 1 when the broker could not be
// reached or refused something, 2 for an unusable URL or file. SIGINT and SIGTERM end the
// publishing early (status 0).
//
// Events on stdout: connected URL (password masked) | exchange NAME | sent N LABEL |
// sent-garbage | sent-binary | done N | failed TEXT
int run_amqp_publisher(const FeedConfig& config, const AmqpOptions& options);

}  // namespace alert_feed
