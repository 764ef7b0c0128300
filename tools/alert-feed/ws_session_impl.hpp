// The WebSocket session of alert-feed over any stream: included only by ws_session_plain.cpp and
// ws_session_tls.cpp, which instantiate it for plain TCP and for TLS.
#pragma once

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "feed.hpp"

namespace alert_feed::ws_session {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The state that the reader and the writer of one connection share. Each coroutine holds a
// shared_ptr to it, so the stream outlives whichever of them ends first.
template <class Ws>
struct Session {
  // The extra arguments go to the stream's constructor: none for plain TCP, the TLS context for
  // TLS.
  template <class... Args>
  explicit Session(tcp::socket socket, Args&... args)
      : ws(std::move(socket), args...), wake(ws.get_executor()) {}
  // Has to be declared before `wake`, whose initialiser takes the executor from it.
  Ws ws;
  asio::steady_timer wake;  // the writer's pause; cancelled when the reader ends
  bool reader_done = false;
};

// Empty when the target doesn't parse or has no such parameter. The value is percent-decoded:
// "/?api_key=a%2Fb" gives "a/b".
inline std::optional<std::string> api_key_of(beast::string_view target) {
  auto url = boost::urls::parse_origin_form(std::string_view(target.data(), target.size()));
  if (!url) return std::nullopt;
  auto params = url->params();
  auto it = params.find("api_key");
  if (it == params.end()) return std::nullopt;
  return std::string((*it).value);
}

// Beast handles incoming pings, pongs and close frames only while a read is in progress, so this
// loop is needed even if the client sends no messages.
template <class Ws>
awaitable<void> read_loop(std::shared_ptr<Session<Ws>> s) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await s->ws.async_read(buffer, use_tuple);
    if (ec == websocket::error::closed) {
      const auto& reason = s->ws.reason();
      record(fmt::format("close-received code={} reason={}", static_cast<unsigned>(reason.code),
                         std::string(reason.reason.data(), reason.reason.size())));
      break;
    }
    if (ec) {
      record(fmt::format("disconnected {}", ec.message()));
      break;
    }
    if (s->ws.got_text()) {
      record("text " + beast::buffers_to_string(buffer.data()));
    } else {
      record(fmt::format("binary {}", n));
    }
  }
  // The flag is needed besides the cancel: a writer in the middle of a send isn't waiting on the
  // timer, and would miss the cancel alone.
  s->reader_done = true;
  s->wake.cancel();
}

template <class Ws>
awaitable<void> write_loop(std::shared_ptr<Session<Ws>> s, const FeedConfig& config,
                           const SourceFactory& sources) {
  // Made for each connection once it is accepted, so each client gets a source of its own.
  FeedPlan plan(config, sources());
  // Step times count from this fixed point, so delays don't add up: a step at 4 s is due at start
  // + 4 s however late the earlier ones went out.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    Step step = plan.next();
    // A step that is already due is sent without arming the timer: re-arming it per message
    // is a system call that would cap the unlimited rate.
    if (step.kind == Step::Kind::Idle) {
      // A time that never comes: only the reader's cancel ends this wait, which keeps the
      // connection open with nothing left to send.
      s->wake.expires_at(asio::steady_timer::time_point::max());
      co_await s->wake.async_wait(use_tuple);
    } else if (const auto due = start + step.at; due > std::chrono::steady_clock::now()) {
      s->wake.expires_at(due);
      co_await s->wake.async_wait(use_tuple);
    }
    // The wait's own result is ignored; this check tells an ended reader from a step that has come
    // due.
    if (s->reader_done || step.kind == Step::Kind::Idle) co_return;

    boost::system::error_code ec;
    switch (step.kind) {
      case Step::Kind::Message:
      case Step::Kind::Garbage:
      case Step::Kind::AppPing:
      case Step::Kind::Binary: {
        // Sets the frame type for the next write, so it has to come first. Garbage and application
        // pings go out as text.
        s->ws.text(step.kind != Step::Kind::Binary);
        std::tie(ec, std::ignore) =
            co_await s->ws.async_write(asio::buffer(step.message.text), use_tuple);
        // Leaves only the switch; the failure is recorded below it.
        if (ec) break;
        if (step.kind == Step::Kind::Message) {
          record(fmt::format("sent {} {}", plan.messages_sent(), step.message.label));
        } else if (step.kind == Step::Kind::Garbage) {
          record("sent-garbage");
        } else if (step.kind == Step::Kind::AppPing) {
          record("sent-ping");
        } else {
          record("sent-binary");
        }
        break;
      }
      case Step::Kind::WsPing: {
        websocket::ping_data payload;
        // A control frame carries at most 125 bytes, so a longer text is cut to fit.
        payload.assign(step.message.text.substr(0, payload.max_size()));
        std::tie(ec) = co_await s->ws.async_ping(payload, use_tuple);
        if (!ec) record("sent-ws-ping " + step.message.text);
        break;
      }
      case Step::Kind::Close: {
        std::tie(ec) = co_await s->ws.async_close(
            websocket::close_reason(websocket::close_code::normal, "bye"), use_tuple);
        record(ec ? fmt::format("close-failed {}", ec.message()) : "sent-close 1000 bye");
        co_return;
      }
      case Step::Kind::Drop: {
        // Closes the TCP socket beneath the WebSocket and any TLS layer, so the client sees the
        // connection end without a close frame. The pending read then fails and ends the reader.
        auto& socket = beast::get_lowest_layer(s->ws).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        record("dropped");
        co_return;
      }
      case Step::Kind::Idle:
        break;
    }
    if (ec) {
      record(fmt::format("write-failed {}", ec.message()));
      co_return;
    }
  }
}

// The HTTP request, the upgrade, then the reader and the writer until either ends.
template <class Ws>
awaitable<void> serve(std::shared_ptr<Session<Ws>> s, const FeedConfig& config,
                      const SourceFactory& sources) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // The request is read as plain HTTP before the upgrade, so that its target can be recorded and a
  // refusal can carry an HTTP status.
  auto [ec, n] = co_await http::async_read(s->ws.next_layer(), buffer, request, use_tuple);
  if (ec) {
    record(fmt::format("http-failed {}", ec.message()));
    co_return;
  }
  record("request " + std::string(request.target()));

  // The lambda captures by reference and is itself a coroutine, so it has to be awaited while this
  // frame is alive, as both callers do. `prepare_payload` comes after the body is set because it
  // derives the length from it.
  auto refuse = [&](http::status status, std::string body) -> awaitable<void> {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = std::move(body);
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(s->ws.next_layer(), response, use_tuple);
    record(fmt::format("rejected {}", static_cast<unsigned>(status)));
  };
  if (!websocket::is_upgrade(request)) {
    co_await refuse(http::status::bad_request, "WebSocket upgrade expected\n");
    co_return;
  }
  // A request without a key gives an empty optional, which never equals a configured key. Without
  // a configured key nothing is checked.
  if (config.api_key && api_key_of(request.target()) != config.api_key) {
    co_await refuse(http::status::unauthorized, "invalid api key\n");
    co_return;
  }

  // No idle pings of our own: WebSocket pings are sent only when asked for.
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(30);
  // A client that stays silent is never timed out.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  s->ws.set_option(timeouts);
  s->ws.control_callback([](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::ping) record("ws-ping " + std::string(payload));
    if (kind == websocket::frame_type::pong) record("ws-pong " + std::string(payload));
  });
  // Takes the request read above; the client won't send it a second time.
  std::tie(ec) = co_await s->ws.async_accept(request, use_tuple);
  if (ec) {
    record(fmt::format("accept-failed {}", ec.message()));
    co_return;
  }
  record("accepted");
  // The reader becomes a coroutine of its own on the same executor, while the writer goes on in
  // this one.
  asio::co_spawn(s->ws.get_executor(), read_loop(s), asio::detached);
  co_await write_loop(s, config, sources);
}

}  // namespace alert_feed::ws_session
