/*
 * Puts a TLS handshake in front of the common session code. The accepted socket moves into an SSL
 * stream beneath the WebSocket stream, and the HTTP request is read only once the handshake has
 * succeeded; a failed one is recorded and ends the connection.
 */
#include "ws_session.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ws_session_impl.hpp"

namespace alert_feed {
namespace {

using namespace ws_session;
namespace ssl = asio::ssl;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

awaitable<void> serve_tls(std::shared_ptr<Session<TlsWs>> s, const FeedConfig& config,
                          const SourceFactory& sources) {
  auto [ec] = co_await s->ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
  if (ec) {
    record(fmt::format("tls-failed {}", ec.message()));
    co_return;
  }
  co_await serve(std::move(s), config, sources);
}

}  // namespace

void start_tls_session(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                       const FeedConfig& config, const SourceFactory& sources) {
  // Taken first, because the next statement moves the socket away.
  const auto executor = socket.get_executor();
  auto s = std::make_shared<Session<TlsWs>>(std::move(socket), tls);
  asio::co_spawn(executor, serve_tls(std::move(s), config, sources), asio::detached);
}

}  // namespace alert_feed
