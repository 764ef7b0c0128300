// alert-monitor: real-time terminal display of trading alerts.
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <utility>
#include <variant>

#include "alert_monitor_core/amqp_consumer.hpp"
#include "alert_monitor_core/config.hpp"
#include "alert_monitor_core/error.hpp"
#include "alert_monitor_core/events.hpp"
#include "alert_monitor_core/log.hpp"
#include "alert_monitor_core/quic_consumer.hpp"
#include "alert_monitor_core/recorder.hpp"
#include "alert_monitor_core/ws_consumer.hpp"
#include "alert_monitor_tui/display.hpp"
#include "alert_monitor_tui/main_loop.hpp"
#include "alert_monitor_tui/notifier.hpp"
#include "alert_monitor_tui/runtime.hpp"
#include "alert_monitor_tui/startup.hpp"
#include "alert_monitor_tui/terminal.hpp"
#include "alert_monitor_tui/terminal_writer.hpp"
#include "halvenor_common/log.hpp"
#include "halvenor_common/url.hpp"

namespace am = alert_monitor;
namespace asio = boost::asio;

namespace {

// How long releasing the runtime may take once the program has ended.
constexpr std::chrono::milliseconds kReleaseLimit{750};

int fatal(const am::Error& error) {
  std::fputs(am::format_fatal(error).c_str(), stderr);
  return 1;
}

// The consumer task owns its consumer; its result is not looked at by anyone.
template <class Consumer>
asio::awaitable<void> run_consumer(Consumer consumer, am::AlertEventSender events,
                                   am::ShutdownReceiver shutdown) {
  (void)co_await std::move(consumer).run(std::move(events), std::move(shutdown));
}

}  // namespace

// GnuTLS serves the QUIC transport only, which initialises the library itself before it
// connects: keep it from initialising when it is loaded (about 1 MB of tables and state that a
// run over WebSocket or AMQP would carry for nothing). The library looks this function up in
// the program.
extern "C" __attribute__((visibility("default"))) int _gnutls_global_init_skip() { return 1; }

int main(int argc, char** argv) {
  // A few threads allocate here (the main loop, the consumer's workers, logging): one malloc
  // arena per core at most instead of up to eight, each holding on to freed memory of its own.
  (void)mallopt(M_ARENA_MAX, 2);
  auto parsed = am::parse_args(argc, argv, std::cout, std::cerr);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const am::Args args = std::get<am::Args>(std::move(parsed));

  auto runtime_built = am::Runtime::build();
  if (!runtime_built) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", runtime_built.error().c_str());
    std::abort();
  }
  std::unique_ptr<am::Runtime> runtime = std::move(*runtime_built);

  auto loaded = am::Config::from_file(args.config);
  if (!loaded) {
    return fatal(std::move(loaded.error())
                     .context(fmt::format("Failed to load config from {}", args.config)));
  }
  am::Config config = std::move(*loaded);
  am::apply_overrides(config, args);

  if (auto logging = am::install_logging(am::log_file_from_env(), am::log_color_from_env());
      !logging) {
    // The monitor runs without its log rather than not at all, and says why once.
    std::fprintf(stderr, "Not logging: %s: %s\n", logging.error().message().c_str(),
                 logging.error().chain().back().c_str());
  }
  halvenor::set_log_sink_provider([](std::string_view target) { return am::log::get(target); });
  const auto log = am::log::get("alert_monitor_tui");
  const am::Settings settings = am::resolve_settings(args, config);
  // The banner, the legend and the table fit the terminal the table is drawn on.
  const am::TerminalSize terminal_size = am::read_terminal_size(STDOUT_FILENO);
  std::string banner_text = am::banner(args, settings, config);
  if (terminal_size.columns != 0) banner_text = am::cut_lines(banner_text, terminal_size.columns);
  std::fputs(banner_text.c_str(), stderr);

  am::TerminalDisplay display{config};
  display.set_terminal_size(terminal_size);
  display.print_header();

  am::AlertChannel channel = am::make_alert_channel();
  am::ShutdownSignal shutdown = am::make_shutdown_signal();
  runtime->start_interrupt_task(shutdown.sender);

  // Recording is opt-in: without a path no recorder (and no writer thread) exists.
  std::shared_ptr<am::Recorder> recorder;
  if (config.record.path && !config.record.path->empty()) {
    recorder = std::make_shared<am::Recorder>(*config.record.path);
    log->info("Recording received messages to {}", *config.record.path);
  }

  am::TaskHandle consumer;
  try {
    switch (settings.transport) {
      case am::Transport::Quic: {
        log->info("Using QUIC consumer ({})", halvenor::mask_url_password(settings.quic_url));
        am::QuicConsumer quic{settings.quic_url, settings.api_key};
        quic.set_recorder(recorder);
        consumer = runtime->spawn(run_consumer(std::move(quic), std::move(channel.sender),
                                               std::move(shutdown.receiver)));
        break;
      }
      case am::Transport::WebSocket: {
        log->info("Using WebSocket consumer");
        am::WebSocketConsumer ws{*settings.final_websocket_url};
        ws.set_recorder(recorder);
        consumer = runtime->spawn(run_consumer(std::move(ws), std::move(channel.sender),
                                               std::move(shutdown.receiver)));
        break;
      }
      case am::Transport::Amqp: {
        // Opening the broker pool is part of start-up: wait for it before drawing anything more.
        // The consumer name of this program's queue gives "alert-monitor-terminal".
        auto created = runtime->block_on<am::AlertConsumer>([&config] {
          return am::AlertConsumer::create(config.rabbitmq.url, config.rabbitmq.alerts_exchange,
                                           "terminal", config.rabbitmq.prefetch_count);
        });
        if (!created)
          return fatal(std::move(created.error()).context("Failed to create alert consumer"));
        log->info("Consumer created for queue: {}", created->queue_name());
        created->set_recorder(recorder);
        consumer = runtime->spawn(run_consumer(std::move(*created), std::move(channel.sender),
                                               std::move(shutdown.receiver)));
        break;
      }
    }
  } catch (const std::exception& e) {
    return fatal(am::Error(e.what()).context("Failed to create alert consumer"));
  }

  // Notifications start with the loop, on the workers; off without a [notify] command.
  std::unique_ptr<am::Notifier> notifier =
      am::Notifier::from_config(config.notify, runtime->workers().get_executor());

  am::MainLoopParts parts{
      .display = std::move(display),
      .events = std::move(channel.receiver),
      .shutdown = std::move(shutdown.sender),
      .wait_for_consumer =
          [consumer](std::chrono::milliseconds limit) { return consumer.wait_for(limit); },
      .redraw_period = am::redraw_period(config.display.update_interval_ms),
      .terminal_fd = STDIN_FILENO,
      .closing_output =
          [](std::string_view text) {
            std::fflush(stderr);
            am::write_within(STDERR_FILENO, text, am::kOutputFinishLimit);
          },
      .notifier = notifier.get(),
      .feed_health = am::FeedHealth{std::chrono::seconds(static_cast<std::int64_t>(
          std::min<std::uint64_t>(config.display.stale_after_secs, UINT32_MAX)))},
      .terminal_size = [] { return am::read_terminal_size(STDOUT_FILENO); },
  };
  auto result = am::run_main_loop(runtime->root(), std::move(parts));
  notifier.reset();  // ends and reaps the notification programs still running (bounded)
  // What was received is on disk before the process goes (a stuck disk holds it up ~1 s at most).
  if (recorder) recorder->close();
  if (!result) return fatal(result.error());
  // The closing line is out: what is left to release must not keep the process waiting on a
  // peer.
  am::release_within(std::move(runtime), kReleaseLimit, 0);
  return 0;
}
