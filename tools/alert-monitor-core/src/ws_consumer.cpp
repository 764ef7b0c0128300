// Beast is confined to this translation unit: it is expensive to compile.
#include "alert_monitor_core/ws_consumer.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_core/reconnect.hpp"
#include "alert_monitor_core/server_message.hpp"
#include "halvenor_common/log_text.hpp"

namespace alert_monitor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The WebSocket client's own limits for reaching the server (TCP connect, TLS handshake).
constexpr auto kConnectTimeout = std::chrono::seconds(30);
// How long a Close frame sent at shutdown waits for the server's answer.
constexpr auto kCloseTimeout = std::chrono::seconds(1);

// A stream that reads from the one below it in large pieces and hands them out as asked. The
// WebSocket stream reads through a buffer of about one TCP segment, which costs a system call
// for every message or two when messages come close together; below it, this one takes up to
// kReadAhead bytes a call. It also says when it is about to read or write below (where it may
// have to wait for the peer), through the function given to before_waiting.
//
// A read that bytes already held can answer completes inside the call that started it, so the
// messages of one piece are read one after another without a trip through the executor (and
// its poll of the reactor) for each. The stack grows with every read answered so; after
// kMostInline in a row one goes through the executor, so a run of tiny frames cannot nest
// calls without bound.
template <class Next>
class ReadAhead {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;
  static constexpr std::size_t kReadAhead = 64 * 1024;
  static constexpr unsigned kMostInline = 16;

  template <class... Args>
  explicit ReadAhead(Args&&... args)
      : next_(std::forward<Args>(args)...), data_(std::make_unique<char[]>(kReadAhead)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  // What TLS above this stream asks for: the socket.
  using lowest_layer_type = typename Next::socket_type;
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }
  // Called before every read and write on the stream below; an empty function for none.
  void before_waiting(std::function<void()> call) { before_waiting_ = std::move(call); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (before_waiting_) before_waiting_();
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class MutableBuffers>
  struct ReadOp {
    ReadAhead& s;
    MutableBuffers buffers;
    enum class Step { Start, Held, Reading } step = Step::Start;

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::Start:
          if (s.end_ > s.begin_ || asio::buffer_size(buffers) == 0) {
            if (s.inline_run_ < kMostInline) {
              ++s.inline_run_;
              break;
            }
            s.inline_run_ = 0;
            step = Step::Held;
            asio::post(std::move(self));
            return;
          }
          s.inline_run_ = 0;
          step = Step::Reading;
          s.begin_ = s.end_ = 0;
          if (s.before_waiting_) s.before_waiting_();
          s.next_.async_read_some(asio::buffer(s.data_.get(), kReadAhead), std::move(self));
          return;
        case Step::Reading:
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          s.end_ = n;
          break;
        case Step::Held:
          break;
      }
      const std::size_t copied =
          asio::buffer_copy(buffers, asio::buffer(s.data_.get() + s.begin_, s.end_ - s.begin_));
      s.begin_ += copied;
      self.complete(error_code{}, copied);
    }
  };

  Next next_;
  std::unique_ptr<char[]> data_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  unsigned inline_run_ = 0;  // reads answered inside their own call since the last that was not
  std::function<void()> before_waiting_;
};

// Closing the WebSocket closes the stream below the read-ahead.
template <class Next>
void teardown(beast::role_type role, ReadAhead<Next>& s, error_code& ec) {
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, ReadAhead<Next>& s, Handler&& handler) {
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using Socket = ReadAhead<beast::tcp_stream>;
using PlainWs = websocket::stream<Socket>;
using TlsWs = websocket::stream<beast::ssl_stream<Socket>>;

Socket& socket_layer(PlainWs& ws) { return ws.next_layer(); }
Socket& socket_layer(TlsWs& ws) { return ws.next_layer().next_layer(); }

constexpr std::string_view kLogTarget = "alert_monitor_core::ws_consumer";

std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get(kLogTarget);
  return l;
}

Error connection_error(std::string text) { return Error(std::move(text)); }

// Where to connect, taken from a ws:// or wss:// URL.
struct Endpoint {
  bool tls = false;
  std::string host;         // for the resolver, TLS name checks and SNI (no IPv6 brackets)
  std::string port;         // decimal text
  std::string host_header;  // as written in the URL, with the port when one was given
  std::string target;       // path and query
  bool host_is_ip = false;
};

Result<Endpoint> parse_endpoint(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed)
    return tl::unexpected(connection_error(fmt::format("URL error: {}", parsed.error().message())));
  const auto& u = *parsed;
  Endpoint e;
  const std::string scheme(u.scheme());
  if (scheme == "ws") {
    e.tls = false;
  } else if (scheme == "wss") {
    e.tls = true;
  } else {
    return tl::unexpected(connection_error("URL error: URL scheme not supported"));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return tl::unexpected(connection_error("URL error: No host name in the URL"));
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      e.host = u.host_ipv6_address().to_string();
      e.host_is_ip = true;
      break;
    case boost::urls::host_type::ipv4:
      e.host = u.host_ipv4_address().to_string();
      e.host_is_ip = true;
      break;
    default:
      e.host = u.host();
      break;
  }
  if (u.has_port()) {
    // The URL parser accepts any digits and wraps the number: check the text ourselves.
    const std::string_view digits = u.port();
    unsigned long value = 0;
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
      if (c < '0' || c > '9') ok = false;
      value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || value > 65535)
      return tl::unexpected(connection_error("URL error: invalid port number"));
    e.port = std::to_string(value);
  } else {
    e.port = e.tls ? "443" : "80";
  }
  e.host_header = std::string(u.encoded_host_and_port());
  e.target = std::string(u.encoded_target());
  if (e.target.empty() || e.target.front() != '/') e.target.insert(0, "/");
  return e;
}

std::string close_frame_text(const websocket::close_reason& reason) {
  if (reason.code == websocket::close_code::none) return "no close code";
  return fmt::format(
      "code {}, reason \"{}\"", static_cast<unsigned>(reason.code),
      halvenor::outside_text(std::string_view(reason.reason.data(), reason.reason.size())));
}

// State shared by the read loop and the shutdown watcher of one connection. Both run on the
// same strand.
template <class Ws>
struct Connection {
  explicit Connection(Ws& stream, const asio::any_io_executor& ex)
      : ws(stream), write_done(ex), watcher_done_timer(ex, asio::steady_timer::time_point::max()) {}
  Ws& ws;
  bool closing = false;  // the watcher has taken over the stream to close it
  bool writing = false;  // the read loop is writing a text pong
  asio::steady_timer write_done;
  bool watcher_done = false;
  asio::steady_timer watcher_done_timer;
};

template <class Ws>
awaitable<void> watch_shutdown(Connection<Ws>& c, ShutdownReceiver& shutdown) {
  co_await shutdown.requested();
  logger()->info("Shutdown signal received, closing WebSocket");
  c.closing = true;
  while (c.writing) {
    c.write_done.expires_at(asio::steady_timer::time_point::max());
    co_await c.write_done.async_wait(use_tuple);
  }
  // The server has a moment to answer the Close frame; a server that never does (or never
  // reads) does not hold the way out. A failure to send it is ignored: the connection is being
  // left anyway.
  websocket::stream_base::timeout closing;
  c.ws.get_option(closing);
  closing.handshake_timeout = kCloseTimeout;
  c.ws.set_option(closing);
  co_await c.ws.async_close(websocket::close_reason{}, use_tuple);
}

// Points the socket layer's waits at the batch for as long as it lives: the events of messages
// that follow one another closely are held only while the stream has bytes to decode without
// waiting on the socket, and handed over before it next reads from (or writes to) it.
class HandOverBeforeWaiting {
 public:
  HandOverBeforeWaiting(Socket& socket, EventBatch& batch) : socket_(socket) {
    socket_.before_waiting([&batch] { batch.hand_over(); });
  }
  HandOverBeforeWaiting(const HandOverBeforeWaiting&) = delete;
  HandOverBeforeWaiting& operator=(const HandOverBeforeWaiting&) = delete;
  ~HandOverBeforeWaiting() { socket_.before_waiting({}); }

 private:
  Socket& socket_;
};

// The lines the server can have written at any rate, limited for one connection.
struct WsLogLimits {
  ServerLogLimits server{ServerTransport::WebSocket};
  log::LimitedLine ws_ping{kLogTarget, spdlog::level::info, "Received WS ping, sending WS pong"};
};

template <class Ws>
awaitable<Result<void>> consume(Ws& ws, const AlertEventSender& events,
                                ShutdownReceiver& shutdown, const Recorder* recorder,
                                WsLogLimits& limits) {
  const auto ex = co_await asio::this_coro::executor;
  Connection<Ws> c(ws, ex);
  EventBatch batch(events);
  const HandOverBeforeWaiting hand_over_before_waiting(socket_layer(ws), batch);

  asio::cancellation_signal stop_watching;
  asio::co_spawn(ex, watch_shutdown(c, shutdown),
                 asio::bind_cancellation_slot(stop_watching.slot(), [&c](std::exception_ptr) {
                   c.watcher_done = true;
                   c.watcher_done_timer.cancel();
                 }));

  Result<void> outcome;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (c.closing) break;  // the watcher closed the stream; whatever the read got is moot
    if (ec) {
      batch.hand_over();
      if (ec == websocket::error::closed) {
        logger()->info("Alert WS: received Close frame from server: {}",
                       close_frame_text(ws.reason()));
        outcome = tl::unexpected(connection_error("Connection closed by server"));
      } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        outcome = tl::unexpected(connection_error("WebSocket stream ended"));
      } else {
        outcome = tl::unexpected(
            connection_error(fmt::format("WebSocket receive error: {}", ec.message())));
      }
      break;
    }
    if (!ws.got_text()) {
      events.note_undecodable();
      logger()->debug("Received binary message (ignored)");
      continue;
    }
    bool pong_owed = false;
    const auto data = buffer.cdata();
    handle_server_text(std::string_view(static_cast<const char*>(data.data()), data.size()),
                       ServerTransport::WebSocket, batch, [&pong_owed] { pong_owed = true; },
                       recorder, &limits.server);
    if (pong_owed && !c.closing) {
      c.writing = true;
      ws.text(true);
      // A failed pong is ignored; a broken connection shows up at the next read.
      co_await ws.async_write(asio::buffer(kWebSocketPong.data(), kWebSocketPong.size()),
                              use_tuple);
      c.writing = false;
      c.write_done.cancel();
    }
  }

  batch.hand_over();
  if (!c.closing) stop_watching.emit(asio::cancellation_type::terminal);
  while (!c.watcher_done) co_await c.watcher_done_timer.async_wait(use_tuple);
  if (c.closing) co_return Result<void>{};
  co_return outcome;
}

template <class Ws>
void install_control_logging(Ws& ws, log::LimitedLine& ping_line) {
  // The library answers a Ping with a Pong carrying the same payload by itself; these
  // callbacks only log.
  ws.control_callback([&ping_line](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) {
      ping_line.write("Received WS ping, sending WS pong");
    } else if (kind == websocket::frame_type::pong) {
      logger()->debug("Received WebSocket pong");
    }
  });
}

std::string handshake_failure(const error_code& ec, const websocket::response_type& response) {
  if (ec == websocket::error::upgrade_declined && response.result_int() != 0) {
    return fmt::format(
        "{} (HTTP {} {})", ec.message(), response.result_int(),
        halvenor::outside_text(std::string_view(response.reason().data(), response.reason().size())));
  }
  return ec.message();
}

template <class Ws>
awaitable<Result<void>> handshake_and_consume(Ws& ws, const Endpoint& e,
                                              const AlertEventSender& events,
                                              ShutdownReceiver& shutdown,
                                              const Recorder* recorder, WsLogLimits& limits) {
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.read_message_max(kWebSocketMaxMessageBytes);
  install_control_logging(ws, limits.ws_ping);

  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, e.host_header, e.target, use_tuple);
  if (ec) co_return tl::unexpected(connection_error(handshake_failure(ec, response)));

  const bool keepalive = set_tcp_keepalive(beast::get_lowest_layer(ws).socket().native_handle());
  logger()->info(
      "WebSocket connected (status: {} {}, TCP keepalive: {})", response.result_int(),
      halvenor::outside_text(std::string_view(response.reason().data(), response.reason().size())),
      keepalive ? "enabled" : "unavailable");
  events.send(event::Connected{});
  co_return co_await consume(ws, events, shutdown, recorder, limits);
}

// The executor the streams are made with: the one below the consumer's strand when there is
// one. Every step of their operations, and their timers, still runs through the strand: Beast
// and Asio run each step on the executor of the handler waiting for it, here the coroutine's.
// The streams' own executor only tracks their work, and without the strand it does that
// without counting references to it at every step.
asio::any_io_executor stream_executor(const asio::any_io_executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

awaitable<Result<void>> open_and_consume(std::string_view url, const AlertEventSender& events,
                                         ShutdownReceiver& shutdown, const Recorder* recorder,
                                         WsLogLimits& limits) {
  auto endpoint = parse_endpoint(url);
  if (!endpoint) co_return tl::unexpected(std::move(endpoint.error()));
  const Endpoint& e = *endpoint;
  const auto ex = co_await asio::this_coro::executor;
  const auto streams_ex = stream_executor(ex);

  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(e.host, e.port, use_tuple);
  if (rec) co_return tl::unexpected(connection_error(rec.message()));

  if (!e.tls) {
    PlainWs ws(streams_ex);
    beast::get_lowest_layer(ws).expires_after(kConnectTimeout);
    auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(results, use_tuple);
    if (cec) co_return tl::unexpected(connection_error(cec.message()));
    co_return co_await handshake_and_consume(ws, e, events, shutdown, recorder, limits);
  }

  // The operating system's trust store, read from OpenSSL's default paths (so SSL_CERT_FILE and
  // SSL_CERT_DIR apply); the chain and the host name are both checked.
  ssl::context tls(ssl::context::tls_client);
  error_code tec;
  tls.set_default_verify_paths(tec);
  if (tec) co_return tl::unexpected(connection_error(tec.message()));
  tls.set_verify_mode(ssl::verify_peer);
  TlsWs ws(streams_ex, tls);
  ws.next_layer().set_verify_callback(ssl::host_name_verification(e.host));
  if (!e.host_is_ip) {
    // Server name indication carries DNS names only.
    if (SSL_set_tlsext_host_name(ws.next_layer().native_handle(), e.host.c_str()) != 1) {
      co_return tl::unexpected(connection_error("TLS error: cannot set the server name"));
    }
  }
  beast::get_lowest_layer(ws).expires_after(kConnectTimeout);
  auto [cec, ep] = co_await beast::get_lowest_layer(ws).async_connect(results, use_tuple);
  if (cec) co_return tl::unexpected(connection_error(cec.message()));
  auto [hec] = co_await ws.next_layer().async_handshake(ssl::stream_base::client, use_tuple);
  if (hec) co_return tl::unexpected(connection_error(hec.message()));
  co_return co_await handshake_and_consume(ws, e, events, shutdown, recorder, limits);
}

awaitable<Result<void>> run_loop(WebSocketConsumer consumer, AlertEventSender events,
                                 ShutdownReceiver shutdown) {
  auto attempt = [&]() -> awaitable<AttemptEnd> {
    auto result = co_await consumer.connect_and_consume(events, shutdown);
    if (result) co_return AttemptEnd::Stopped;
    logger()->error("WebSocket error: {}", result.error().message());
    events.send(event::Disconnected{});
    co_return AttemptEnd::Failed;
  };
  const ReconnectLines lines{.stopping = "Shutdown requested, stopping WebSocket consumer",
                             .reconnecting = "Reconnecting to WebSocket..."};
  auto cycle = run_reconnecting(shutdown, kReconnectPause, *logger(), lines, std::move(attempt));
  co_await std::move(cycle);
  co_return Result<void>{};
}

awaitable<Result<void>> run_task(WebSocketConsumer consumer, AlertEventSender events,
                                 ShutdownReceiver shutdown) {
  try {
    co_return co_await run_on_strand(
        run_loop(std::move(consumer), std::move(events), std::move(shutdown)));
  } catch (const std::exception& e) {
    co_return tl::unexpected(Error(fmt::format("WebSocket consumer failed: {}", e.what())));
  }
}

}  // namespace

WebSocketConsumer::WebSocketConsumer(std::string url) : url_(std::move(url)) {}

awaitable<Result<void>> WebSocketConsumer::run(AlertEventSender events, ShutdownReceiver shutdown) {
  // Not a coroutine itself: the task gets its own copy of the consumer at once, so the object
  // this is called on may go away before the task starts.
  WebSocketConsumer copy(url_);
  copy.recorder_ = recorder_;
  return run_task(std::move(copy), std::move(events), std::move(shutdown));
}

awaitable<Result<void>> WebSocketConsumer::connect_and_consume(const AlertEventSender& events,
                                                               ShutdownReceiver& shutdown) const {
  logger()->info("Connecting to WebSocket: {}", url_without_api_key(url_));
  // Outlives the connection's stream; what it still counts is written as the attempt ends.
  WsLogLimits limits;
  try {
    co_return co_await open_and_consume(url_, events, shutdown, recorder_.get(), limits);
  } catch (const std::exception& e) {
    co_return tl::unexpected(connection_error(e.what()));
  }
}

bool set_tcp_keepalive(int native_socket) noexcept {
  const int on = 1;
  (void)::setsockopt(native_socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const int idle = 30;
  const int interval = 10;
  return ::setsockopt(native_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(native_socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0;
}

std::string api_key_query_value(std::string_view key) {
  const auto splits = [](unsigned char c) {
    return c == '&' || c == '#' || c == ' ' || c < 0x20 || c >= 0x7f;
  };
  if (std::none_of(key.begin(), key.end(),
                   [&](char c) { return splits(static_cast<unsigned char>(c)); })) {
    return std::string(key);
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size() * 3);
  for (const char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string url_without_api_key(std::string_view url) {
  // The key is appended verbatim and may hold any character, so everything from the
  // parameter's separator to the end of the URL goes.
  std::size_t cut = std::string_view::npos;
  for (std::string_view marker : {"?api_key=", "&api_key="}) {
    cut = std::min(cut, url.find(marker));
  }
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut));
}

}  // namespace alert_monitor
