#include "alert_monitor_core/quic_consumer.hpp"

#include <netdb.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_core/reconnect.hpp"
#include "alert_monitor_core/server_message.hpp"
#include "quic_connection.hpp"

namespace alert_monitor {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using quic::ClientConnection;

constexpr std::string_view kLogTarget = "alert_monitor_core::quic_consumer";


std::shared_ptr<spdlog::logger> logger() { return log::get(kLogTarget); }

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Why a look-up failed, in the C library's words for the getaddrinfo status the resolver turned
// into this error (gai_strerror), or the system error's own text.
std::string lookup_failure_text(const boost::system::error_code& ec) {
  namespace error = asio::error;
  if (ec == error::host_not_found) return gai_strerror(EAI_NONAME);
  if (ec == error::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
  if (ec == error::no_recovery) return gai_strerror(EAI_FAIL);
  if (ec == error::service_not_found) return gai_strerror(EAI_SERVICE);
  if (ec == error::socket_type_not_supported) return gai_strerror(EAI_SOCKTYPE);
  if (ec == error::address_family_not_supported) return gai_strerror(EAI_FAMILY);
  if (ec == error::no_memory) return gai_strerror(EAI_MEMORY);
  if (ec == error::invalid_argument) return gai_strerror(EAI_BADFLAGS);
  return ec.message();
}

// A host name's look-up. The resolver runs it on a thread of its own, where it cannot be
// stopped once started; the attempt waits for the answer on `arrived`, a wait that can be
// cancelled, and an answer that comes after the attempt stopped waiting lands here unread.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex)
      : arrived(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer arrived;
  std::optional<Result<udp::endpoint>> answer;
};

// The first address the resolver gives for `host`, with `port`. Cancellable (inside awaitable
// operators); must be awaited on a strand, like the attempt.
asio::awaitable<Result<udp::endpoint>> resolve(std::string host, std::uint16_t port) {
  const auto ex = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(ex);
  udp::resolver resolver(ex);
  resolver.async_resolve(
      host, "",
      [lookup, host, port](const boost::system::error_code& ec,
                           const udp::resolver::results_type& found) {
        if (ec) {
          lookup->answer = tl::unexpected(Error{
              fmt::format("DNS resolution failed for '{}': {}", host, lookup_failure_text(ec))});
        } else if (found.empty()) {
          lookup->answer = tl::unexpected(Error{fmt::format("No addresses found for '{}'", host)});
        } else {
          udp::endpoint first = found.begin()->endpoint();
          first.port(port);
          lookup->answer = first;
        }
        lookup->arrived.cancel();
      });
  while (!lookup->answer) {
    co_await lookup->arrived.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return tl::unexpected(Error{"DNS resolution cancelled"});
    }
  }
  co_return std::move(*lookup->answer);
}

// Closes the connection on every way out of an attempt (application error 0, no reason) unless
// it was closed already.
struct CloseOnExit {
  std::shared_ptr<ClientConnection> conn;
  ~CloseOnExit() {
    if (conn && !conn->closed()) conn->close(0, "");
  }
};

// The lines the server can have written at any rate, limited for one connection.
struct QuicLogLimits {
  ServerLogLimits server{ServerTransport::Quic};
  log::LimitedLine too_large{kLogTarget, spdlog::level::warn, "QUIC alert: payload too large"};
};

void handle_message(quic::MessageReader reader, EventBatch& batch, ClientConnection& conn,
                    const Recorder* recorder, QuicLogLimits& limits) {
  switch (reader.outcome()) {
    case quic::MessageReader::Outcome::TooLarge:
      batch.sender().note_undecodable();
      limits.too_large.write("QUIC alert: payload too large: {} bytes", reader.announced_length());
      return;
    case quic::MessageReader::Outcome::Truncated:
    case quic::MessageReader::Outcome::Pending:
      return;
    case quic::MessageReader::Outcome::Message:
      break;
  }
  const std::string payload = reader.take_payload();
  if (auto bad = quic::utf8_error(payload)) {
    batch.sender().note_undecodable();
    logger()->debug("QUIC alert: invalid UTF-8: {}", *bad);
    return;
  }
  handle_server_text(payload, ServerTransport::Quic, batch,
                     [&conn] { (void)conn.send_control(quic::kPongLine); }, recorder,
                     &limits.server);
}

asio::awaitable<Result<void>> run_loop(QuicConsumer consumer, AlertEventSender events,
                                       ShutdownReceiver shutdown) {
  auto attempt = [&]() -> asio::awaitable<AttemptEnd> {
    Result<void> result;
    try {
      result = co_await consumer.connect_and_consume(events, shutdown);
    } catch (const std::exception& e) {
      result = tl::unexpected(Error{e.what()});
    }
    if (result) co_return AttemptEnd::Stopped;
    logger()->error("QUIC alert error: {}", result.error().message());
    (void)events.send(event::Disconnected{});
    co_return AttemptEnd::Failed;
  };
  const ReconnectLines lines{.stopping = "Shutdown requested, stopping QUIC alert consumer",
                             .reconnecting = "Reconnecting to QUIC alerts..."};
  auto cycle = run_reconnecting(shutdown, kReconnectPause, *logger(), lines, std::move(attempt));
  co_await std::move(cycle);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_task(QuicConsumer consumer, AlertEventSender events,
                                       ShutdownReceiver shutdown) {
  co_return co_await run_on_strand(
      run_loop(std::move(consumer), std::move(events), std::move(shutdown)));
}

}  // namespace

QuicConsumer::QuicConsumer(std::string url, std::optional<std::string> api_key)
    : url_(std::move(url)), api_key_(std::move(api_key)) {}

asio::awaitable<Result<void>> QuicConsumer::run(AlertEventSender events,
                                                ShutdownReceiver shutdown) && {
  return run_task(std::move(*this), std::move(events), std::move(shutdown));
}

asio::awaitable<Result<void>> QuicConsumer::connect_and_consume(const AlertEventSender& events,
                                                                ShutdownReceiver& shutdown) {
  auto server = parse_quic_url(url_);
  if (!server) co_return tl::unexpected(std::move(server.error()));

  // An address literal is the address; a host name is looked up, raced with the shutdown signal
  // like the establishment below.
  udp::endpoint remote;
  if (server->address) {
    remote = *server->address;
  } else {
    auto woke = co_await (resolve(server->server_name, server->port) || shutdown.requested());
    if (woke.index() == 1) co_return Result<void>{};
    auto& found = std::get<0>(woke);
    if (!found) co_return tl::unexpected(std::move(found.error()));
    remote = *found;
  }

  auto opened =
      ClientConnection::open(co_await asio::this_coro::executor, remote, server->server_name);
  if (!opened) co_return tl::unexpected(std::move(opened.error()));
  CloseOnExit guard{*opened};
  ClientConnection& conn = **opened;

  // Establishment, raced with the shutdown signal: a request ends the attempt quietly.
  while (!conn.established()) {
    if (conn.closed()) co_return tl::unexpected(Error{conn.close_reason()});
    auto woke = co_await (conn.wait_change(conn.change_count()) || shutdown.requested());
    if (woke.index() == 1) co_return Result<void>{};
  }
  logger()->info("QUIC alerts: connected to {}", endpoint_text(remote));

  if (auto r = conn.open_control_stream(); !r) co_return tl::unexpected(std::move(r.error()));
  if (auto r = conn.send_control(quic::auth_line(api_key_)); !r) {
    co_return tl::unexpected(std::move(r.error()));
  }

  while (!conn.reply().finished()) {
    if (conn.closed()) {
      conn.fail_reply(conn.close_reason());
      break;
    }
    co_await conn.wait_change(conn.change_count());
  }
  const auto& reply = *conn.reply().result();
  if (!reply) co_return tl::unexpected(reply.error());
  if (auto ok = quic::check_auth_reply(*reply); !ok)
    co_return tl::unexpected(std::move(ok.error()));

  logger()->info("QUIC alerts: authenticated");
  (void)events.send(event::Connected{});

  // Message loop: one stream at a time, in the order the server opened them; the events of the
  // messages of one pass are handed over together. What the limits still count is written as
  // the attempt ends.
  QuicLogLimits limits;
  EventBatch batch(events);
  for (;;) {
    bool handled = false;
    while (auto message = conn.take_ready_message()) {
      handle_message(std::move(*message), batch, conn, recorder_.get(), limits);
      handled = true;
    }
    batch.hand_over();
    if (handled) conn.send_pending();  // the credit of every message handled, in one pass
    if (conn.closed()) {
      logger()->error("QUIC alert: uni stream accept error: {}", conn.close_reason());
      co_return tl::unexpected(
          Error{fmt::format("QUIC uni stream error: {}", conn.close_reason())});
    }
    auto woke = co_await (conn.wait_change(conn.change_count()) || shutdown.requested());
    if (woke.index() == 1) {
      logger()->info("QUIC alerts: shutdown signal");
      conn.close(0, "shutdown");
      co_return Result<void>{};
    }
  }
}

}  // namespace alert_monitor
