#include "quic_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

namespace alert_feed {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kAlpn = "halvenor-alerts";
constexpr const char* kTlsPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr std::string_view kAuthPrefix = "{\"action\":\"auth\",\"api_key\":\"";
constexpr std::string_view kAuthSuffix = "\"}";
constexpr std::string_view kPong = "{\"action\":\"pong\"}";
constexpr std::string_view kOk = "{\"status\":\"ok\"}\n";
constexpr std::string_view kRefusal = "{\"status\":\"error\",\"message\":\"invalid api key\"}\n";

volatile sig_atomic_t g_stop = 0;

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

std::string framed(std::string_view payload, std::uint32_t announced) {
  std::string out{static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                  static_cast<char>(announced >> 8), static_cast<char>(announced)};
  out += payload;
  return out;
}

std::string framed(std::string_view payload) {
  return framed(payload, static_cast<std::uint32_t>(payload.size()));
}

std::string address_text(const sockaddr_storage& ss) {
  char host[NI_MAXHOST] = {};
  char port[NI_MAXSERV] = {};
  getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sizeof ss, host, sizeof host, port,
              sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  if (ss.ss_family == AF_INET6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

struct Tls {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Tls() {
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }
};

class Server;

// One client connection: its ngtcp2 state, the control stream and the streams being sent.
class Connection {
 public:
  struct OutStream {
    std::string data;
    std::size_t sent = 0;
    bool fin = false;
    bool fin_sent = false;
    bool done = false;  // reset or stopped by the peer: nothing more is written
  };
  struct Queued {
    std::string data;
    std::string record;  // the event line once the stream is open
    bool fin = true;
    bool stalled = false;  // a --quic-stall-streams stream
  };

  Connection(Server& server, const sockaddr_storage& remote, socklen_t remote_len)
      : server_(server), remote_(remote), remote_len_(remote_len) {
    conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
      return static_cast<Connection*>(ref->user_data)->conn_;
    };
    conn_ref_.user_data = this;
  }
  ~Connection() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
    if (session_ != nullptr) gnutls_deinit(session_);
  }

  bool init(const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t cred);
  // Returns false when the connection is finished and must be removed.
  bool on_datagram(const std::uint8_t* data, std::size_t len);
  bool on_timer();
  bool flush();
  ngtcp2_tstamp next_wakeup() const;

 private:
  int on_stream_data(std::int64_t id, std::span<const std::uint8_t> data);
  void on_control_line(const std::string& line);
  void start_plan();
  bool run_plan();
  void queue_message(std::string data, std::string record_line, bool fin = true,
                     bool stalled = false);
  void reset_stalled_streams();
  bool close_connection(std::uint64_t code, std::string_view reason);
  void send_packet(const std::uint8_t* data, std::size_t len);

  Server& server_;
  sockaddr_storage remote_;
  socklen_t remote_len_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;

  std::string control_in_;
  bool auth_seen_ = false;
  std::map<std::int64_t, OutStream> out_;
  std::deque<Queued> queued_;
  std::vector<std::int64_t> stalled_;  // open streams of --quic-stall-streams
  std::optional<Clock::time_point> stall_reset_at_;

  std::unique_ptr<FeedPlan> plan_;
  Clock::time_point plan_origin_{};
  std::optional<Step> next_step_;
  bool finished_ = false;
};

class Server {
 public:
  Server(const FeedConfig& config, const QuicOptions& options, const SourceFactory& sources)
      : config_(config), options_(options), sources_(sources) {}
  ~Server() {
    if (fd_ >= 0) ::close(fd_);
  }

  int run();

  const FeedConfig& config() const { return config_; }
  const QuicOptions& options() const { return options_; }
  const SourceFactory& sources() const { return sources_; }
  int fd() const { return fd_; }
  const sockaddr_storage& local() const { return local_; }
  socklen_t local_len() const { return local_len_; }

 private:
  bool handle_datagram(const std::uint8_t* data, std::size_t len, const sockaddr_storage& from,
                       socklen_t from_len);

  const FeedConfig& config_;
  const QuicOptions& options_;
  const SourceFactory& sources_;
  Tls tls_;
  int fd_ = -1;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  std::map<std::string, std::unique_ptr<Connection>> conns_;  // by the client's address
};

bool Connection::init(const ngtcp2_pkt_hd& hd, gnutls_certificate_credentials_t cred) {
  if (gnutls_init(&session_, GNUTLS_SERVER) != 0) return false;
  if (gnutls_priority_set_direct(session_, kTlsPriority, nullptr) != 0) return false;
  if (ngtcp2_crypto_gnutls_configure_server_session(session_) != 0) return false;
  gnutls_session_set_ptr(session_, &conn_ref_);
  if (gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred) != 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  gnutls_alpn_set_protocols(session_, &alpn, 1,
                            GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);

  ngtcp2_cid scid;
  scid.datalen = 16;
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.initial_max_stream_data_bidi_remote = 64 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.original_dcid = hd.dcid;

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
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
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = cidlen;
    return 0;
  };
  cb.recv_stream_data = [](ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                           const std::uint8_t* data, std::size_t len, void* ud, void*) -> int {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return static_cast<Connection*>(ud)->on_stream_data(id, {data, len});
  };
  cb.stream_close = [](ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud,
                       void*) -> int {
    auto* self = static_cast<Connection*>(ud);
    if (auto it = self->out_.find(id); it != self->out_.end()) it->second.done = true;
    return 0;
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud,
                              void*) -> int {
    auto* self = static_cast<Connection*>(ud);
    if (auto it = self->out_.find(id); it != self->out_.end()) it->second.done = true;
    return 0;
  };

  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&server_.local())),
                    server_.local_len()},
                   {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                   nullptr};
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                             nullptr, this) != 0) {
    return false;
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  return true;
}

bool Connection::on_datagram(const std::uint8_t* data, std::size_t len) {
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&server_.local())),
                    server_.local_len()},
                   {reinterpret_cast<sockaddr*>(&remote_), remote_len_},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ce;
    ngtcp2_conn_get_connection_close_error(conn_, &ce);
    std::string_view reason{reinterpret_cast<const char*>(ce.reason), ce.reason ? ce.reasonlen : 0};
    if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      record(fmt::format("close-received code={} reason={}", ce.error_code, reason));
    } else {
      record(fmt::format("close-received transport code={:#x} reason={}", ce.error_code, reason));
    }
    return false;
  }
  if (rv != 0) {
    record(fmt::format("disconnected {}", ngtcp2_strerror(rv)));
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ce, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    }
    std::array<std::uint8_t, 1500> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ce,
                                                now_ts());
    if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
    return false;
  }
  return flush();
}

bool Connection::on_timer() {
  const ngtcp2_tstamp now = now_ts();
  if (now >= ngtcp2_conn_get_expiry(conn_)) {
    int rv = ngtcp2_conn_handle_expiry(conn_, now);
    if (rv != 0) {
      record(fmt::format("disconnected {}",
                         rv == NGTCP2_ERR_IDLE_CLOSE ? "idle timeout" : ngtcp2_strerror(rv)));
      return false;
    }
  }
  if (stall_reset_at_ && Clock::now() >= *stall_reset_at_) reset_stalled_streams();
  if (!run_plan()) return false;
  return flush();
}

// Resets the stalled streams that are open; those not opened yet are dropped.
void Connection::reset_stalled_streams() {
  stall_reset_at_.reset();
  std::size_t reset = 0;
  for (std::int64_t id : stalled_) {
    auto it = out_.find(id);
    if (it == out_.end() || it->second.done) continue;
    ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
    it->second.done = true;
    ++reset;
  }
  stalled_.clear();
  std::erase_if(queued_, [](const Queued& q) { return q.stalled; });
  record(fmt::format("stall-reset {}", reset));
}

ngtcp2_tstamp Connection::next_wakeup() const {
  ngtcp2_tstamp t = ngtcp2_conn_get_expiry(conn_);
  if (stall_reset_at_) {
    t = std::min(t, static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   stall_reset_at_->time_since_epoch())
                                                   .count()));
  }
  if (next_step_ && next_step_->kind != Step::Kind::Idle) {
    auto due = plan_origin_ + next_step_->at;
    auto ns = static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count());
    t = std::min(t, ns);
  }
  return t;
}

int Connection::on_stream_data(std::int64_t id, std::span<const std::uint8_t> data) {
  if (id != 0) return 0;  // only the control stream carries client data
  control_in_.append(reinterpret_cast<const char*>(data.data()), data.size());
  for (;;) {
    auto nl = control_in_.find('\n');
    if (nl == std::string::npos) break;
    std::string line = control_in_.substr(0, nl);
    control_in_.erase(0, nl + 1);
    on_control_line(line);
  }
  return 0;
}

void Connection::on_control_line(const std::string& line) {
  if (auth_seen_) {
    record(line == kPong ? std::string{"pong"} : "control " + line);
    return;
  }
  auth_seen_ = true;
  record("auth-line " + line);
  const auto& options = server_.options();
  std::optional<std::string> key;
  if (line.starts_with(kAuthPrefix) && line.ends_with(kAuthSuffix) &&
      line.size() >= kAuthPrefix.size() + kAuthSuffix.size()) {
    key = line.substr(kAuthPrefix.size(), line.size() - kAuthPrefix.size() - kAuthSuffix.size());
  }
  const auto& wanted = server_.config().api_key;
  const bool accepted = !options.refuse && key && (!wanted || *key == *wanted);

  std::string reply;
  if (options.long_reply) {
    reply = "{\"status\":\"ok\",\"padding\":\"" + std::string(5000, 'x') + "\"}\n";
  } else if (options.bad_utf8_reply) {
    reply = "{\"status\":\"ok\",\"note\":\"\xff\"}\n";
  } else {
    reply = std::string{accepted ? kOk : kRefusal};
  }
  out_[0] = OutStream{std::move(reply), 0, false, false, false};
  if (!accepted) {
    record("auth-refused");
    return;
  }
  record("authenticated");
  start_plan();
}

void Connection::start_plan() {
  const auto& options = server_.options();
  if (options.truncated) queue_message(std::string("\0\0", 2), "sent-fault truncated");
  if (options.empty_message) queue_message(framed(""), "sent-fault empty");
  if (options.oversized) {
    queue_message(framed(std::string(1000001, ' '), 1000001), "sent-fault oversized");
  }
  if (options.max_message) {
    std::string ping = "{\"type\":\"Ping\"}";
    ping.resize(1000000, ' ');
    queue_message(framed(ping), "sent-fault max-message");
  }
  if (options.bad_utf8_message) {
    queue_message(framed(std::string{kAppPing} + "\xff"), "sent-fault bad-utf8");
  }
  for (std::size_t i = 0; i < options.stall_streams; ++i) {
    queue_message(framed(std::string(options.stall_bytes, ' '), options.stall_length),
                  "sent-fault stalled", false, true);
  }
  if (options.stall_streams > 0 && options.stall_reset > 0) {
    stall_reset_at_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(options.stall_reset));
  }
  plan_ = std::make_unique<FeedPlan>(server_.config(), server_.sources()());
  plan_origin_ = Clock::now();
  next_step_ = plan_->next();
}

void Connection::queue_message(std::string data, std::string record_line, bool fin, bool stalled) {
  queued_.push_back(Queued{std::move(data), std::move(record_line), fin, stalled});
}

// Performs every plan step that is due. False when the connection is finished.
bool Connection::run_plan() {
  while (next_step_ && next_step_->kind != Step::Kind::Idle &&
         Clock::now() >= plan_origin_ + next_step_->at) {
    Step step = std::move(*next_step_);
    next_step_.reset();
    switch (step.kind) {
      case Step::Kind::Message:
        queue_message(framed(step.message.text),
                      fmt::format("sent {} {}", plan_->messages_sent(), step.message.label));
        break;
      case Step::Kind::Garbage:
        queue_message(framed(step.message.text.empty() ? std::string{kGarbage} : step.message.text),
                      "sent-garbage");
        break;
      case Step::Kind::AppPing:
        queue_message(framed(kAppPing), "sent-ping");
        break;
      case Step::Kind::Close:
        flush();
        record("sent-close 0 bye");
        return close_connection(0, "bye");
      case Step::Kind::Drop:
        record("dropped");
        return false;
      case Step::Kind::Binary:
      case Step::Kind::WsPing:
      case Step::Kind::Idle:
        break;
    }
    next_step_ = plan_->next();
  }
  return true;
}

bool Connection::close_connection(std::uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_connection_close_error_set_application_error(
      &ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ce,
                                              now_ts());
  if (n > 0) send_packet(buf.data(), static_cast<std::size_t>(n));
  return false;
}

void Connection::send_packet(const std::uint8_t* data, std::size_t len) {
  ssize_t rc;
  do {
    rc = ::sendto(server_.fd(), data, len, 0, reinterpret_cast<const sockaddr*>(&remote_),
                  remote_len_);
  } while (rc < 0 && errno == EINTR);
}

bool Connection::flush() {
  // Open streams for queued messages while the client allows it.
  while (!queued_.empty() && ngtcp2_conn_get_handshake_completed(conn_)) {
    std::int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(conn_, &id, nullptr) != 0) break;
    Queued q = std::move(queued_.front());
    queued_.pop_front();
    record(q.record);
    out_[id] = OutStream{std::move(q.data), 0, q.fin, false, false};
    if (q.stalled) stalled_.push_back(id);
  }

  std::array<std::uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  const ngtcp2_tstamp ts = now_ts();
  std::vector<std::int64_t> blocked;
  for (;;) {
    std::int64_t id = -1;
    OutStream* s = nullptr;
    auto pick = [&](std::int64_t sid, OutStream& st) {
      if (st.done || std::find(blocked.begin(), blocked.end(), sid) != blocked.end()) return false;
      if (st.sent < st.data.size() || (st.fin && !st.fin_sent)) {
        id = sid;
        s = &st;
        return true;
      }
      return false;
    };
    if (server_.options().reverse_streams) {
      for (auto it = out_.rbegin(); it != out_.rend() && !pick(it->first, it->second); ++it) {
      }
    } else {
      for (auto it = out_.begin(); it != out_.end() && !pick(it->first, it->second); ++it) {
      }
    }
    ngtcp2_vec vec{};
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s != nullptr) {
      vec.base = reinterpret_cast<std::uint8_t*>(s->data.data()) + s->sent;
      vec.len = s->data.size() - s->sent;
      if (s->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), buf.size(), &written,
                                       flags, id, s ? &vec : nullptr, s ? 1 : 0, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) {
        s->sent += static_cast<std::size_t>(written);
        if (s->sent == s->data.size() && s->fin) s->fin_sent = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked.push_back(id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) s->done = true;
        continue;
      }
      record(fmt::format("disconnected {}", ngtcp2_strerror(static_cast<int>(n))));
      return false;
    }
    if (n == 0) break;
    if (s != nullptr && written >= 0) {
      s->sent += static_cast<std::size_t>(written);
      if (s->sent == s->data.size() && s->fin) s->fin_sent = true;
    }
    send_packet(buf.data(), static_cast<std::size_t>(n));
  }
  // Streams whose data is all out stay until closed (ngtcp2 may retransmit from them).
  for (auto it = out_.begin(); it != out_.end();) {
    if (it->second.done && it->first != 0) {
      it = out_.erase(it);
    } else {
      ++it;
    }
  }
  return true;
}

bool Server::handle_datagram(const std::uint8_t* data, std::size_t len,
                             const sockaddr_storage& from, socklen_t from_len) {
  const std::string key = address_text(from);
  auto it = conns_.find(key);
  if (it == conns_.end()) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return true;  // not an Initial: ignore
    auto conn = std::make_unique<Connection>(*this, from, from_len);
    if (!conn->init(hd, tls_.cred)) {
      record("accept-failed");
      return true;
    }
    record("connection " + key);
    it = conns_.emplace(key, std::move(conn)).first;
  }
  if (!it->second->on_datagram(data, len)) conns_.erase(it);
  return true;
}

int Server::run() {
  if (gnutls_certificate_allocate_credentials(&tls_.cred) != 0) return 1;
  if (int rv = gnutls_certificate_set_x509_key_file(tls_.cred, config_.tls_cert.c_str(),
                                                    config_.tls_key.c_str(), GNUTLS_X509_FMT_PEM);
      rv != 0) {
    fmt::print(stderr, "alert-feed: cannot load {} / {}: {}\n", config_.tls_cert, config_.tls_key,
               gnutls_strerror(rv));
    return 1;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(config_.port);
  if (int rc = getaddrinfo(config_.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    fmt::print(stderr, "alert-feed: {}: {}\n", config_.host, gai_strerror(rc));
    return 1;
  }
  fd_ = ::socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd_ < 0 || ::bind(fd_, res->ai_addr, res->ai_addrlen) != 0) {
    fmt::print(stderr, "alert-feed: bind {}:{}: {}\n", config_.host, config_.port,
               std::strerror(errno));
    freeaddrinfo(res);
    return 1;
  }
  freeaddrinfo(res);
  local_len_ = sizeof local_;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_);
  record("listening quic://" + address_text(local_));

  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::vector<std::uint8_t> buf(65536);
  while (g_stop == 0) {
    ngtcp2_tstamp wake = std::numeric_limits<ngtcp2_tstamp>::max();
    for (auto& [key, conn] : conns_) wake = std::min(wake, conn->next_wakeup());
    int timeout_ms = 1000;
    const ngtcp2_tstamp now = now_ts();
    if (wake != std::numeric_limits<ngtcp2_tstamp>::max()) {
      timeout_ms = wake <= now
                       ? 0
                       : static_cast<int>(std::min<ngtcp2_tstamp>(
                             (wake - now + NGTCP2_MILLISECONDS - 1) / NGTCP2_MILLISECONDS, 1000));
    }
    pollfd pfd{fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, timeout_ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) {
      for (;;) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                               &from_len);
        if (n < 0) break;
        handle_datagram(buf.data(), static_cast<std::size_t>(n), from, from_len);
      }
    }
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!it->second->on_timer()) {
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  return 0;
}

}  // namespace

int run_quic_server(const FeedConfig& config, const QuicOptions& options,
                    const SourceFactory& sources) {
  if (config.tls_cert.empty() || config.tls_key.empty()) {
    fmt::print(stderr, "alert-feed: --quic needs --tls-cert and --tls-key\n");
    return 2;
  }
  Server server{config, options, sources};
  return server.run();
}

}  // namespace alert_feed
