// The monitor without its display: the same runtime (a root context on the main thread, the
// consumer on the worker pool), the same consumer and event channel, and a root task that takes
// each event and drops it. Measures transport plus decoding.
//
//   consumer_sink ws URL COUNT      (URL: ws://HOST:PORT/PATH)
//   consumer_sink quic URL COUNT    (URL: quic://HOST:PORT; trust through SSL_CERT_FILE)
//
// Exits 0 once COUNT alert rows have been taken from the channel.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "alert_monitor_core/events.hpp"
#include "alert_monitor_core/quic_consumer.hpp"
#include "alert_monitor_core/ws_consumer.hpp"
#include "alert_monitor_tui/runtime.hpp"

namespace am = alert_monitor;
namespace asio = boost::asio;

namespace {

template <class Consumer>
asio::awaitable<void> run_consumer(Consumer consumer, am::AlertEventSender events,
                                   am::ShutdownReceiver shutdown) {
  (void)co_await std::move(consumer).run(std::move(events), std::move(shutdown));
}

asio::awaitable<void> drain(am::AlertEventReceiver& receiver, unsigned long long count) {
  unsigned long long rows = 0;
  for (;;) {
    auto event = co_await receiver.receive();
    if (!event) break;
    if (std::holds_alternative<am::event::Row>(*event)) {
      if (++rows == count) {
        std::fflush(stdout);
        ::_exit(0);
      }
    }
  }
  std::fprintf(stderr, "consumer_sink: channel closed after %llu rows\n", rows);
  ::_exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: consumer_sink ws|quic URL COUNT\n");
    return 2;
  }
  const std::string kind = argv[1];
  const std::string url = argv[2];
  const unsigned long long count = std::strtoull(argv[3], nullptr, 10);

  const char* workers = std::getenv("AM_BENCH_WORKERS");
  auto built = am::Runtime::build(workers != nullptr ? static_cast<unsigned>(std::atoi(workers)) : 0);
  if (!built) {
    std::fprintf(stderr, "consumer_sink: %s\n", built.error().c_str());
    return 1;
  }
  auto runtime = std::move(*built);
  am::AlertChannel channel = am::make_alert_channel();
  am::ShutdownSignal shutdown = am::make_shutdown_signal();
  am::TaskHandle task;
  if (kind == "quic") {
    task = runtime->spawn(run_consumer(am::QuicConsumer{url, std::nullopt}, std::move(channel.sender),
                                       std::move(shutdown.receiver)));
  } else {
    task = runtime->spawn(run_consumer(am::WebSocketConsumer{url}, std::move(channel.sender),
                                       std::move(shutdown.receiver)));
  }
  asio::co_spawn(runtime->root(), drain(channel.receiver, count), asio::detached);
  runtime->root().run();
  return 1;
}
