// alert-feed: a local alert server that speaks the alert server protocol, for demos and tests.
//
//   alert-feed [--port 18765] [--file alerts.jsonl | --rate 2 --count 100] [--api-key K]
//              [--tls-cert cert.pem --tls-key key.pem] [fault modes...]
//   alert-feed --replay recording.jsonl [--speed X] [--quic ... | --amqp-url ...]
//              (serves or publishes what a monitor recorded, at the recorded pace)
//   alert-feed --amqp-url amqp://USER:PASS@HOST:PORT/VHOST [--exchange NAME] [--file | --rate
//              --count] [--garbage]     (publishes evaluated alerts to a broker instead)
//
// Every event is one line on stdout (see the README-style list in `usage_events` below), so a
// test can start it with --port 0, read "listening ws://127.0.0.1:PORT" and assert on the rest.
#include <chrono>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "amqp_publisher.hpp"
#include "feed.hpp"
#include "quic_server.hpp"
#include "ws_server.hpp"

namespace {

constexpr const char* usage_events = R"(Events on stdout, one per line:
  listening ws://HOST:PORT | listening wss://HOST:PORT
  connection IP:PORT          request TARGET          rejected 401
  accepted                    sent N TYPE             sent-ping | sent-garbage | sent-binary
  sent-ws-ping PAYLOAD        sent-close 1000 bye     dropped
  text PAYLOAD                binary N                ws-ping PAYLOAD | ws-pong PAYLOAD
  close-received code=N reason=TEXT                   disconnected REASON)";

}  // namespace

int main(int argc, char** argv) {
  alert_feed::FeedConfig config;
  CLI::App app{"Local alert server for the alert monitor (WebSocket, with optional TLS)"};
  app.footer(usage_events);
  app.add_option("--host", config.host, "IP address to listen on")->capture_default_str();
  app.add_option("--port", config.port, "Port to listen on (0: any free port)")->capture_default_str();
  app.add_option("--tls-cert", config.tls_cert, "PEM certificate chain: serve wss://");
  app.add_option("--tls-key", config.tls_key, "PEM private key of --tls-cert");
  app.add_option("--api-key", config.api_key, "Require ?api_key=KEY (HTTP 401 otherwise)");
  app.add_option("--file", config.file, "JSON lines of server messages to send (default: synthetic)");
  app.add_flag("--loop", config.loop, "Start --file again at its end");
  app.add_option("--rate", config.rate, "Messages per second")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--count", config.count, "Messages per connection (0: no limit)")->capture_default_str();
  app.add_option("--seed", config.seed, "Seed of the synthetic alerts (0: from the clock)");
  app.add_option("--close-after", config.close_after, "Send a Close frame after N messages");
  app.add_option("--drop-after", config.drop_after, "Drop the TCP connection after N messages");
  app.add_option("--ping-every", config.ping_every, "Send {\"type\":\"Ping\"} every S seconds");
  app.add_option("--ws-ping", config.ws_ping, "Send one WebSocket Ping frame with this payload");
  app.add_flag("--garbage", config.garbage, "Send one undecodable text first");
  app.add_flag("--binary", config.binary, "Send one binary message first");
  auto* replay_option = app.add_option(
      "--replay", config.replay,
      "Serve (or with --amqp-url publish) a monitor's recording at its recorded pace");
  std::string speed_text = "1";
  app.add_option("--speed", speed_text,
                 "With --replay: pace factor (10: ten times faster, 0: as fast as possible; "
                 "otherwise from 0.001 to 1000000)")
      ->capture_default_str();
  alert_feed::QuicOptions quic;
  alert_feed::add_quic_options(app, quic);
  alert_feed::AmqpOptions amqp;
  alert_feed::add_amqp_options(app, amqp);
  CLI11_PARSE(app, argc, argv);

  if (config.tls_cert.empty() != config.tls_key.empty()) {
    fmt::print(stderr, "alert-feed: --tls-cert and --tls-key go together\n");
    return 2;
  }

  if (replay_option->count() > 0 && config.replay.empty()) {
    fmt::print(stderr, "alert-feed: --replay needs the path of a recording\n");
    return 1;
  }
  std::string speed_error;
  const auto speed = alert_feed::parse_speed(speed_text, speed_error);
  if (!speed) {
    fmt::print(stderr, "alert-feed: {}\n", speed_error);
    return 1;
  }
  config.speed = *speed;

  if (!amqp.url.empty()) return alert_feed::run_amqp_publisher(config, amqp);

  alert_feed::SourceFactory sources;
  if (!config.replay.empty()) {
    std::string error;
    alert_feed::ReplayCounts counts;
    auto factory = alert_feed::replay_source_factory(
        config.replay, config.speed, alert_feed::ReplayTarget::Server, counts, error);
    if (!factory) {
      fmt::print(stderr, "alert-feed: {}\n", error);
      return 1;
    }
    fmt::print(stderr, "{}", alert_feed::replay_summary(config.replay,
                                                         alert_feed::ReplayTarget::Server, counts));
    sources = std::move(*factory);
  } else if (!config.file.empty()) {
    std::string error;
    auto factory = alert_feed::file_source_factory(config.file, config.loop, error);
    if (!factory) {
      fmt::print(stderr, "alert-feed: {}\n", error);
      return 1;
    }
    sources = std::move(*factory);
  } else {
    auto seed = config.seed;
    if (seed == 0) {
      seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    sources = alert_feed::synthetic_source_factory(seed);
  }
  if (quic.enabled) return alert_feed::run_quic_server(config, quic, sources);
  return alert_feed::run_ws_server(config, sources);
}
