// One WebSocket connection of alert-feed, from the accepted TCP socket to its end. The plain and
// the TLS session are compiled in units of their own (ws_session_plain.cpp, ws_session_tls.cpp):
// Beast's WebSocket stream over each is most of alert-feed's compile time, and two units build
// side by side.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "feed.hpp"

namespace alert_feed {

// Each starts the session on the socket's executor and returns at once; the session serves
// its own FeedPlan and records what happens.
void start_plain_session(boost::asio::ip::tcp::socket socket, const FeedConfig& config,
                         const SourceFactory& sources);
void start_tls_session(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                       const FeedConfig& config, const SourceFactory& sources);

}  // namespace alert_feed
