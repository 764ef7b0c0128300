// The WebSocket front end's listening socket; each connection is served by a session
// (ws_session.hpp).
#include "ws_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>

#include "ws_session.hpp"

namespace alert_feed {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Makes each awaited operation return its error code as a value instead of throwing, so the loop
// can look at it and carry on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The references are used across suspensions, so their objects must outlive the coroutine;
// `run_ws_server` holds or receives them for as long as the io_context runs. A null `tls` selects
// plain sessions.
awaitable<void> accept_loop(tcp::acceptor& acceptor, ssl::context* tls, const FeedConfig& config,
                            const SourceFactory& sources) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      // Aborted means that the acceptor was closed or cancelled, so there is nothing more to
      // accept.
      if (ec == asio::error::operation_aborted) co_return;
      record(fmt::format("accept-error {}", ec.message()));
      continue;
    }
    // The peer may have gone already. With an error code the call doesn't throw, and the session
    // still starts and finds out for itself.
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    record(fmt::format("connection {}:{}", peer.address().to_string(), peer.port()));
    if (tls != nullptr) {
      start_tls_session(std::move(socket), *tls, config, sources);
    } else {
      start_plain_session(std::move(socket), config, sources);
    }
  }
}

}  // namespace

int run_ws_server(const FeedConfig& config, const SourceFactory& sources) {
  asio::io_context io;
  boost::system::error_code ec;

  std::unique_ptr<ssl::context> tls;
  if (!config.tls_cert.empty()) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls->use_certificate_chain_file(config.tls_cert, ec);
    if (!ec) tls->use_private_key_file(config.tls_key, ssl::context::pem, ec);
    if (ec) {
      fmt::print(stderr, "alert-feed: cannot load the TLS certificate or key: {}\n", ec.message());
      return 1;
    }
  }

  // Only numeric addresses parse; no name is looked up, so "localhost" ends with status 1.
  const auto address = asio::ip::make_address(config.host, ec);
  if (ec) {
    fmt::print(stderr, "alert-feed: --host must be an IP address: {}\n", config.host);
    return 1;
  }
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(address, config.port);
  // Each step runs only if the ones before it succeeded, so `ec` still holds the first failure
  // when it is printed. The address reuse option has to be set before the bind to have an effect.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    fmt::print(stderr, "alert-feed: cannot listen on {}:{}: {}\n", config.host, config.port,
               ec.message());
    return 1;
  }
  const auto local = acceptor.local_endpoint();
  const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                   : local.address().to_string();
  record(fmt::format("listening {}://{}:{}", tls ? "wss" : "ws", host, local.port()));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  // Nothing is accepted until `io.run()` below. That call runs all handlers on this one thread,
  // until a signal stops it.
  asio::co_spawn(io, accept_loop(acceptor, tls.get(), config, sources), asio::detached);
  io.run();
  return 0;
}

}  // namespace alert_feed
