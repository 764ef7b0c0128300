// The QUIC consumer's connection: ngtcp2 with GnuTLS for the handshake, driven from Asio.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "alert_monitor_core/error.hpp"
#include "alert_monitor_core/quic_framing.hpp"

namespace alert_monitor::quic {

// One QUIC client connection driven from Asio: a UDP socket read loop and a timer at the
// connection's expiry, both on the owner's strand; every read and expiry is followed by the
// write loop. The owner waits for state changes with `wait_change`.
class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  static constexpr std::size_t kReadBatch = 64;  // datagrams read per wake-up at most

  // Use `open`.
  ClientConnection(boost::asio::any_io_executor ex, boost::asio::ip::udp::endpoint remote);
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;
  ~ClientConnection();

  // Starts the handshake with `remote`, whose certificate is checked against `server_name` (a
  // host name, or an address literal checked as an IP address).
  static Result<std::shared_ptr<ClientConnection>> open(boost::asio::any_io_executor ex,
                                                        boost::asio::ip::udp::endpoint remote,
                                                        const std::string& server_name);

  bool established() const noexcept { return established_; }
  bool closed() const noexcept { return closed_; }
  const std::string& close_reason() const noexcept { return close_reason_; }
  // How many times the state has changed (established, closed, reply or message ready); it only
  // grows.
  std::uint64_t change_count() const noexcept { return change_count_; }

  // Completes once the change count has moved past `seen_changes`, or when cancelled.
  boost::asio::awaitable<void> wait_change(std::uint64_t seen_changes);

  Result<void> open_control_stream();
  // Queues bytes on the control stream and writes what flow control allows.
  Result<void> send_control(std::string_view text);

  const LineReader& reply() const noexcept { return reply_; }
  void fail_reply(std::string_view reason) { reply_.fail(reason); }

  // The message of the stream being read once its outcome is known; streams are handled in the
  // order the server opened them. The credit it gives back goes out with the next
  // send_pending().
  std::optional<MessageReader> take_ready_message();

  // Writes whatever the connection has to send now (acknowledgements, credit, control data).
  void send_pending() { flush(); }

  // Sends CONNECTION_CLOSE with an application error (unless the connection is already closing
  // or gone) and stops all I/O.
  void close(std::uint64_t code, std::string_view reason);

 private:
  Result<void> init_tls(const std::string& server_name);
  Result<void> init_socket();
  ngtcp2_path network_path();
  Result<void> init_quic();
  void start();
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<ClientConnection> self);
  static boost::asio::awaitable<void> timer_loop(std::shared_ptr<ClientConnection> self);
  void read_datagram(const std::uint8_t* data, std::size_t len);
  std::string tls_failure_text(std::uint8_t alert);
  int on_handshake_completed();
  void on_stream_data(std::int64_t id, bool fin, std::span<const std::uint8_t> data);
  void give_stream_credit();
  void on_stream_end(std::int64_t id, std::string reason, bool closed);
  void on_acked(std::int64_t id, std::uint64_t acked_to);
  void credit_connection(std::uint64_t n);
  void flush();
  void send_datagram(const std::uint8_t* data, std::size_t len);
  void arm_timer();
  void send_close(const ngtcp2_connection_close_error& ce);
  void fail_with_close(int liberr, std::string text);
  void fail(std::string text);
  void notify();

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint remote_;
  boost::asio::steady_timer expiry_timer_;
  boost::asio::steady_timer change_timer_;
  ngtcp2_crypto_conn_ref conn_ref_{};
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_conn* conn_ = nullptr;

  bool established_ = false;
  bool closed_ = false;
  bool stopped_ = false;
  std::string close_reason_;
  std::string handshake_error_;
  std::uint64_t change_count_ = 0;

  std::int64_t control_id_ = -1;
  bool control_write_closed_ = false;
  LineReader reply_;
  // Control stream bytes stay alive (at stable addresses) until the peer acknowledges them.
  std::deque<std::string> control_out_;
  std::uint64_t control_base_ = 0;  // stream offset of control_out_.front()
  std::uint64_t control_sent_ = 0;
  std::uint64_t control_total_ = 0;

  MessageStreams streams_;
};

}  // namespace alert_monitor::quic
