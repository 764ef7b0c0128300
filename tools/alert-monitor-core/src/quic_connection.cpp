/*
 * Runs one QUIC client connection from a UDP socket: the TLS session, socket and ngtcp2 connection
 * are set up in that order, then two coroutines drive it. Datagrams go from the read loop into
 * ngtcp2, whose callbacks update the reply, the message streams and the state flags; packets go
 * out in a separate write pass afterwards, because ngtcp2 must not be asked to write from inside
 * its callbacks. The timer loop does the same for expiries. Owners learn of progress through a
 * change counter, and the state has no locks, so everything has to run on one strand. Every
 * failure ends in `fail`, which keeps the first reason and stops both loops.
 */
#include "quic_connection.hpp"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "alert_monitor_core/log.hpp"

namespace alert_monitor::quic {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

// The connection reports under the consumer it serves.
constexpr std::string_view kLogTarget = "alert_monitor_core::quic_consumer";

// Our side of the transport parameters. The server opens one stream per message, so it gets a
// generous stream budget, and one more stream each time a message stream has been handled.
// A message stream may send a small message ahead within its first window; only the stream being
// read is allowed the rest of its message (quic::MessageStreams), so all the streams the server
// may keep open cost at most kMaxServerUniStreams * kUniStreamWindow bytes here. The connection
// window is credited back as the data arrives.
constexpr std::uint64_t kMaxServerUniStreams = 100;
// With these values the message streams can hold at most 100 * 4096 = 409600 bytes ahead of being
// read, far below the 16 MiB connection window, so waiting streams cannot use up the window that
// the stream being read needs.
constexpr std::uint64_t kUniStreamWindow = 4 * 1024;
constexpr std::uint64_t kControlStreamWindow = 256 * 1024;
constexpr std::uint64_t kConnectionWindow = 16 * 1024 * 1024;
constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;

// QUIC runs on TLS 1.3 alone and forbids its middlebox compatibility mode, so both are settled
// here. The view covers a whole string literal, which is why its `data()` can be passed as a C
// string.
constexpr std::string_view kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

std::shared_ptr<spdlog::logger> logger() { return log::get(kLogTarget); }

// Nanoseconds on the steady clock. Every timestamp given to ngtcp2 has to come from here, and
// `arm_timer` relies on asio's steady_timer using the same clock when it turns an expiry back into
// a time point.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

bool is_ip_literal(const std::string& name) {
  // Sized for an IPv6 address, the larger of the two, so either parse fits. The parsed bytes are
  // not used.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The code is the index into the table, so the order of the names must not change: code 10 gives
// PROTOCOL_VIOLATION. Codes from 17 up have no entry and get the fallback text.
const char* transport_error_name(std::uint64_t code) {
  // clang-format off
  static constexpr const char* kNames[] = {
      "NO_ERROR", "INTERNAL_ERROR", "CONNECTION_REFUSED", "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR", "FINAL_SIZE_ERROR", "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR", "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION",
      "INVALID_TOKEN", "APPLICATION_ERROR", "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",
      "AEAD_LIMIT_REACHED", "NO_VIABLE_PATH"};
  // clang-format on
  return code < std::size(kNames) ? kNames[code] : "unknown transport error";
}

std::string alert_text(unsigned alert) {
  // GnuTLS returns null for an alert number it does not know; the number alone is then reported.
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? fmt::format("{} (TLS alert {})", name, alert)
                         : fmt::format("TLS alert {}", alert);
}

// How the peer's CONNECTION_CLOSE reads.
std::string peer_close_text(const ngtcp2_connection_close_error& ce) {
  std::string reason;
  // The reason is bytes with a length, not a C string, so it is read through a view of exactly
  // `reasonlen` bytes.
  if (ce.reason != nullptr && ce.reasonlen > 0) {
    reason = fmt::format(": {}",
                         std::string_view{reinterpret_cast<const char*>(ce.reason), ce.reasonlen});
  }
  switch (ce.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return fmt::format("closed by peer: application error {}{}", ce.error_code, reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT:
      // A TLS alert travels as NGTCP2_CRYPTO_ERROR plus the alert number, which takes one byte.
      // With the base at 0x100, code 0x12a is alert 42. The range is tested before the name table,
      // which has no entries that high.
      if (ce.error_code >= NGTCP2_CRYPTO_ERROR && ce.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
        return fmt::format("aborted by peer: TLS handshake failed: {}{}",
                           alert_text(static_cast<unsigned>(ce.error_code - NGTCP2_CRYPTO_ERROR)),
                           reason);
      }
      return fmt::format("aborted by peer: {}{}", transport_error_name(ce.error_code), reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return "version negotiation failed";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "timed out";
  }
  return "closed by peer";
}

}  // namespace

ClientConnection::ClientConnection(asio::any_io_executor ex, udp::endpoint remote)
    : socket_(ex),
      remote_(remote),
      expiry_timer_(ex),
      change_timer_(ex),
      streams_(kUniStreamWindow) {
  // The ngtcp2 crypto helper finds the connection through this reference, stored in the TLS
  // session by `init_tls`. It reads `conn_` at the time of the call, so it can be set up before
  // `init_quic` has created the connection.
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ClientConnection*>(ref->user_data)->conn_;
  };
  conn_ref_.user_data = this;
}

// Released in reverse order of creation: the connection refers to the session, and the session to
// the credentials. Each may still be null when `open` failed part of the way.
ClientConnection::~ClientConnection() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<ClientConnection>> ClientConnection::open(asio::any_io_executor ex,
                                                                 udp::endpoint remote,
                                                                 const std::string& server_name) {
  // Must be owned by a shared_ptr before `start`, which calls `shared_from_this`. If a step fails,
  // no coroutine holds the object yet, so returning the error destroys it.
  auto c = std::make_shared<ClientConnection>(ex, remote);
  if (auto r = c->init_tls(server_name); !r) return tl::unexpected(r.error());
  if (auto r = c->init_socket(); !r) return tl::unexpected(r.error());
  if (auto r = c->init_quic(); !r) return tl::unexpected(r.error());
  c->start();
  return c;
}

asio::awaitable<void> ClientConnection::wait_change(std::uint64_t seen_changes) {
  // The count is compared before sleeping, so a change made between the caller's reading of it and
  // this call is not lost: with 3 seen and the count already 4, it returns at once. The loop also
  // absorbs a wake-up that brought no change.
  while (change_count_ == seen_changes) {
    // The timer is never meant to run out; it serves as a signal that `notify` raises by
    // cancelling the wait. `as_tuple` turns that cancellation into a value instead of an
    // exception.
    change_timer_.expires_at(asio::steady_timer::time_point::max());
    co_await change_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

Result<void> ClientConnection::open_control_stream() {
  if (closed_) return tl::unexpected(Error{close_reason_});
  // The server's stream limit arrives with its transport parameters, so this is for after the
  // handshake; before that ngtcp2 may refuse the stream. Call it once: `control_id_` and the send
  // offsets describe a single stream.
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &control_id_, nullptr);
  if (rv != 0) {
    return tl::unexpected(
        Error{fmt::format("cannot open the control stream: {}", ngtcp2_strerror(rv))});
  }
  return {};
}

Result<void> ClientConnection::send_control(std::string_view text) {
  if (closed_) return tl::unexpected(Error{close_reason_});
  if (control_id_ < 0 || control_write_closed_) {
    return tl::unexpected(Error{"the control stream is closed"});
  }
  // The text is copied because ngtcp2 keeps pointers to stream data for retransmission. The copy
  // is dropped by `on_acked`.
  control_out_.emplace_back(text);
  control_total_ += text.size();
  flush();
  // The write pass can itself end the connection, for example on a socket error, so the state is
  // checked again before success is reported.
  if (closed_) return tl::unexpected(Error{close_reason_});
  return {};
}

std::optional<quic::MessageReader> ClientConnection::take_ready_message() {
  auto handed = streams_.take_ready();
  if (!handed) return std::nullopt;
  // A message completed before the connection closed is still handed out; only the calls into
  // ngtcp2 are skipped.
  if (!closed_) {
    // Nothing past the message is read: ask the server to stop sending on this stream.
    if (!handed->ended) ngtcp2_conn_shutdown_stream_read(conn_, handed->id, 0);
    // The stream is done with here, so the server may open another. This cannot wait for
    // the stream_close callback: ngtcp2 0.12 never closes a stream the peer opened for
    // sending only, so that callback does not come for message streams.
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    // With this stream taken, the next one may become the stream being read and need more than its
    // first window.
    give_stream_credit();
  }
  return std::move(handed->reader);
}

void ClientConnection::close(std::uint64_t code, std::string_view reason) {
  // A connection that is closing or draining must not start another close, so only `fail` runs
  // then. If the connection had already failed, its earlier reason stays.
  if (conn_ != nullptr && !closed_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_application_error(
        &ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(ce);
  }
  fail("connection closed locally");
}

Result<void> ClientConnection::init_tls(const std::string& server_name) {
  auto tls_error = [](std::string_view what, int rv) {
    return tl::unexpected(
        Error{fmt::format("TLS configuration failed: {}: {}", what, gnutls_strerror(rv))});
  };
  // The program may keep the library from initialising itself when it is loaded; this
  // initialises it (counted, so once per process is enough).
  static const int library = gnutls_global_init();
  if (library < 0) return tls_error("library", library);
  if (int rv = gnutls_certificate_allocate_credentials(&cred_); rv != 0) {
    return tls_error("credentials", rv);
  }
  // The operating system's trust store, plus the bundle named by SSL_CERT_FILE when set, as
  // other TLS clients on the system honour it.
  if (int n = gnutls_certificate_set_x509_system_trust(cred_); n < 0) {
    logger()->debug("QUIC alerts: system trust store not loaded: {}", gnutls_strerror(n));
  }
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    if (int n = gnutls_certificate_set_x509_trust_file(cred_, file, GNUTLS_X509_FMT_PEM); n < 0) {
      logger()->debug("QUIC alerts: trust file {} not loaded: {}", file, gnutls_strerror(n));
    }
  }
  if (int rv = gnutls_init(&session_, GNUTLS_CLIENT); rv != 0) return tls_error("session", rv);
  // Installs the hooks that pass handshake data and keys between GnuTLS and ngtcp2. They reach the
  // connection through the session pointer set below, so that pointer must be `conn_ref_` and
  // nothing else.
  if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
    return tl::unexpected(Error{"TLS configuration cannot serve QUIC"});
  }
  if (int rv = gnutls_priority_set_direct(session_, kTlsPriority.data(), nullptr); rv != 0) {
    return tls_error("priority", rv);
  }
  gnutls_session_set_ptr(session_, &conn_ref_);
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_); rv != 0) {
    return tls_error("credentials", rv);
  }
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(quic::kAlpn.data())),
                      static_cast<unsigned>(quic::kAlpn.size())};
  // Mandatory makes the handshake fail when the server offers no matching protocol;
  // `on_handshake_completed` also checks what was selected.
  if (int rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
    return tls_error("application protocol", rv);
  }
  // The TLS server name extension carries host names only, so an address literal is left out here.
  // It still takes part in the certificate check below.
  if (!is_ip_literal(server_name)) {
    if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(),
                                        server_name.size());
        rv != 0) {
      return tls_error("server name", rv);
    }
  }
  // Chain and name (or IP address) checked during the handshake.
  gnutls_session_set_verify_cert(session_, server_name.c_str(), 0);
  return {};
}

Result<void> ClientConnection::init_socket() {
  boost::system::error_code ec;
  // Each step runs only if the ones before it succeeded, so the first error is the one reported.
  // Port 0 lets the system choose a free port, and `local_endpoint` then reads it back for the
  // path.
  socket_.open(udp::v4(), ec);
  if (!ec) socket_.bind(udp::endpoint{asio::ip::address_v4::any(), 0}, ec);
  if (!ec) local_ = socket_.local_endpoint(ec);
  // Reads beyond the first of a batch and every send must never wait.
  if (!ec) socket_.non_blocking(true, ec);
  if (ec) return tl::unexpected(Error{fmt::format("UDP socket: {}", ec.message())});
  return {};
}

// The socket's local address and the server's: the only path this connection uses.
ngtcp2_path ClientConnection::network_path() {
  // The path points into `local_` and `remote_` without copying them, so neither may change while
  // a path is in use. ngtcp2 also compares paths between packets, and a different local address
  // would look like a migration.
  return ngtcp2_path{{local_.data(), static_cast<ngtcp2_socklen>(local_.size())},
                     {remote_.data(), static_cast<ngtcp2_socklen>(remote_.size())},
                     nullptr};
}

Result<void> ClientConnection::init_quic() {
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  // QUIC wants at least 8 unpredictable bytes in a client's first destination id, and version 1
  // allows at most 20. The server replaces this id with its own during the handshake.
  dcid.datalen = 18;
  scid.datalen = 16;
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen) != 0 ||
      gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen) != 0) {
    return tl::unexpected(Error{"random connection id generation failed"});
  }

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // Later timestamps are measured against this one, so it has to come from the same clock.
  settings.initial_ts = now_ts();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_uni = kMaxServerUniStreams;
  // The server may open no bidirectional streams. The only one is the control stream opened from
  // this side, whose receive window is the `bidi_local` value below.
  params.initial_max_streams_bidi = 0;
  params.initial_max_stream_data_uni = kUniStreamWindow;
  params.initial_max_stream_data_bidi_local = kControlStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.max_idle_timeout = kIdleTimeout;

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = [](std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                std::size_t cidlen, void*) -> int {
    // Both the id and its stateless reset token have to be unpredictable; if either cannot be
    // generated, the failure goes back to ngtcp2 rather than an id with unset bytes.
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = cidlen;
    return 0;
  };
  cb.handshake_completed = [](ngtcp2_conn*, void* ud) -> int {
    return static_cast<ClientConnection*>(ud)->on_handshake_completed();
  };
  // The stream offset is ignored because ngtcp2 delivers the bytes of a stream in order and
  // without gaps.
  cb.recv_stream_data = [](ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* ud, void*) -> int {
    static_cast<ClientConnection*>(ud)->on_stream_data(
        id, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0, {data, len});
    return 0;
  };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                                   std::uint64_t len, void* ud, void*) -> int {
    // Acknowledgements are reported in order without gaps, so the end of this range means that
    // everything before it has been acknowledged as well.
    static_cast<ClientConnection*>(ud)->on_acked(id, offset + len);
    return 0;
  };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud,
                       void*) -> int {
    // A close ends both directions, hence `true`. A reset, below, ends only the server's sending
    // side, so control data may still be written afterwards.
    static_cast<ClientConnection*>(ud)->on_stream_end(id, "stream finished early", true);
    return 0;
  };
  cb.stream_reset = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                       void*) -> int {
    static_cast<ClientConnection*>(ud)->on_stream_end(
        id, fmt::format("stream reset by peer: error {}", code), false);
    return 0;
  };

  ngtcp2_path path = network_path();
  // ngtcp2 keeps `this` as a raw pointer for the callbacks. It stays valid because the connection
  // is deleted in this object's destructor.
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) {
    return tl::unexpected(
        Error{fmt::format("cannot create the QUIC connection: {}", ngtcp2_strerror(rv))});
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return {};
}

void ClientConnection::start() {
  // Each loop holds a shared_ptr, so the object lives until both have ended. Letting go of the
  // owner's pointer is not enough: `close` or a failure has to stop the loops first.
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), read_loop(self), asio::detached);
  asio::co_spawn(socket_.get_executor(), timer_loop(self), asio::detached);
  flush();  // the first flight
}

asio::awaitable<void> ClientConnection::read_loop(std::shared_ptr<ClientConnection> self) {
  // Larger than any UDP payload, so no datagram is cut short.
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await self->socket_.async_receive_from(asio::buffer(buf), from,
                                                             asio::as_tuple(asio::use_awaitable));
    // Tested before the error, since `fail` closes the socket and so ends this wait; an
    // intentional stop is not reported as a receive failure.
    if (self->stopped_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      self->fail(fmt::format("UDP receive failed: {}", ec.message()));
      co_return;
    }
    // Datagrams from any other address are dropped before ngtcp2 sees them.
    if (from == self->remote_) self->read_datagram(buf.data(), n);
    // Whatever else has arrived already is read now and answered by one write pass: a burst
    // of small messages costs one flush and one timer update, not one per datagram.
    for (std::size_t more = 1; more < kReadBatch && !self->stopped_; ++more) {
      boost::system::error_code rec;
      const std::size_t m = self->socket_.receive_from(asio::buffer(buf), from, 0, rec);
      if (rec) break;  // nothing more for now; a real error shows on the next async receive
      if (from == self->remote_) self->read_datagram(buf.data(), m);
    }
    if (self->stopped_) co_return;
    self->flush();
  }
}

asio::awaitable<void> ClientConnection::timer_loop(std::shared_ptr<ClientConnection> self) {
  for (;;) {
    auto [ec] = co_await self->expiry_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (self->stopped_) co_return;
    if (ec) continue;  // re-armed
    const ngtcp2_tstamp now = now_ts();
    // The wait may have completed for an older deadline just as a write pass moved the expiry
    // later, too late to cancel it. The connection's own expiry decides, and the timer is set
    // again if it is still ahead.
    if (now < ngtcp2_conn_get_expiry(self->conn_)) {
      self->arm_timer();
      continue;
    }
    int rv = ngtcp2_conn_handle_expiry(self->conn_, now);
    if (rv != 0) {
      // An idle timeout is silent in QUIC, so no CONNECTION_CLOSE is sent; the handshake timeout
      // is treated likewise. Other errors tell the server first.
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        self->fail("timed out");
      } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        self->fail("handshake timed out");
      } else {
        self->fail_with_close(rv, ngtcp2_strerror(rv));
      }
      co_return;
    }
    // Handling an expiry only updates ngtcp2's state; the probe or retransmission it calls for
    // leaves in this write pass, which also sets the next deadline.
    self->flush();
    if (self->stopped_) co_return;
  }
}

// Hands one datagram to the connection; the caller flushes.
void ClientConnection::read_datagram(const std::uint8_t* data, std::size_t len) {
  ngtcp2_path path = network_path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    switch (rv) {
      // The server has closed the connection, and a draining endpoint must send nothing, so its
      // reason is recorded without a reply.
      case NGTCP2_ERR_DRAINING: {
        ngtcp2_connection_close_error ce;
        ngtcp2_conn_get_connection_close_error(conn_, &ce);
        fail(peer_close_text(ce));
        return;
      }
      case NGTCP2_ERR_CRYPTO: {
        const auto alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error ce;
        ngtcp2_connection_close_error_default(&ce);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
        // Sent before `fail`, which closes the socket; in the other order the server would never
        // get the alert.
        send_close(ce);
        fail(tls_failure_text(alert));
        return;
      }
      case NGTCP2_ERR_DROP_CONN:
        fail("connection dropped");
        return;
      default:
        // A callback can return only a bare failure code, so `on_handshake_completed` leaves its
        // explanation here, and it replaces ngtcp2's generic text.
        if (!handshake_error_.empty()) {
          fail_with_close(rv, handshake_error_);
        } else {
          fail_with_close(rv, ngtcp2_strerror(rv));
        }
        return;
    }
  }
}

std::string ClientConnection::tls_failure_text(std::uint8_t alert) {
  // Zero means that certificate verification reported no problem, so the alert explains the
  // failure instead.
  const unsigned status = gnutls_session_get_verify_cert_status(session_);
  if (status != 0) {
    gnutls_datum_t out{};
    std::string text = "TLS handshake failed: certificate verification failed";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      std::string_view status_text{reinterpret_cast<char*>(out.data), out.size};
      // Trailing spaces and NULs would otherwise end up in the error text. The buffer is allocated
      // by GnuTLS, so it is freed only after the view into it has been copied.
      while (!status_text.empty() && (status_text.back() == ' ' || status_text.back() == '\0')) {
        status_text.remove_suffix(1);
      }
      text += fmt::format(": {}", status_text);
      gnutls_free(out.data);
    }
    return text;
  }
  if (alert != 0) return fmt::format("TLS handshake failed: {}", alert_text(alert));
  return "TLS handshake failed";
}

int ClientConnection::on_handshake_completed() {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) != 0 ||
      std::string_view{reinterpret_cast<char*>(proto.data), proto.size} != quic::kAlpn) {
    handshake_error_ =
        fmt::format("the server did not select the application protocol {}", quic::kAlpn);
    // ngtcp2 passes this failure on to the datagram being read, and `read_datagram` then closes
    // the connection.
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  established_ = true;
  notify();
  return 0;
}

void ClientConnection::on_stream_data(std::int64_t id, bool fin,
                                      std::span<const std::uint8_t> data) {
  // Connection credit is returned for every byte on every stream, including ignored ones;
  // otherwise the shared window would shrink until the server could no longer send.
  credit_connection(data.size());
  if (id == control_id_) {
    // Credited even once the reply is complete, when further bytes are discarded.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, data.size());
    if (!reply_.finished()) {
      reply_.feed(data);
      // The bytes are fed before the end is considered, since the last ones can arrive together
      // with the end of the stream. Only a reply still incomplete after that is a failure.
      if (!reply_.finished() && fin) reply_.fail("stream finished early");
      if (reply_.finished()) notify();
    }
    return;
  }
  // The low two bits of a stream id give its kind: 1 for opened by the server, 2 for one-way. Ids
  // 3, 7 and 11 therefore pass as message streams.
  if ((id & 0x3) != 0x3) return;
  // A message stream's own limit is raised only when it is the one being read.
  streams_.on_data(id, data, fin);
  give_stream_credit();
  if (streams_.ready()) notify();
}

// Raises the limit of the stream being read when its message needs more than its window.
void ClientConnection::give_stream_credit() {
  while (auto credit = streams_.take_credit()) {
    ngtcp2_conn_extend_max_stream_offset(conn_, credit->id, credit->bytes);
  }
}

void ClientConnection::on_stream_end(std::int64_t id, std::string reason, bool closed) {
  if (id == control_id_) {
    if (closed) control_write_closed_ = true;
    // A reply that has already finished keeps its result, however the stream ends later.
    if (!reply_.finished()) {
      reply_.fail(reason);
      notify();
    }
    return;
  }
  if ((id & 0x3) == 0x3) {
    streams_.on_end(id);
    if (streams_.ready()) notify();
  }
}

void ClientConnection::on_acked(std::int64_t id, std::uint64_t acked_to) {
  if (id != control_id_) return;
  // Only whole chunks are released. With chunks of 10 and 5 bytes at base 0, an acknowledgement up
  // to 12 drops the first and moves the base to 10; the second stays, as it ends at 15. Removing
  // the front of a deque leaves the other strings where they are, so ngtcp2's pointers to them
  // remain valid.
  while (!control_out_.empty() && control_base_ + control_out_.front().size() <= acked_to) {
    control_base_ += control_out_.front().size();
    control_out_.pop_front();
  }
}

void ClientConnection::credit_connection(std::uint64_t n) {
  // The end of a stream can arrive with no data, which leaves nothing to credit.
  if (n > 0) ngtcp2_conn_extend_max_offset(conn_, n);
}

// The write loop: packets until ngtcp2 has nothing more to send, then the timer.
void ClientConnection::flush() {
  if (stopped_ || conn_ == nullptr) return;
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  bool control_blocked = false;
  const ngtcp2_tstamp ts = now_ts();
  for (;;) {
    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    // Stream -1 asks ngtcp2 for packets without new stream data, such as handshake data,
    // acknowledgements and credit.
    std::int64_t stream_id = -1;
    if (!control_blocked && control_id_ >= 0 && control_sent_ < control_total_) {
      std::uint64_t at = control_base_;
      for (auto& chunk : control_out_) {
        // Finds the chunk holding the first unsent byte. With base 10, 12 sent and chunks of 5 and
        // 4 bytes, the first covers 10 to 15, so 2 bytes are skipped and 3 are offered; the next
        // chunk follows on a later turn.
        if (control_sent_ < at + chunk.size()) {
          const std::size_t skip = control_sent_ - at;
          vec.base = reinterpret_cast<std::uint8_t*>(chunk.data()) + skip;
          vec.len = chunk.size() - skip;
          vcnt = 1;
          stream_id = control_id_;
          break;
        }
        at += chunk.size();
      }
    }
    ngtcp2_ssize written = 0;
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &written,
                                             NGTCP2_WRITE_STREAM_FLAG_MORE, stream_id,
                                             vcnt ? &vec : nullptr, vcnt, ts);
    if (n < 0) {
      // The data went into a packet that still has room. The packet is unfinished, so the loop
      // calls again with the same buffer, offering the next chunk or stream -1 to complete it.
      if (n == NGTCP2_ERR_WRITE_MORE) {
        control_sent_ += static_cast<std::uint64_t>(written);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
          n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Holds for this pass only. The loop goes on without control data so that acknowledgements
        // and credit still leave, and the next pass tries the stream again.
        control_blocked = true;
        continue;
      }
      fail_with_close(static_cast<int>(n), ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    // Zero means nothing to send, or that congestion control or pacing holds it back; the timer
    // set below covers the wait.
    if (n == 0) break;
    // ngtcp2 sets this to -1 when the packet carries no stream data, so only positive values
    // advance the offset.
    if (written > 0) control_sent_ += static_cast<std::uint64_t>(written);
    send_datagram(buf.data(), static_cast<std::size_t>(n));
    if (stopped_) return;
  }
  arm_timer();
}

void ClientConnection::send_datagram(const std::uint8_t* data, std::size_t len) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(data, len), remote_, 0, ec);
  // A full socket buffer loses the datagram like the network would; anything else (such as
  // an IPv6 server for the IPv4 socket) cannot get better by waiting.
  if (ec && ec != asio::error::would_block && ec != asio::error::no_buffer_space) {
    fail(fmt::format("UDP send failed: {}", ec.message()));
  }
}

void ClientConnection::arm_timer() {
  if (stopped_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // The maximum value means that no deadline is pending. It needs its own branch: as signed
  // nanoseconds it would turn into -1, a moment in the past, and the timer would fire at once.
  if (expiry == std::numeric_limits<ngtcp2_tstamp>::max()) {
    expiry_timer_.expires_at(asio::steady_timer::time_point::max());
  } else {
    // Setting a new expiry cancels the wait in progress; `timer_loop` sees that as an error and
    // waits again on the new deadline.
    expiry_timer_.expires_at(
        asio::steady_timer::time_point{std::chrono::duration_cast<asio::steady_timer::duration>(
            std::chrono::nanoseconds{expiry})});
  }
}

void ClientConnection::send_close(const ngtcp2_connection_close_error& ce) {
  if (stopped_ || conn_ == nullptr) return;
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                                    &ce, now_ts());
  // Nothing is sent when ngtcp2 produces no packet. This does not mark the connection closed;
  // callers follow it with `fail`.
  if (n > 0) send_datagram(buf.data(), static_cast<std::size_t>(n));
}

void ClientConnection::fail_with_close(int liberr, std::string text) {
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
  // If sending the close fails in the socket, `send_datagram` has already recorded that error, and
  // `fail` keeps it over `text`.
  send_close(ce);
  fail(std::move(text));
}

// The connection is unusable from here on: record why, stop the I/O, wake the owner.
void ClientConnection::fail(std::string text) {
  // Only the first reason is kept: a `close` after a timeout leaves "timed out" in place. `conn_`
  // itself is freed later, by the destructor.
  if (!closed_) {
    closed_ = true;
    close_reason_ = std::move(text);
  }
  // Set before the socket is closed and the timer cancelled, so that both loops find it when those
  // waits end and return.
  stopped_ = true;
  boost::system::error_code ec;
  socket_.close(ec);
  expiry_timer_.cancel();
  notify();
}

void ClientConnection::notify() {
  // The cancellation only wakes the waiter; the count is what tells it that something changed.
  // Without the increment `wait_change` would go back to sleep.
  ++change_count_;
  change_timer_.cancel();
}

}  // namespace alert_monitor::quic
