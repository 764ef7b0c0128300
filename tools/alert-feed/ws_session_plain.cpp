/*
 * Runs the session template over an unencrypted TCP stream. The executor is taken before the
 * socket moves into the shared session, which the coroutine keeps alive.
 */
#include "ws_session.hpp"

#include "ws_session_impl.hpp"

namespace alert_feed {

void start_plain_session(boost::asio::ip::tcp::socket socket, const FeedConfig& config,
                         const SourceFactory& sources) {
  using namespace ws_session;
  using PlainWs = websocket::stream<beast::tcp_stream>;
  const auto executor = socket.get_executor();
  auto s = std::make_shared<Session<PlainWs>>(std::move(socket));
  asio::co_spawn(executor, serve(std::move(s), config, sources), asio::detached);
}

}  // namespace alert_feed
