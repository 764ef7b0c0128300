// The WebSocket front end of alert-feed (ws://, or wss:// with the configured certificate).
#pragma once

#include "feed.hpp"

namespace alert_feed {

// Listens on config.host:config.port, records "listening ws://HOST:PORT" (or wss), then serves
// every connection from its own FeedPlan until SIGINT or SIGTERM. Returns the exit status.
int run_ws_server(const FeedConfig& config, const SourceFactory& sources);

}  // namespace alert_feed
